#include "tidyfat/cli_host.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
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
    errno = 0;
    const bool failed = std::fprintf(out, "%s\n", text) < 0 || (bar && std::fflush(out) != 0);
    // Nobody reads standard output any more (the reader of the pipe is gone):
    // the run stops as on Ctrl-C rather than go on telling no one.
    if (out == stdout && (failed || std::ferror(out)) && errno == EPIPE) stopRequested = 1;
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

void KeepStandardStreamsOpen() {
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; fd++) {
        if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        // open gives the lowest free number: the closed one.
        const int opened = open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY);
        if (opened != fd && opened >= 0) close(opened);
    }
}

void CatchStopSignals() {
    // The handler only raises a flag: a move in progress always finishes, and a
    // second signal does not cut it short either. Transfers it interrupts go
    // on where they were (SA_RESTART): a message half written to a full pipe
    // is not lost.
    struct sigaction action {};
    action.sa_handler = OnStopSignal;
    action.sa_flags = SA_RESTART;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGHUP, &action, nullptr);  // the terminal went away
    // A closed standard output is found by the failing write instead (EPIPE),
    // which each message is, a line at a time.
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    sigaction(SIGPIPE, &ignore, nullptr);
    std::setvbuf(stdout, nullptr, _IOLBF, BUFSIZ);
}

bool StopRequested() {
    return stopRequested != 0;
}

}  // namespace tidyfat::cli
