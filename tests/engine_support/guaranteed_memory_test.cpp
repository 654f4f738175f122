/*
 * These tests exercise a fixed pool of bytes from which blocks are handed out by handle. A block's
 * address holds only while it is locked, because an allocation that does not fit at the end may
 * slide unlocked blocks together. The fixture therefore learns the pool start once and measures
 * blocks as offsets from it, and it fills blocks with patterns to show that moves keep their
 * contents. The last test drives a long mixed sequence against a simple model of what the pool
 * should hold.
 */
#include "engine/support/guaranteed_memory.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <vector>

#include "engine/support/engine_alloc.h"
#include "engine/support/error_trace.h"
#include "engine/support/types.h"
#include "tests/support/engine_state.h"

namespace tidyfat {
namespace {

// The pool reports failures through the error code alone, so the tests below expect 0 from this
// count even after a failed call.
int TraceLength() {
    int count = 0;
    int line = 0;
    const char* file = nullptr;
    for (int more = GetFirstFTEError(&line, &file); more == TRUE;
         more = GetNextFTEError(&line, &file))
        count++;
    return count;
}

class GuaranteedMemoryTest : public testing::EngineTest {
  protected:
    // Learns the pool start from a block that lies there.
    void LearnStart(int handleAtStart) {
        // The handle's block must be at offset 0 at this moment, and this must run before OffsetOf
        // is used. The address stays useful after the unlock because blocks move within the pool
        // while the pool itself stays put; a new pool needs a new call.
        start_ = static_cast<unsigned char*>(LockGuaranteedBlock(handleAtStart));
        UnlockGuaranteedBlock(start_);
    }

    // Offset of the handle's block from the pool start; the lock is undone
    // unless the block was locked before (`keepLocked`).
    unsigned OffsetOf(int handle, bool keepLocked = false) {
        // Locking is the way to get an address, so even a plain measurement locks. Locks do not
        // add up: one unlock releases a block however often it was locked. A block the test has
        // pinned thus needs keepLocked, or the measurement would set it free to move.
        auto* at = static_cast<unsigned char*>(LockGuaranteedBlock(handle));
        if (!keepLocked) UnlockGuaranteedBlock(at);
        return static_cast<unsigned>(at - start_);
    }

    // Fills the handle's block with `pattern`.
    void Fill(int handle, unsigned length, unsigned char pattern) {
        // Meant for blocks that are not pinned, as the unlock at the end would also drop a lock
        // the test holds.
        auto* at = static_cast<unsigned char*>(LockGuaranteedBlock(handle));
        std::memset(at, pattern, length);
        UnlockGuaranteedBlock(at);
    }

    // TRUE when every byte of the handle's block holds `pattern`.
    bool Holds(int handle, unsigned length, unsigned char pattern, bool keepLocked = false) {
        auto* at = static_cast<unsigned char*>(LockGuaranteedBlock(handle));
        const bool holds =
            std::all_of(at, at + length, [&](unsigned char c) { return c == pattern; });
        if (!keepLocked) UnlockGuaranteedBlock(at);
        return holds;
    }

