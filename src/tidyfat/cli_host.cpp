#include "tidyfat/cli_host.h"

#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>

namespace tidyfat::cli {
namespace {

volatile std::sig_atomic_t stopRequested = 0;

extern "C" void OnStopSignal(int) {
    stopRequested = 1;
}

}  // namespace

void CliHost::Print(std::FILE* out, const char* text) {
    // The progress bar shares the terminal: take it away, print, and let the
    // next update draw it again below.
    const bool bar = meter_ && meter_->Drawing();
    if (bar) meter_->Clear();
    std::fprintf(out, "%s\n", text);
    if (bar) std::fflush(out);
}

void CliHost::SmallMessage(const char* buffer) {
    Print(stdout, buffer);
}

void CliHost::LargeMessage(const char* buffer) {
    Print(stdout, buffer);
}

void CliHost::DrawOnDriveMap(CLUSTER cluster, std::int16_t symbol) {
    DrawMoreOnDriveMap(cluster, symbol, 1);
}

void CliHost::DrawMoreOnDriveMap(CLUSTER, std::int16_t symbol, CLUSTER n) {
    // Every finished move frees the run it came from, and only a finished move does.
    if (meter_ && symbol == DRIVEMAP_FREED) meter_->Moved(n);
}

void CliHost::LogMessage(const char* message) {
    if (!logLines_) return;
    std::string line = message;
    while (!line.empty() && line.back() == '\n') line.pop_back();
    std::fflush(stdout);
    Print(stderr, line.c_str());
}

void CliHost::IndicatePercentageDone(CLUSTER cluster, CLUSTER totalclusters) {
    if (meter_) meter_->Position(cluster, totalclusters);
}

int CliHost::QuerySaveState() {
    return stopRequested ? 1 : 0;
}

void CatchStopSignals() {
    // The handler only raises a flag: a move in progress always finishes, and a
    // second signal does not cut it short either.
    struct sigaction action {};
    action.sa_handler = OnStopSignal;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
}

bool StopRequested() {
    return stopRequested != 0;
}

}  // namespace tidyfat::cli
