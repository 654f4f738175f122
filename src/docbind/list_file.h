#pragma once
// The list file: one entry per line, "number:file name", with comments and blank lines.

#include <array>
#include <cstdio>

namespace tidyfat::docbind {

// Lines are read into a buffer of this size: at most 1023 characters per read, so a
// longer line is read as several lines.
inline constexpr int kListLineSize = 1024;

// The index slots are addressed with 16-bit offsets, which limits a help file to entry
// numbers 0 to 5460.
inline constexpr long kMaxEntries = 5461;

using ListLine = std::array<char, kListLineSize>;

// Reads the next line (or the next 1023 characters of a longer one); false at the end of
// the list or on a read error.
[[nodiscard]] bool ReadListLine(std::FILE* list, ListLine& line);

// Removes trailing blanks and line ends and leading blanks; empties a comment line ("#").
void TrimLine(char* line);

// Splits a trimmed entry at its first colon into the entry number (read like atol,
// saturated far outside any valid number) and the file name after the colon.
// 1 when the entry is malformed: no colon, colon first, or nothing after it.
[[nodiscard]] int ParseEntry(const char* line, const char** filename, long* number);

// Rewinds the list and counts its entries (non-empty lines once trimmed); -1 when the
// list cannot be read.
[[nodiscard]] long CountEntries(std::FILE* list);

}  // namespace tidyfat::docbind
