#pragma once
// Combining a working directory with a relative path.

namespace tidyfat {

// Longest path MakeAbsolutePath produces, without the terminating zero.
inline constexpr unsigned MAX_ABSOLUTE_PATH = 80;

// `relative` made absolute against `workingdir` into `result` (at least 81
// bytes): a path beginning with '\' or '/' is taken as it is; each leading ".."
// climbs one level of the working directory. FALSE when the working directory
// is empty, a ".." climbs above its top, or the result would be longer than 80
// characters.
[[nodiscard]] int MakeAbsolutePath(const char* workingdir, const char* relative, char* result);
// Removes the last directory level of `direct` in place, its separator staying
// as the new end ("C:\DIR\SUB\" and "C:\DIR\SUB" become "C:\DIR\"). FALSE when no
// separator is left, after removing a trailing one.
[[nodiscard]] int GetPreviousDir(char* direct);
// Past any leading "./" or ".\" pairs, a "..", one separator after it and any
// further "./" or ".\" pairs; null when the text does not lead with "..".
[[nodiscard]] const char* SkipDots(const char* relative);

}  // namespace tidyfat
