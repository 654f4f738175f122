#pragma once
// One budget for the memory the engine holds to spare the volume reads: the FAT
// held in memory and the working tables held outside their clusters. Each holder
// takes its share before it allocates and gives it back when it lets go; what
// does not fit works from the volume as before, so running out of budget only
// costs time, never a result.

#include <cstdint>
#include "tidyfat/engine/memory.h"

namespace tidyfat {

// Takes `bytes` of the budget: true when they fit, false (nothing taken) when not.
[[nodiscard]] bool TakeFromMemoryBudget(std::uint64_t bytes);
// Gives back what TakeFromMemoryBudget took.
void ReturnToMemoryBudget(std::uint64_t bytes);
// Bytes taken and not given back.
[[nodiscard]] std::uint64_t GetMemoryBudgetInUse();

}  // namespace tidyfat
