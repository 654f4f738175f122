#pragma once
// The result values and the cluster and sector numbers of the engine's calls.
#include <cstdint>

namespace tidyfat {

inline constexpr int TRUE = 1;
inline constexpr int FALSE = 0;
inline constexpr int FAIL = -1;

using CLUSTER = std::uint32_t;
using SECTOR = std::uint32_t;

}  // namespace tidyfat
