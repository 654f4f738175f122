/*
 * Counts bytes taken against one process-wide limit; the holders do the allocating themselves.
 */
#include "engine/support/memory_budget.h"

#include "engine/support/engine_assert.h"

namespace tidyfat {
namespace {

std::uint64_t budget = DEFAULT_MEMORY_BUDGET;
std::uint64_t inUse = 0;

}  // namespace

void SetMemoryBudget(std::uint64_t bytes) {
    budget = bytes;
}

std::uint64_t GetMemoryBudget() {
    return budget;
}

bool TakeFromMemoryBudget(std::uint64_t bytes) {
    // Subtracting avoids a sum that could wrap, and the first test keeps budget - bytes from going
    // below zero.
    if (bytes > budget || inUse > budget - bytes) return false;
    inUse += bytes;
    return true;
}

void ReturnToMemoryBudget(std::uint64_t bytes) {
    FTE_ASSERT(bytes <= inUse);
    inUse -= bytes;
}

std::uint64_t GetMemoryBudgetInUse() {
    return inUse;
}

}  // namespace tidyfat