    unsigned char* start_ = nullptr;
};

TEST_F(GuaranteedMemoryTest, NewPoolHasEveryHandleFree) {
    ASSERT_EQ(AllocateGuaranteedMemory(100, 5), TRUE);
    EXPECT_EQ(CountGuaranteedBlocks(), 5);
    EXPECT_EQ(CountFreeGuaranteedBlocks(), 5);
    EXPECT_EQ(AllocateGuaranteedBlock(10), 0);
    EXPECT_EQ(AllocateGuaranteedBlock(10), 1);
    EXPECT_EQ(CountFreeGuaranteedBlocks(), 3);
    FreeGuaranteedBlock(0);
    // Handle 0 comes back before the unused handles 2 to 4.
    EXPECT_EQ(AllocateGuaranteedBlock(10), 0);  // the lowest free handle
}

TEST_F(GuaranteedMemoryTest, AllHandlesInUseFailsEvenWithBytesLeft) {
    ASSERT_EQ(AllocateGuaranteedMemory(100, 2), TRUE);
    ASSERT_EQ(AllocateGuaranteedBlock(10), 0);
    ASSERT_EQ(AllocateGuaranteedBlock(10), 1);
    // 80 of the 100 bytes are still free, so the code names the missing handle and not missing
    // memory.
    EXPECT_EQ(AllocateGuaranteedBlock(10), -1);
    EXPECT_EQ(GetFTEerror(), FTE_NO_FREE_HANDLE);
    EXPECT_EQ(TraceLength(), 0);
}

TEST_F(GuaranteedMemoryTest, TooLittleRoomAfterCompactionFails) {
    const struct {
        unsigned pool;
        unsigned request;
    } cases[] = {{100, 101}, {100, 70000}, {0, 1}};
    // Each round replaces the pool of the round before. The failed request must not use up a
    // handle, hence 3 free ones afterwards.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.request);
        ClearFTEerror();
        ASSERT_EQ(AllocateGuaranteedMemory(c.pool, 3), TRUE);
        EXPECT_EQ(AllocateGuaranteedBlock(c.request), -1);
        EXPECT_EQ(GetFTEerror(), FTE_MEM_INSUFFICIENT);
        EXPECT_EQ(CountFreeGuaranteedBlocks(), 3);
    }
    EXPECT_EQ(TraceLength(), 0);
}

TEST_F(GuaranteedMemoryTest, CompactionClosesTheHoleOfAFreedBlock) {
    ASSERT_EQ(AllocateGuaranteedMemory(100, 3), TRUE);
    ASSERT_EQ(AllocateGuaranteedBlock(40), 0);
    LearnStart(0);
    ASSERT_EQ(AllocateGuaranteedBlock(40), 1);
    EXPECT_EQ(OffsetOf(1), 40U);
    Fill(1, 40, 0xC3);
    FreeGuaranteedBlock(0);
    // 50 bytes: the end has only 20, so block 1 moves to the start and the new
    // block (handle 0, the lowest free) follows it.
    ASSERT_EQ(AllocateGuaranteedBlock(50), 0);
    EXPECT_EQ(OffsetOf(1), 0U);
    EXPECT_EQ(OffsetOf(0), 40U);
    EXPECT_TRUE(Holds(1, 40, 0xC3));
    EXPECT_EQ(GetFTEerror(), FTE_NO_ERROR);
}

TEST_F(GuaranteedMemoryTest, LockedBlockStaysAndStopsTheCompaction) {
    ASSERT_EQ(AllocateGuaranteedMemory(100, 3), TRUE);
    ASSERT_EQ(AllocateGuaranteedBlock(40), 0);
    LearnStart(0);
    ASSERT_EQ(AllocateGuaranteedBlock(40), 1);
    Fill(1, 40, 0x3C);
    FreeGuaranteedBlock(0);
    void* pinned = LockGuaranteedBlock(1);
    // There are 60 free bytes, but the pinned block at 40 to 79 splits them into 40 in front and
    // 20 behind, and neither piece holds 50.
    EXPECT_EQ(AllocateGuaranteedBlock(50), -1);
    EXPECT_EQ(GetFTEerror(), FTE_MEM_INSUFFICIENT);
    EXPECT_EQ(OffsetOf(1, true), 40U);
    EXPECT_TRUE(Holds(1, 40, 0x3C, true));
    EXPECT_EQ(CountFreeGuaranteedBlocks(), 2);
    // This one unlock is enough although OffsetOf and Holds locked the block again. The same
    // request now succeeds: block 1 slides to 0 and the new block takes 40 to 89.
    UnlockGuaranteedBlock(pinned);
    ASSERT_EQ(AllocateGuaranteedBlock(50), 0);
    EXPECT_EQ(OffsetOf(1), 0U);
    EXPECT_EQ(OffsetOf(0), 40U);
    EXPECT_TRUE(Holds(1, 40, 0x3C));
}

TEST_F(GuaranteedMemoryTest, BlocksBehindALockedBlockArePackedAgainstIt) {
    ASSERT_EQ(AllocateGuaranteedMemory(100, 4), TRUE);
    // Handles 0 to 3 at offsets 0, 20, 40, 60; the last 20 bytes stay free.
    for (int handle = 0; handle < 4; handle++) {
        ASSERT_EQ(AllocateGuaranteedBlock(20), handle);
        Fill(handle, 20, static_cast<unsigned char>(0x10 + handle));
    }
    // The start has to be learned before handle 0 is freed, while a block still lies there.
    LearnStart(0);
    FreeGuaranteedBlock(0);
    FreeGuaranteedBlock(2);
    void* pinned = LockGuaranteedBlock(1);
    // The end has 20 free bytes, too few for 30. Moving block 3 from 60 down to 40 leaves 60 to 99
    // free, and the new block starts at 60.
    ASSERT_EQ(AllocateGuaranteedBlock(30), 0);
    EXPECT_EQ(OffsetOf(1, true), 20U);  // the hole in front of it stays
    EXPECT_EQ(OffsetOf(3), 40U);        // packed against its end
    EXPECT_EQ(OffsetOf(0), 60U);
    EXPECT_TRUE(Holds(1, 20, 0x11, true));
    EXPECT_TRUE(Holds(3, 20, 0x13));
    UnlockGuaranteedBlock(pinned);
}

TEST_F(GuaranteedMemoryTest, LockedBlockCannotBeFreedUntilUnlocked) {
    ASSERT_EQ(AllocateGuaranteedMemory(100, 2), TRUE);
    const int handle = AllocateGuaranteedBlock(10);
    ASSERT_EQ(handle, 0);
    void* at = LockGuaranteedBlock(handle);
    // Freeing a locked block is ignored without an error code, so a caller learns of it only from
    // the free count.
    FreeGuaranteedBlock(handle);
    EXPECT_EQ(CountFreeGuaranteedBlocks(), 1);
    EXPECT_EQ(GetFTEerror(), FTE_NO_ERROR);
    UnlockGuaranteedBlock(at);
    FreeGuaranteedBlock(handle);
    EXPECT_EQ(CountFreeGuaranteedBlocks(), 2);
}

// A request for no bytes succeeds and returns a handle, but that handle still counts as free and
// goes to the next request as well.
TEST_F(GuaranteedMemoryTest, ZeroLengthBlockIsFreeAtOnce) {
    ASSERT_EQ(AllocateGuaranteedMemory(100, 2), TRUE);
    EXPECT_EQ(AllocateGuaranteedBlock(0), 0);
    EXPECT_EQ(CountFreeGuaranteedBlocks(), 2);
    EXPECT_EQ(AllocateGuaranteedBlock(10), 0);
}

TEST_F(GuaranteedMemoryTest, NewBlockIsNeverBornLocked) {
    // A zero-length block is free at once, so unlocking its address finds no
    // block in use; the lock must not carry over to the next owner of the handle.
    ASSERT_EQ(AllocateGuaranteedMemory(100, 2), TRUE);
    const int empty = AllocateGuaranteedBlock(0);
    ASSERT_EQ(empty, 0);
    UnlockGuaranteedBlock(LockGuaranteedBlock(empty));
    ASSERT_EQ(AllocateGuaranteedBlock(10), 0);
    // If the lock had carried over, this call would be ignored and the count below would be 1.
    FreeGuaranteedBlock(0);
    EXPECT_EQ(CountFreeGuaranteedBlocks(), 2);
}

TEST_F(GuaranteedMemoryTest, PoolCreationFailsAndGivesBackWhatItGot) {
    // The pool bytes, then the handle array, fail; a failed creation sets no code.
    for (unsigned long failing : {1UL, 2UL}) {
        SCOPED_TRACE(failing);
        SetAllocationFaultCountdown(failing);
        EXPECT_EQ(AllocateGuaranteedMemory(100, 4), FALSE);
        EXPECT_EQ(CountGuaranteedBlocks(), 0);
        EXPECT_EQ(AllocateGuaranteedBlock(1), -1);
        // Without a pool there are no handles, so even a one-byte request reports a missing handle
        // instead of missing memory.
        EXPECT_EQ(GetFTEerror(), FTE_NO_FREE_HANDLE);
        ClearFTEerror();
    }
    // A size above the limit is refused although no allocation failure is armed here.
    EXPECT_EQ(AllocateGuaranteedMemory(GUARANTEED_MAX_SIZE + 1, 4), FALSE);
    EXPECT_EQ(CountGuaranteedBlocks(), 0);
    EXPECT_EQ(TraceLength(), 0);
}

TEST_F(GuaranteedMemoryTest, ANewPoolReplacesTheOldOneOnlyWhenItIsObtained) {
    ASSERT_EQ(AllocateGuaranteedMemory(100, 2), TRUE);
    ASSERT_EQ(AllocateGuaranteedBlock(30), 0);
    Fill(0, 30, 0x77);
    // The first allocation, for the new bytes, succeeds and the second fails. The old pool must
    // come through with its handles and contents intact, so it may be released only after both
    // have succeeded.
    SetAllocationFaultCountdown(2);  // the new handle array
    EXPECT_EQ(AllocateGuaranteedMemory(200, 8), FALSE);
    EXPECT_EQ(CountGuaranteedBlocks(), 2);
    EXPECT_TRUE(Holds(0, 30, 0x77));

    ASSERT_EQ(AllocateGuaranteedMemory(200, 8), TRUE);
    EXPECT_EQ(CountGuaranteedBlocks(), 8);
    EXPECT_EQ(CountFreeGuaranteedBlocks(), 8);
    // The new block takes the whole pool, which shows that nothing of the old 30-byte block was
    // carried over.
    EXPECT_EQ(AllocateGuaranteedBlock(200), 0);
}

TEST_F(GuaranteedMemoryTest, FreedPoolHasNoHandles) {
    ASSERT_EQ(AllocateGuaranteedMemory(100, 3), TRUE);
    ASSERT_EQ(AllocateGuaranteedBlock(10), 0);
    FreeGuaranteedMemory();
    EXPECT_EQ(CountGuaranteedBlocks(), 0);
    EXPECT_EQ(CountFreeGuaranteedBlocks(), 0);
    EXPECT_EQ(AllocateGuaranteedBlock(10), -1);
    EXPECT_EQ(GetFTEerror(), FTE_NO_FREE_HANDLE);
}

TEST_F(GuaranteedMemoryTest, HandlesOutsideThePoolAreProgrammingErrors) {
    ASSERT_EQ(AllocateGuaranteedMemory(100, 2), TRUE);
    // With two handles the valid ones are 0 and 1, so -1 and 2 are the nearest values outside.
    EXPECT_DEATH(FreeGuaranteedBlock(-1), "Assertion failed");
    EXPECT_DEATH(FreeGuaranteedBlock(2), "Assertion failed");
    EXPECT_DEATH(static_cast<void>(LockGuaranteedBlock(2)), "Assertion failed");
}

TEST_F(GuaranteedMemoryTest, MixedUseKeepsEveryBlocksContents) {
    // A fixed pseudo-random sequence of allocations, frees, locks and unlocks:
    // after each step every block in use holds its own pattern, and a locked
    // block has not moved.
    constexpr unsigned kPool = 1000;
    // Lengths from 1 to 200 average about 100 bytes, so twelve blocks can ask for more than the
    // 1000 available. That makes both compactions and refused requests part of the sequence.
    constexpr unsigned char kHandles = 12;
    ASSERT_EQ(AllocateGuaranteedMemory(kPool, kHandles), TRUE);
    // A one-byte block exists just long enough to learn the pool start; it is freed before the
    // sequence begins so that the model starts empty.
    ASSERT_EQ(AllocateGuaranteedBlock(1), 0);
    LearnStart(0);
    // What the test believes about one handle. pinnedAt is null while the block is unlocked and
    // otherwise the address it must keep; offset is where it was last seen, for counting moves.
    struct Model {
        unsigned length = 0;
        unsigned char pattern = 0;
        bool inUse = false;
        unsigned char* pinnedAt = nullptr;
        unsigned offset = 0;
    };
    std::array<Model, kHandles> model{};
    std::uint32_t seed = 99;
    auto next = [&seed](std::uint32_t bound) {
        // Unsigned arithmetic wraps, so the sequence is the same on each run. The result is taken
        // from the upper half because the low bits of such a generator repeat after short periods.
        seed = seed * 1103515245U + 12345U;
        return (seed >> 16) % bound;
    };
    FreeGuaranteedBlock(0);
    int allocations = 0;
    int moves = 0;
    for (int step = 0; step < 400; step++) {
        const auto h = static_cast<int>(next(kHandles));
        Model& m = model[static_cast<std::size_t>(h)];
        switch (next(4)) {
            case 0: {
                const unsigned length = 1 + next(200);
                const int got = AllocateGuaranteedBlock(length);
                // A refusal is a normal outcome when the pool or the handles run out, and it must
                // leave the model as it was.
                if (got == -1) break;
                allocations++;
                Model& fresh = model[static_cast<std::size_t>(got)];
                ASSERT_FALSE(fresh.inUse);
                // The pattern is the step number modulo 256, so blocks allocated at nearby steps
                // differ. OffsetOf runs here so that the first placement is not counted as a move.
                fresh =
                    Model{length, static_cast<unsigned char>(step), true, nullptr, OffsetOf(got)};
                Fill(got, length, fresh.pattern);
                break;
            }
            case 1:
                // Called even for a handle that is free or pinned, where it must have no effect.
                // The model changes only for a block in use and unlocked, and the checks below
                // would show any difference.
                FreeGuaranteedBlock(h);
                if (m.inUse && !m.pinnedAt) m.inUse = false;
                break;
            case 2:
                if (m.inUse && !m.pinnedAt)
                    m.pinnedAt = static_cast<unsigned char*>(LockGuaranteedBlock(h));
                break;
            default:
                // A handle that is not pinned is skipped, since unlocking takes an address and
                // there is none to pass.
                if (m.pinnedAt) UnlockGuaranteedBlock(m.pinnedAt);
                m.pinnedAt = nullptr;
                break;
        }
        int freeHandles = 0;
        for (int i = 0; i < kHandles; i++) {
            Model& block = model[static_cast<std::size_t>(i)];
            if (!block.inUse) {
                freeHandles++;
                continue;
            }
            // Passed on as keepLocked, so that checking a pinned block does not release it.
            // Unpinned blocks are locked and unlocked again by the checks.
            const bool pinned = block.pinnedAt != nullptr;
            const unsigned offset = OffsetOf(i, pinned);
            if (pinned) {
                ASSERT_EQ(start_ + offset, block.pinnedAt) << "step " << step;
            }
            // A block in use changes its place only when an allocation compacts the pool, so a
            // difference from the last recorded offset is one move.
            if (offset != block.offset) moves++;
            block.offset = offset;
            ASSERT_TRUE(Holds(i, block.length, block.pattern, pinned)) << "step " << step;
        }
        ASSERT_EQ(CountFreeGuaranteedBlocks(), freeHandles) << "step " << step;
    }
    // The lower bounds guard against a sequence that passes because nearly every request was
    // refused or nothing ever had to move.
    EXPECT_GT(allocations, 25);
    EXPECT_GT(moves, 5);  // compaction took place
}

}  // namespace
}  // namespace tidyfat
