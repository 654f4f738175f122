#pragma once
// The process-wide error code of the last failure and the trace of the source
// locations it passed through, newest (outermost) first.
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
// The errno value kept with the current error code, or 0 when none was kept.
[[nodiscard]] int GetFTEerrno();
// Sets the error code to FTE_NO_ERROR.
void ClearFTEerror();
// Starts a walk of the trace at the newest entry; TRUE and the entry, or FALSE.
[[nodiscard]] int GetFirstFTEError(int* line, const char** file);
// The next older entry of the walk; FALSE (outputs untouched) when none is left.
[[nodiscard]] int GetNextFTEError(int* line, const char** file);
// Releases every entry; the error code stays.
void UntrackFTEErrors();
// The file name a trace entry records for a source path: its last component.
[[nodiscard]] const char* TraceFileName(const char* path);

}  // namespace tidyfat
