#pragma once
// Brings the process-wide engine state back to its start between tests.

#include <gtest/gtest.h>

#include "engine/volume/rdwr_handle.h"

namespace tidyfat::testing {

// Uninstalls the host, empties the error trace and code, switches the
// allocation-fault countdown off and gives back the memory pools: the state the
// engine keeps for the whole process. What belongs to a volume goes when the
// volume closes.
void ResetEngineState();
// Releases what the engine keeps for the open volume `handle` (as its close
// does, the volume staying open), then ResetEngineState.
void ResetEngineState(RDWRHandle handle);

// Fixture base for every engine test: a clean process state before and after each test.
class EngineTest : public ::testing::Test {
  protected:
    void SetUp() override { ResetEngineState(); }
    void TearDown() override { ResetEngineState(); }
};

}  // namespace tidyfat::testing
