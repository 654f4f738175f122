#pragma once
// Writing a help file: the entry count, the index table of 12-byte slots and the texts.
//
// Layout (little-endian): the count (2 bytes); slot N at 2 + 12 * N holding the start
// offset, the end offset and the length of text N (4 bytes each); the texts one after
// another; the checksum (2 bytes, written last by the builder).

#include <cstdint>
#include <cstdio>

namespace tidyfat::docbind {

// The three 4-byte fields of an index slot, in slot order.
enum class IndexField : int { kStart = 0, kEnd = 1, kLength = 2 };

// Writes the count and `count` zeroed slots at the start of the help file; 1 on failure.
[[nodiscard]] int WriteIndexHeader(std::FILE* help, long count);

// Writes `value` into one field of slot `number` and goes back to where the help file
// was; 1 on failure, also for a slot beyond what a help file can address.
[[nodiscard]] int WriteIndexField(std::FILE* help, long number, std::uint32_t value,
                                  IndexField field);

// Copies one text file to the help file and records its length in slot `number`;
// 1 on failure.
[[nodiscard]] int AddTextFile(const char* filename, std::FILE* help, long number);

// Second pass over the list: copies every text and fills its slot. An entry that is
// malformed or whose number lies outside 0 to count - 1 ends the pass; 1 on failure.
[[nodiscard]] int AddTextFiles(std::FILE* list, std::FILE* help, long count);

}  // namespace tidyfat::docbind
