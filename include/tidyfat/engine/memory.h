#pragma once
// The memory the engine may hold to spare volume reads (the FAT held in memory,
// working tables). Running out of it only costs time, never a result.
#include <cstdint>

namespace tidyfat {

// 64 MiB unless a host sets another figure.
inline constexpr std::uint64_t DEFAULT_MEMORY_BUDGET = std::uint64_t{64} << 20;
// Sets the budget in bytes; holders already within it keep what they hold.
void SetMemoryBudget(std::uint64_t bytes);
[[nodiscard]] std::uint64_t GetMemoryBudget();

}  // namespace tidyfat
