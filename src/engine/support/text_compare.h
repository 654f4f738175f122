#pragma once
// Comparing text without regard to case.

namespace tidyfat {

// Compares at most `n` characters of `s1` and `s2`, both taken in lower case:
// 0 when equal, else the difference of the first differing characters. The
// comparison ends early at a zero byte that compared equal.
[[nodiscard]] int strnicmp(const char* s1, const char* s2, unsigned n);

// The ASCII upper-case and lower-case forms of a byte; other bytes are unchanged.
[[nodiscard]] char UpperCaseAscii(char c);
[[nodiscard]] char LowerCaseAscii(char c);

}  // namespace tidyfat
