#pragma once
// Brings the process-wide engine state back to its start between tests.

#include <gtest/gtest.h>

namespace tidyfat::testing {

// Deletes every virtual file, empties the error trace and code, switches the
// allocation-fault countdown off and gives back the memory pools.
void ResetEngineState();

// Fixture base for every engine test: a clean process state before and after each test.
class EngineTest : public ::testing::Test {
  protected:
    void SetUp() override { ResetEngineState(); }
    void TearDown() override { ResetEngineState(); }
};

}  // namespace tidyfat::testing
