#pragma once
// What the first-fit search knows of one FAT block's free labels; the handle
// keeps an array of them, allocated by engine_alloc.

#include <cstdint>

namespace tidyfat {

// What the first-fit search knows of the free labels of one FAT block: the free
// run at its start, the one at its end, the longest one in it and how many.
struct FreeRunSummary {
    std::uint32_t prefix;
    std::uint32_t suffix;
    std::uint32_t longest;  // FREE_RUN_UNKNOWN: not summarised since the block changed
    std::uint32_t free;
};
inline constexpr std::uint32_t FREE_RUN_UNKNOWN = 0xFFFFFFFF;

}  // namespace tidyfat
