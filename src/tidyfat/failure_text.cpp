#include "tidyfat/failure_text.h"

#include <cstdio>
#include <cstring>

#include "tidyfat/engine.h"

namespace tidyfat::cli {
namespace {

// The system's word for the cause kept with the error, or `otherwise`.
std::string SystemReason(const char* otherwise) {
    const int cause = GetFTEerrno();
    return cause != 0 ? std::strerror(cause) : otherwise;
}

// "write error on the volume: No space left on device".
std::string WithCause(const char* what) {
    const int cause = GetFTEerrno();
    return cause != 0 ? std::string(what) + ": " + std::strerror(cause) : std::string(what);
}

}  // namespace

std::string OpenFailureText(const char* volume) {
    switch (GetFTEerror()) {
        case FTE_INVALID_BYTESPERSECTOR:
            return "not a FAT volume with 512-byte sectors";
        case FTE_MEM_INSUFFICIENT:
            return "out of memory";
        case FTE_READ_ERR:
            if (HasAllFloppyForm(volume)) return "no such drive on this system";
            return SystemReason("cannot read the volume");
        default:
            return "cannot open the volume";
    }
}

std::string ErrorCodeText() {
    switch (GetFTEerror()) {
        case FTE_READ_ERR:
            return WithCause("read error on the volume");
        case FTE_WRITE_ERR:
            return WithCause("write error on the volume");
        case FTE_WRITE_ON_READONLY:
            return "the volume is read-only";
        case FTE_MEM_INSUFFICIENT:
            return "out of memory";
        case FTE_FILESYSTEM_BAD:
            return "the file system is damaged; check it with fsck.fat first";
        default:
            return {};
    }
}

namespace {

// The oldest entry of the trace: where the failure began. False when the trace
// is empty.
bool OldestTraceEntry(int* line, const char** file) {
    if (!GetFirstFTEError(line, file)) return false;
    while (GetNextFTEError(line, file)) {
    }
    return *file != nullptr;
}

// Where the failure began, as " (at file:line)"; empty without a trace.
std::string FailurePlace() {
    int line = 0;
    const char* file = nullptr;
    if (!OldestTraceEntry(&line, &file)) return {};
    return std::string(" (at ") + TraceFileName(file) + ":" + std::to_string(line) + ")";
}

}  // namespace

bool FailureBeganIn(const char* module) {
    int line = 0;
    const char* file = nullptr;
    return OldestTraceEntry(&line, &file) && std::strcmp(TraceFileName(file), module) == 0;
}

std::string RunFailureText() {
    const std::string reason = ErrorCodeText();
    return reason.empty() ? "the run failed" + FailurePlace() : reason;
}

std::string AnalysisFailureText() {
    const std::string reason = ErrorCodeText();
    return reason.empty() ? "the analysis failed" + FailurePlace() : reason;
}

int ReportFailure(const std::string& what, const std::string& reason) {
    std::fflush(stdout);
    std::fprintf(stderr, "tidyfat: %s: %s\n", what.c_str(), reason.c_str());
    return 1;
}

}  // namespace tidyfat::cli
