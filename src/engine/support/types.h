#pragma once
// Basic types and result values shared by every engine module.

#include <bit>
#include <cstdint>

static_assert(std::endian::native == std::endian::little,
              "the engine reads on-disk records in place and needs a little-endian host");

namespace tidyfat {

inline constexpr int TRUE = 1;
inline constexpr int FALSE = 0;
inline constexpr int FAIL = -1;

using CLUSTER = std::uint32_t;
using SECTOR = std::uint32_t;

}  // namespace tidyfat
