/*
 * Tests the memory budget that engine code draws on: a request is granted whole or refused without
 * changing the amount in use. That amount outlasts a test, since TearDown resets only the limit,
 * so each test returns what it took.
 */
#include "engine/support/memory_budget.h"

#include <gtest/gtest.h>

namespace tidyfat {
namespace {

class MemoryBudgetTest : public ::testing::Test {
  protected:
    void TearDown() override { SetMemoryBudget(DEFAULT_MEMORY_BUDGET); }
};

TEST_F(MemoryBudgetTest, TakesWhatFitsAndRefusesTheRestWholly) {
    SetMemoryBudget(1000);
    ASSERT_TRUE(TakeFromMemoryBudget(600));
    EXPECT_FALSE(TakeFromMemoryBudget(401));
    EXPECT_EQ(GetMemoryBudgetInUse(), 600u);
    ASSERT_TRUE(TakeFromMemoryBudget(400));
    EXPECT_FALSE(TakeFromMemoryBudget(1));
    ReturnToMemoryBudget(1000);
    EXPECT_EQ(GetMemoryBudgetInUse(), 0u);
}

TEST_F(MemoryBudgetTest, ARequestLargerThanAnyBudgetDoesNotWrapAround) {
    SetMemoryBudget(DEFAULT_MEMORY_BUDGET);
    EXPECT_FALSE(TakeFromMemoryBudget(~std::uint64_t{0}));
    EXPECT_EQ(GetMemoryBudgetInUse(), 0u);
}

TEST_F(MemoryBudgetTest, ALowerBudgetLeavesWhatIsHeldAndRefusesMore) {
    SetMemoryBudget(1000);
    ASSERT_TRUE(TakeFromMemoryBudget(800));
    SetMemoryBudget(500);
    // 800 are held against a limit of 500, so an unsigned remainder of 500 - 800 would wrap to a
    // huge value and grant this.
    EXPECT_FALSE(TakeFromMemoryBudget(1));
    ReturnToMemoryBudget(800);
    EXPECT_TRUE(TakeFromMemoryBudget(500));
    ReturnToMemoryBudget(500);
}

}  // namespace
}  // namespace tidyfat
