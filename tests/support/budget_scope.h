#pragma once
// Sets the engine's memory budget for the life of the object and puts the one
// before back afterwards: budget 0 runs the engine from the volume alone.

#include <cstdint>

#include "engine/support/memory_budget.h"

namespace tidyfat::testing {

class BudgetScope {
  public:
    explicit BudgetScope(std::uint64_t bytes) : before_(GetMemoryBudget()) {
        SetMemoryBudget(bytes);
    }
    ~BudgetScope() { SetMemoryBudget(before_); }
    BudgetScope(const BudgetScope&) = delete;
    BudgetScope& operator=(const BudgetScope&) = delete;

  private:
    std::uint64_t before_;
};

}  // namespace tidyfat::testing
