#include "engine/support/error_trace.h"

#include <cstdint>
#include <forward_list>
#include <new>
#include <string>

#include "engine/support/types.h"

namespace tidyfat {
namespace {

struct FTETrack {
    std::string file;  // the node's own copy of the name
    std::int16_t line;
};

std::int16_t FTEerror = FTE_NO_ERROR;
int FTEerrno = 0;  // the system's errno kept with FTEerror, 0 for none
// Newest entry first. forward_list nodes never move, so the names handed out
// by the walk stay valid until UntrackFTEErrors.
std::forward_list<FTETrack> FTEList;
std::forward_list<FTETrack>::const_iterator FTEPtr = FTEList.cend();

}  // namespace

int GetFTEerror() {
    return FTEerror;
}

void SetFTEerror(int error) {
    FTEerror = static_cast<std::int16_t>(error);
    FTEerrno = 0;
}

void SetFTEerrorWithErrno(int error, int systemError) {
    FTEerror = static_cast<std::int16_t>(error);
    FTEerrno = systemError;
}

int GetFTEerrno() {
    return FTEerrno;
}

void ClearFTEerror() {
    FTEerror = FTE_NO_ERROR;
    FTEerrno = 0;
}

void TrackFTEError(int line, const char* file) {
    // Recording a failure must never fail in turn: without memory the entry is
    // dropped and the trace is one shorter.
    try {
        FTEList.push_front(FTETrack{std::string(file), static_cast<std::int16_t>(line)});
    } catch (const std::bad_alloc&) {
    }
}

int GetFirstFTEError(int* line, const char** file) {
    FTEPtr = FTEList.cbegin();
    return GetNextFTEError(line, file);
}

int GetNextFTEError(int* line, const char** file) {
    if (FTEPtr == FTEList.cend()) return FALSE;
    *line = FTEPtr->line;
    *file = FTEPtr->file.c_str();
    ++FTEPtr;
    return TRUE;
}

void UntrackFTEErrors() {
    FTEList.clear();
    FTEPtr = FTEList.cend();
}

const char* TraceFileName(const char* path) {
    const char* name = path;
    for (const char* p = path; *p; p++)
        if (*p == '/' || *p == '\\') name = p + 1;
    return name;
}

}  // namespace tidyfat
