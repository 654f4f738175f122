#pragma once
// The process-wide error code and the trace of failing source locations.
//
// Only the layer where a failure arises sets a code; every function that returns
// a failure records its own location first, so a walk of the trace runs from the
// outermost failing call down to the place the failure arose.

#include <source_location>
#include "tidyfat/engine/errors.h"

namespace tidyfat {

// Sets the error code; no system error is kept with it.
void SetFTEerror(int error);
// Sets the error code and keeps with it the system's errno value that caused it
// (ENOSPC, EIO, EROFS, ...), so that a message can name the cause.
void SetFTEerrorWithErrno(int error, int systemError);

// Records one location in front of the trace. Lack of memory records nothing.
void TrackFTEError(int line, const char* file);

// Records the caller's location in the trace.
inline void Trace(std::source_location at = std::source_location::current()) {
    TrackFTEError(static_cast<int>(at.line()), TraceFileName(at.file_name()));
}

// Records the caller's location and yields `result`: `return Traced(FALSE);`.
template <class Result>
[[nodiscard]] Result Traced(Result result,
                            std::source_location at = std::source_location::current()) {
    Trace(at);
    return result;
}

// Sets `error`, records the caller's location and yields `result`.
template <class Result>
[[nodiscard]] Result TracedError(int error, Result result,
                                 std::source_location at = std::source_location::current()) {
    SetFTEerror(error);
    Trace(at);
    return result;
}

// Sets `error` with the system's `systemError` kept, records the caller's
// location and yields `result`.
template <class Result>
[[nodiscard]] Result TracedErrno(int error, int systemError, Result result,
                                 std::source_location at = std::source_location::current()) {
    SetFTEerrorWithErrno(error, systemError);
    Trace(at);
    return result;
}

}  // namespace tidyfat
