#include "tidyfat/cli_host.h"

#include <csignal>
#include <cstdio>

namespace tidyfat::cli {
namespace {

volatile std::sig_atomic_t stopRequested = 0;

extern "C" void OnStopSignal(int) { stopRequested = 1; }

}  // namespace

void CliHost::SmallMessage(const char* buffer) { std::printf("%s\n", buffer); }

void CliHost::LargeMessage(const char* buffer) { std::printf("%s\n", buffer); }

int CliHost::QuerySaveState() { return stopRequested ? 1 : 0; }

void CatchStopSignals() {
    // The handler only raises a flag: a move in progress always finishes, and a
    // second signal does not cut it short either.
    struct sigaction action {};
    action.sa_handler = OnStopSignal;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
}

bool StopRequested() { return stopRequested != 0; }

}  // namespace tidyfat::cli
