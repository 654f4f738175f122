#include "tidyfat/failure_text.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "engine/support/error_trace.h"
#include "engine/volume/rdwr_handle.h"

namespace tidyfat::cli {
namespace {

// Asks the system why the image cannot be opened for reading and writing.
std::string SystemReason(const char* path) {
    struct stat info {};
    if (stat(path, &info) != 0) return std::strerror(errno);
    if (S_ISDIR(info.st_mode)) return std::strerror(EISDIR);
    const int fd = open(path, O_RDWR | O_CLOEXEC);
    if (fd < 0) return std::strerror(errno);
    close(fd);
    return "cannot read the volume";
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
            return SystemReason(volume);
        default:
            return "cannot open the volume";
    }
}

std::string ErrorCodeText() {
    switch (GetFTEerror()) {
        case FTE_READ_ERR:
            return "read error on the volume";
        case FTE_WRITE_ERR:
            return "write error on the volume";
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
