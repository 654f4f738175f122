/*
 * These tests pin down the engine's allocators: the sizes they give, how an injected failure is
 * reported, and what the attempt counter counts. A countdown armed just before a call picks the
 * allocation that fails; the error code and the trace then show whether the failure was reported
 * or silent.
 */
#include "engine/support/engine_alloc.h"

#include <gtest/gtest.h>

#include <malloc.h>

#include "engine/support/error_trace.h"
#include "engine/support/types.h"
#include "engine/volume/rdwr_handle.h"
#include "tests/support/engine_state.h"

namespace tidyfat {
namespace {

using EngineAllocTest = testing::EngineTest;

// Counts by walking the trace to its end, which does not remove entries.
int TraceLength() {
    int count = 0;
    int line = 0;
    const char* file = nullptr;
    for (int more = GetFirstFTEError(&line, &file); more == TRUE;
         more = GetNextFTEError(&line, &file))
        count++;
    return count;
}

TEST_F(EngineAllocTest, AllocateSectorsTakesBytesPerSectorTimesCount) {
    RDWRHandleStruct record{};
    record.BytesPerSector = 512;
    SectorBuffer three{AllocateSectors(&record, 3)};
    ASSERT_TRUE(three);
    // The comparison is a lower bound because malloc_usable_size may report more than the 3 * 512
    // = 1536 bytes requested.
    EXPECT_GE(malloc_usable_size(three.get()), 1536u);
    SectorBuffer one{AllocateSector(&record)};
    ASSERT_TRUE(one);
    EXPECT_GE(malloc_usable_size(one.get()), 512u);
    EXPECT_EQ(TraceLength(), 0);
}

// The countdown is one-based and fires once: with 3, two allocations succeed, the third gives null
// and the fourth succeeds again. The third pointer is left out of the releases because FTEFree
// asserts on null.
TEST_F(EngineAllocTest, CountdownFailsExactlyTheKthAllocation) {
    SetAllocationFaultCountdown(3);
    void* first = FTEAlloc(16);
    void* second = FTEAlloc(16);
    void* third = FTEAlloc(16);
    void* fourth = FTEAlloc(16);
    EXPECT_NE(first, nullptr);
    EXPECT_NE(second, nullptr);
    EXPECT_EQ(third, nullptr);
    EXPECT_NE(fourth, nullptr);
    FTEFree(first);
    FTEFree(second);
    FTEFree(fourth);
}

TEST_F(EngineAllocTest, FailedAllocationSetsCodeAndOneTraceEntry) {
    using Allocator = void* (*)();
    // Lambdas without captures convert to plain function pointers, and the casts to void* give the
    // typed allocators one common signature.
    const Allocator allocators[] = {
        [] { return FTEAlloc(100); },
        [] { return static_cast<void*>(AllocateBootSector()); },
        [] { return static_cast<void*>(AllocateDirectoryEntry()); },
        [] { return static_cast<void*>(AllocateFSInfo()); },
    };
    for (Allocator allocate : allocators) {
        // Without this reset, the trace entry of the previous allocator would still be there and
        // the count of 1 would not hold.
        testing::ResetEngineState();
        SetAllocationFaultCountdown(1);
        EXPECT_EQ(allocate(), nullptr);
        EXPECT_EQ(GetFTEerror(), FTE_MEM_INSUFFICIENT);
        EXPECT_EQ(TraceLength(), 1);
    }
}

// Unlike FTEAlloc, this allocator leaves both the code and the trace alone, so its caller has to
// notice the null itself.
TEST_F(EngineAllocTest, PlainAllocFailsSilently) {
    SetAllocationFaultCountdown(1);
    EXPECT_EQ(PlainAlloc(8), nullptr);
    EXPECT_EQ(GetFTEerror(), FTE_NO_ERROR);
    EXPECT_EQ(TraceLength(), 0);
}

TEST_F(EngineAllocTest, AllocationCountCountsAttempts) {
    const unsigned long before = GetAllocationCount();
    FTEFree(FTEAlloc(1));
    SetAllocationFaultCountdown(1);
    EXPECT_EQ(FTEAlloc(1), nullptr);
    // One success and one refusal make two attempts; the release in between does not lower the
    // count.
    EXPECT_EQ(GetAllocationCount(), before + 2);
}

using EngineAllocDeathTest = EngineAllocTest;

TEST_F(EngineAllocDeathTest, ReleasingNullAsserts) {
    EXPECT_DEATH(FTEFree(nullptr),
                 "Assertion failed: tofree != nullptr, file .*engine_alloc.cpp, line [0-9]+");
    EXPECT_DEATH(FreeSectors(nullptr), "Assertion failed");
}

}  // namespace
}  // namespace tidyfat
