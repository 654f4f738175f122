#pragma once
// The 16-bit checksum that closes a help file.
//
// Each step combines the next byte with the low byte of the running sum only (the high
// byte is dropped), then shifts it through eight rounds of the polynomial 0x1021.

#include <cstdint>
#include <span>

namespace tidyfat::docbind {

// The running sum after one more byte.
[[nodiscard]] std::uint16_t ChecksumStep(std::uint16_t sum, std::uint8_t byte);

// The sum of a run of bytes, starting from 0; may be 0.
[[nodiscard]] std::uint16_t ChecksumOf(std::span<const std::uint8_t> bytes);

// The value stored in a help file for a sum: a sum of 0 is stored as 1.
[[nodiscard]] std::uint16_t StoredChecksum(std::uint16_t sum);

// The stored checksum of a whole file; 0 when the file cannot be opened or read.
[[nodiscard]] std::uint16_t ComputeFileChecksum(const char* filename);

}  // namespace tidyfat::docbind
