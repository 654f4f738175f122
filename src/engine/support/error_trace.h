#pragma once
// The process-wide error code and the trace of failing source locations.
//
// Only the layer where a failure arises sets a code; every function that returns
// a failure records its own location first, so a walk of the trace runs from the
// outermost failing call down to the place the failure arose.

#include <source_location>

namespace tidyfat {

inline constexpr int FTE_NO_ERROR = 0;
inline constexpr int FTE_READ_ERR = 1;
inline constexpr int FTE_WRITE_ERR = 2;
inline constexpr int FTE_MEM_INSUFFICIENT = 3;
inline constexpr int FTE_WRITE_ON_READONLY = 4;
inline constexpr int FTE_INVALID_BYTESPERSECTOR = 5;
inline constexpr int FTE_NOT_RESERVED = 6;
inline constexpr int FTE_NO_FREE_HANDLE = 7;
inline constexpr int FTE_FILESYSTEM_BAD = 8;

// The current error code.
[[nodiscard]] int GetFTEerror();
// Sets the error code; no system error is kept with it.
void SetFTEerror(int error);
// Sets the error code and keeps with it the system's errno value that caused it
// (ENOSPC, EIO, EROFS, ...), so that a message can name the cause.
void SetFTEerrorWithErrno(int error, int systemError);
// The errno value kept with the current error code, or 0 when none was kept.
[[nodiscard]] int GetFTEerrno();
// Sets the error code to FTE_NO_ERROR.
void ClearFTEerror();

// Records one location in front of the trace. Lack of memory records nothing.
void TrackFTEError(int line, const char* file);
// Starts a walk of the trace at the newest entry; TRUE and the entry, or FALSE.
[[nodiscard]] int GetFirstFTEError(int* line, const char** file);
// The next older entry of the walk; FALSE (outputs untouched) when none is left.
[[nodiscard]] int GetNextFTEError(int* line, const char** file);
// Releases every entry; the error code stays.
void UntrackFTEErrors();

// The file name a trace entry records for a source path: its last component.
[[nodiscard]] const char* TraceFileName(const char* path);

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
