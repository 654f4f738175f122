#pragma once
// Comparing image files byte for byte, sector by sector.

#include <cstdint>
#include <string>
#include <vector>

namespace tidyfat::testing {

// The whole contents of a file; empty when it cannot be read.
[[nodiscard]] std::vector<std::uint8_t> FileContents(const std::string& path);

// The number of 512-byte sectors in which `a` and `b` differ; sectors that only
// one of them holds count as differing.
[[nodiscard]] std::uint64_t DifferingSectors(const std::vector<std::uint8_t>& a,
                                             const std::vector<std::uint8_t>& b);

// True when bytes [from, to) of `a` and `b` agree (both must hold them).
[[nodiscard]] bool SameBytes(const std::vector<std::uint8_t>& a, const std::vector<std::uint8_t>& b,
                             std::uint64_t from, std::uint64_t to);

}  // namespace tidyfat::testing
