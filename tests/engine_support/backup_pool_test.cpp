/*
 * Exercises the backup pool through its public calls and checks the result mainly by the pool's
 * own block lists. A test obtains a pool, hands blocks out and takes them back, then reads the two
 * free lists and the reserved list as (offset, size) pairs. Offsets count from the pool start to a
 * block's header, so the expected values hold wherever the pool lies in memory. A shared
 * consistency check ties the three lists together, and some tests run it after each change. The
 * pool, the last error and the error trace are state outside the test objects, so the order of the
 * calls matters.
 */
#include "engine/support/backup_pool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <set>
#include <utility>
#include <vector>

#include "engine/support/engine_alloc.h"
#include "engine/support/error_trace.h"
#include "engine/support/types.h"
#include "tests/support/engine_state.h"

namespace tidyfat {
namespace {

// (offset, size) of each block of one list, in list order.
using Blocks = std::vector<std::pair<unsigned, unsigned>>;

Blocks ListOf(BackupList list) {
    // Room for 64 blocks is a limit of this helper, not of the pool; a test that needs longer
    // lists must raise it.
    std::array<BackupBlockInfo, 64> found{};
    const unsigned count = GetBackupBlocks(list, found.data(), found.size());
    EXPECT_LE(count, found.size());
    Blocks blocks;
    // The expectation above reports a count over 64 but does not stop the function, so the loop is
    // bounded again to stay inside the array.
    for (unsigned i = 0; i < std::min<unsigned>(count, found.size()); i++)
        blocks.emplace_back(found[i].offset, found[i].size);
    return blocks;
}

Blocks FreeByAddress() {
    return ListOf(BackupList::FreeByAddress);
}
Blocks FreeBySize() {
    return ListOf(BackupList::FreeBySize);
}
Blocks Reserved() {
    return ListOf(BackupList::Reserved);
}

// Counts the trace entries by walking from the first to the next until a call returns something
// other than TRUE; an empty trace gives 0.
int TraceLength() {
    int count = 0;
    int line = 0;
    const char* file = nullptr;
    for (int more = GetFirstFTEError(&line, &file); more == TRUE;
         more = GetNextFTEError(&line, &file))
        count++;
    return count;
}

class BackupPoolTest : public testing::EngineTest {
  protected:
    // Offset of a block's header from the pool start, for memory BackupAlloc gave.
    static unsigned BlockAt(const void* memory) {
        // The memory handed out starts behind the reserved header, so the header size is
        // subtracted too: pool start + 6 gives block 0. The pointer must come from the current
        // pool, or the unsigned result is meaningless.
        return static_cast<unsigned>(static_cast<const unsigned char*>(memory) -
                                     static_cast<const unsigned char*>(GetBackupMemory())) -
               BACKUP_RESERVED_HEADER;
    }

    // The lists agree with each other and with the pool of `poolSize` bytes: the
    // blocks cover it without gaps, the address list rises, the size list does
    // not fall, both hold the same blocks, no two free blocks touch, and every
    // other block is on the reserved list.
    static void ExpectConsistent(unsigned poolSize) {
        const Blocks byAddress = FreeByAddress();
        // Not const, because it is sorted by offset further down, after its own order has been
        // checked.
        Blocks bySize = FreeBySize();
        const Blocks reserved = Reserved();
        EXPECT_TRUE(std::is_sorted(byAddress.begin(), byAddress.end()));
        // Only sizes are compared here, so blocks of equal size may stand in any order.
        EXPECT_TRUE(std::is_sorted(bySize.begin(), bySize.end(),
                                   [](auto a, auto b) { return a.second < b.second; }));
        // Pairs sort by offset first, which brings the size list into the order of the address
        // list; the two are then equal only if they hold the same blocks.
        std::sort(bySize.begin(), bySize.end());
        EXPECT_EQ(byAddress, bySize);
        // The comparison is strict because an end equal to the next start means two neighbours
        // that should have been merged: {0, 20} and {20, 20} fail with 20 < 20.
        for (std::size_t i = 1; i < byAddress.size(); i++)
            EXPECT_LT(byAddress[i - 1].first + byAddress[i - 1].second, byAddress[i].first)
                << "free blocks at " << byAddress[i - 1].first << " and " << byAddress[i].first
                << " touch";
        std::set<std::pair<unsigned, unsigned>> all(byAddress.begin(), byAddress.end());
        // The insertion fails if the same block is on the free and the reserved list, or twice on
        // the reserved one.
        for (const auto& block : reserved) EXPECT_TRUE(all.insert(block).second);
        // The set runs by offset, so each block must start where the one before it ended, the
        // first at 0.
        unsigned next = 0;
        for (const auto& [offset, size] : all) {
            EXPECT_EQ(offset, next) << "gap or overlap in front of the block at " << offset;
            EXPECT_GE(size, BACKUP_MIN_BLOCK);
            next = offset + size;
        }
        // Catches bytes lost at the end of the pool, which the loop cannot see.
        EXPECT_EQ(next, poolSize);
    }
};

TEST_F(BackupPoolTest, SmallPoolIsRaisedToOneMinimalBlock) {
    ASSERT_EQ(AllocateBackupMemory(10), TRUE);
    EXPECT_EQ(FreeByAddress(), (Blocks{{0, 14}}));
    void* whole = BackupAlloc(8);  // 8 + 6 = 14: an exact fit
    ASSERT_NE(whole, nullptr);
    EXPECT_EQ(whole, static_cast<const unsigned char*>(GetBackupMemory()) + 6);
    EXPECT_EQ(BackupAlloc(8), nullptr);
    // Even a request for 0 bytes needs a block of 14, so it fails as well once nothing is free.
    EXPECT_EQ(BackupAlloc(0), nullptr);
    EXPECT_TRUE(FreeByAddress().empty());
    EXPECT_TRUE(FreeBySize().empty());
    EXPECT_EQ(Reserved(), (Blocks{{0, 14}}));
    EXPECT_EQ(GetFTEerror(), FTE_NO_ERROR);  // running out is told by the null alone
    EXPECT_EQ(TraceLength(), 0);
}

TEST_F(BackupPoolTest, AllocationSplitsOffTheFrontOrTakesTheBlockWhole) {
    const struct {
        unsigned pool;
        unsigned request;
        unsigned handedOut;  // 0: no block
        Blocks freeAfter;
    } cases[] = {
        {100, 10, 16, {{16, 84}}},
        {30, 10, 16, {{16, 14}}},  // the remainder of 14 still holds a free header
        {29, 10, 29, {}},          // a remainder of 13 does not
        {100, 0, 14, {{14, 86}}},  // every block holds at least a free header
        {100, 81, 100, {}},        // 87 needed, 13 left over
        {100, 94, 100, {}},        // exact fit
        {100, 95, 0, {{0, 100}}},  // one byte too many
        {100, 70000, 0, {{0, 100}}},
        {BACKUP_MAX_SIZE, BACKUP_MAX_SIZE - 6, BACKUP_MAX_SIZE, {}},
    };
    // A request takes its size plus 6, but at least 14; the rest is split off only if it is 14 or
    // more. With pool 30 and request 10 that is 16 and a rest of 14, with pool 29 a rest of 13,
    // which goes along with the block.
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << "pool " << c.pool << ", request " << c.request);
        ASSERT_EQ(AllocateBackupMemory(c.pool), TRUE);
        void* memory = BackupAlloc(c.request);
        if (c.handedOut == 0) {
            EXPECT_EQ(memory, nullptr);
            EXPECT_TRUE(Reserved().empty());
        } else {
            ASSERT_NE(memory, nullptr);
            // The handed-out part is the front of the only free block, so the offset is 0 whether
            // the block was split or not.
            EXPECT_EQ(BlockAt(memory), 0U);
            EXPECT_EQ(Reserved(), (Blocks{{0, c.handedOut}}));
        }
        EXPECT_EQ(FreeByAddress(), c.freeAfter);
        ExpectConsistent(c.pool);
        FreeBackupMemory();
    }
}

TEST_F(BackupPoolTest, AllocationTakesTheSmallestBlockThatFits) {
    ASSERT_EQ(AllocateBackupMemory(200), TRUE);
    void* a = BackupAlloc(20);  // [0, 26)
    void* b = BackupAlloc(10);  // [26, 42)
    void* c = BackupAlloc(40);  // [42, 88)
    void* d = BackupAlloc(10);  // [88, 104); [104, 200) stays free
    ASSERT_TRUE(a && b && c && d);
    // The blocks b and d stay reserved between the freed ones and the tail, so nothing merges and
    // three free blocks of different size remain.
    BackupFree(a);
    BackupFree(c);
    EXPECT_EQ(FreeBySize(), (Blocks{{0, 26}, {42, 46}, {104, 96}}));
    // 36 needed: the first block is too small, the second fits with 10 left,
    // too little to split off, so it is handed out whole.
    void* fitted = BackupAlloc(30);
    ASSERT_NE(fitted, nullptr);
    EXPECT_EQ(BlockAt(fitted), 42U);
    EXPECT_EQ(FreeByAddress(), (Blocks{{0, 26}, {104, 96}}));
    // 16 needed: the 26-byte block fits with 10 left and goes whole as well.
    void* small = BackupAlloc(10);
    ASSERT_NE(small, nullptr);
    EXPECT_EQ(BlockAt(small), 0U);
    EXPECT_EQ(FreeByAddress(), (Blocks{{104, 96}}));
    // 56 needed: only the last block fits, and it is split at its front.
    void* large = BackupAlloc(50);
    ASSERT_NE(large, nullptr);
    EXPECT_EQ(BlockAt(large), 104U);
    EXPECT_EQ(FreeByAddress(), (Blocks{{160, 40}}));
    // The reserved list has the newest block in front: large, small, fitted, then d and b from the
    // start of the test.
    EXPECT_EQ(Reserved(), (Blocks{{104, 56}, {0, 26}, {42, 46}, {88, 16}, {26, 16}}));
    ExpectConsistent(200);
}

TEST_F(BackupPoolTest, EqualSizesAreTakenNewestFreedFirst) {
    ASSERT_EQ(AllocateBackupMemory(100), TRUE);
    std::array<void*, 4> blocks{};
    for (void*& block : blocks) block = BackupAlloc(14);  // 20 bytes each
    BackupFree(blocks[0]);
    BackupFree(blocks[2]);
    // The tail at 80 also has 20 bytes. A freed block goes in front of those of its size, so the
    // order is 40, 0, 80, and the next request gets 40.
    EXPECT_EQ(FreeBySize(), (Blocks{{40, 20}, {0, 20}, {80, 20}}));
    EXPECT_EQ(FreeByAddress(), (Blocks{{0, 20}, {40, 20}, {80, 20}}));
    void* again = BackupAlloc(14);
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(BlockAt(again), 40U);
    ExpectConsistent(100);
}

TEST_F(BackupPoolTest, FreedNeighboursMergeInEveryOrder) {
    // Three 20-byte blocks and a free tail of 40; every order of giving the three
    // back ends with one block as large as the pool, and the pool is consistent
    // after each step.
    std::array<int, 3> order{0, 1, 2};
    // The order starts sorted, which std::next_permutation needs to pass through all six orders
    // before it returns false.
    do {
        SCOPED_TRACE(::testing::Message() << order[0] << order[1] << order[2]);
        ASSERT_EQ(AllocateBackupMemory(100), TRUE);
        std::array<unsigned char*, 3> blocks{};
        for (auto& block : blocks) {
            block = static_cast<unsigned char*>(BackupAlloc(14));
            ASSERT_NE(block, nullptr);
            // Fills all 14 usable bytes. A free header is larger than a reserved one and reaches
            // into them, so freeing must not depend on what the user left there.
            std::memset(block, 0xA5, 14);
        }
        // The orders reach different merges. With 0, 2, 1 the first stays alone, the third joins
        // the tail to [40, 100), and the second then closes the gap between both.
        for (int i : order) {
            BackupFree(blocks[static_cast<std::size_t>(i)]);
            ExpectConsistent(100);
        }
        EXPECT_EQ(FreeByAddress(), (Blocks{{0, 100}}));
        EXPECT_EQ(FreeBySize(), (Blocks{{0, 100}}));
        EXPECT_TRUE(Reserved().empty());
        EXPECT_EQ(GetFTEerror(), FTE_NO_ERROR);
        FreeBackupMemory();
    } while (std::next_permutation(order.begin(), order.end()));
}

TEST_F(BackupPoolTest, FreeJoinsThePreviousAndTheFollowingBlock) {
    ASSERT_EQ(AllocateBackupMemory(120), TRUE);
    std::array<void*, 5> blocks{};
    for (void*& block : blocks) block = BackupAlloc(14);  // [0,20) ... [80,100), tail 20
    BackupFree(blocks[1]);
    BackupFree(blocks[3]);
    EXPECT_EQ(FreeByAddress(), (Blocks{{20, 20}, {60, 20}, {100, 20}}));
    BackupFree(blocks[2]);  // touches both free neighbours
    EXPECT_EQ(FreeByAddress(), (Blocks{{20, 60}, {100, 20}}));
    // The merged block has grown from 20 to 60 bytes and so has to move behind the tail of 20 in
    // the size list.
    EXPECT_EQ(FreeBySize(), (Blocks{{100, 20}, {20, 60}}));
    // Joins [20, 80) in front and the tail [100, 120) behind.
    BackupFree(blocks[4]);
    EXPECT_EQ(FreeByAddress(), (Blocks{{20, 100}}));
    ExpectConsistent(120);
}

TEST_F(BackupPoolTest, ExactFitsEmptyTheFreeListsAndAFreeRefillsThem) {
    // 42 is three blocks of 14, so three requests of 8 bytes use up the pool with no rest.
    ASSERT_EQ(AllocateBackupMemory(42), TRUE);
    std::array<void*, 3> blocks{};
    for (void*& block : blocks) {
        block = BackupAlloc(8);
        ASSERT_NE(block, nullptr);
    }
    EXPECT_TRUE(FreeByAddress().empty());
    EXPECT_TRUE(FreeBySize().empty());
    // Its neighbours are both reserved and both free lists are empty, so the block becomes the
    // only entry of each.
    BackupFree(blocks[1]);
    EXPECT_EQ(FreeByAddress(), (Blocks{{14, 14}}));
    EXPECT_EQ(FreeBySize(), (Blocks{{14, 14}}));
    BackupFree(blocks[2]);
    BackupFree(blocks[0]);
    EXPECT_EQ(FreeByAddress(), (Blocks{{0, 42}}));
    ExpectConsistent(42);
}

TEST_F(BackupPoolTest, GivingBackWhatWasNotHandedOutSetsNotReserved) {
    ASSERT_EQ(AllocateBackupMemory(100), TRUE);
    auto* kept = static_cast<unsigned char*>(BackupAlloc(10));
    auto* given = static_cast<unsigned char*>(BackupAlloc(10));
    ASSERT_TRUE(kept && given);
    // The block [16, 32) merges with the tail, which leaves [16, 100) free; pool + 50 below
    // therefore lies inside a free block.
    BackupFree(given);
    int onTheStack = 0;
    // The cast is needed because GetBackupMemory gives a const pointer and BackupFree takes a
    // plain one.
    auto* pool = static_cast<unsigned char*>(const_cast<void*>(GetBackupMemory()));
    const struct {
        const char* what;
        void* pointer;
    } cases[] = {
        {"given back already", given},     {"inside a handed-out block", kept + 1},
        {"the pool start", pool},          {"inside a free block", pool + 50},
        {"outside the pool", &onTheStack}, {"null", nullptr},
    };
    // Taken before the refused calls, so that each of them can be shown to leave all three lists
    // as they were.
    const Blocks byAddress = FreeByAddress();
    const Blocks bySize = FreeBySize();
    const Blocks reserved = Reserved();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Cleared for each case, or the error left by the case before would satisfy the check.
        ClearFTEerror();
        BackupFree(c.pointer);
        EXPECT_EQ(GetFTEerror(), FTE_NOT_RESERVED);
        EXPECT_EQ(FreeByAddress(), byAddress);
        EXPECT_EQ(FreeBySize(), bySize);
        EXPECT_EQ(Reserved(), reserved);
    }
    // The refusals set the error code only and add nothing to the trace.
    EXPECT_EQ(TraceLength(), 0);
    ClearFTEerror();
    // A proper free still works after the refusals, and it merges the pool back into one block.
    BackupFree(kept);
    EXPECT_EQ(GetFTEerror(), FTE_NO_ERROR);
    EXPECT_EQ(FreeByAddress(), (Blocks{{0, 100}}));
}

TEST_F(BackupPoolTest, WithoutAPoolNothingIsHandedOutOrTakenBack) {
    EXPECT_EQ(GetBackupMemory(), nullptr);
    EXPECT_EQ(BackupAlloc(1), nullptr);
    int onTheStack = 0;
    EXPECT_EQ(InBackupMemoryRange(&onTheStack), FALSE);
    BackupFree(&onTheStack);
    EXPECT_EQ(GetFTEerror(), FTE_NOT_RESERVED);

    ASSERT_EQ(AllocateBackupMemory(100), TRUE);
    void* block = BackupAlloc(10);
    ASSERT_NE(block, nullptr);
    // The pool may be released while a block is still out; the reserved list is emptied with it
    // and the block's pointer must not be used again.
    FreeBackupMemory();
    EXPECT_EQ(GetBackupMemory(), nullptr);
    EXPECT_EQ(BackupAlloc(1), nullptr);
    EXPECT_TRUE(FreeByAddress().empty());
    EXPECT_TRUE(Reserved().empty());
}

TEST_F(BackupPoolTest, RangeCoversThePoolBytesOnly) {
    ASSERT_EQ(AllocateBackupMemory(100), TRUE);
    const auto start = reinterpret_cast<std::uintptr_t>(GetBackupMemory());
    const struct {
        std::intptr_t distance;
        int inRange;
    } cases[] = {{0, TRUE}, {6, TRUE}, {99, TRUE}, {100, FALSE}, {-1, FALSE}, {-99, FALSE}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.distance);
        // The address is computed as an integer, since pointer arithmetic that leaves the pool
        // would be undefined. A negative distance wraps in the unsigned cast, and the sum wraps
        // back to an address in front of the start.
        const auto* at =
            reinterpret_cast<const void*>(start + static_cast<std::uintptr_t>(c.distance));
        EXPECT_EQ(InBackupMemoryRange(at), c.inRange);
    }
}

TEST_F(BackupPoolTest, PoolCreationFailsWhenTooLargeOrWithoutMemory) {
    EXPECT_EQ(AllocateBackupMemory(BACKUP_MAX_SIZE + 1), FALSE);
    EXPECT_EQ(GetBackupMemory(), nullptr);
    // Makes the next allocation fail, so a size that is otherwise accepted finds no memory.
    SetAllocationFaultCountdown(1);
    EXPECT_EQ(AllocateBackupMemory(100), FALSE);
    EXPECT_EQ(GetBackupMemory(), nullptr);
    // Both failures are told by the return value alone, with no error code and no trace entry.
    EXPECT_EQ(GetFTEerror(), FTE_NO_ERROR);
    EXPECT_EQ(TraceLength(), 0);
}

TEST_F(BackupPoolTest, ANewPoolReplacesTheOldOneOnlyWhenItIsObtained) {
    ASSERT_EQ(AllocateBackupMemory(100), TRUE);
    auto* kept = static_cast<unsigned char*>(BackupAlloc(10));
    ASSERT_NE(kept, nullptr);
    std::memset(kept, 0x5A, 10);
    SetAllocationFaultCountdown(1);
    // The failed call must leave the old pool in place: its range, the contents of the handed-out
    // block and the free list are checked below.
    EXPECT_EQ(AllocateBackupMemory(200), FALSE);
    EXPECT_EQ(InBackupMemoryRange(kept), TRUE);
    EXPECT_EQ(kept[9], 0x5A);
    EXPECT_EQ(FreeByAddress(), (Blocks{{16, 84}}));

    // From here on kept points into the released pool and must not be read or freed.
    ASSERT_EQ(AllocateBackupMemory(200), TRUE);  // the old pool is given back
    EXPECT_EQ(FreeByAddress(), (Blocks{{0, 200}}));
    EXPECT_TRUE(Reserved().empty());
}

TEST_F(BackupPoolTest, MixedUseKeepsContentsAndLists) {
    // A fixed pseudo-random sequence of allocations and frees: after each step
    // the pool is consistent and every block still out holds its own pattern.
    constexpr unsigned kPool = 2000;
    ASSERT_EQ(AllocateBackupMemory(kPool), TRUE);
    struct Out {
        unsigned char* memory;
        unsigned size;
        unsigned char pattern;
    };
    std::vector<Out> out;
    // The fixed seed makes each run take the same steps, so the step number in a failure message
    // is enough to find it again.
    std::uint32_t seed = 12345;
    auto next = [&seed](std::uint32_t bound) {
        seed = seed * 1103515245U + 12345U;
        // Uses the upper bits, because the low bits of such a generator repeat after short
        // periods. The bound must not be 0.
        return (seed >> 16) % bound;
    };
    for (int step = 0; step < 300; step++) {
        // With nothing out the step must allocate, which also keeps next from being called with a
        // bound of 0 below. Otherwise about two steps in three allocate, so the pool tends to fill
        // up.
        if (out.empty() || next(3) != 0) {
            const unsigned size = next(120);
            auto* memory = static_cast<unsigned char*>(BackupAlloc(size));
            // Null is an expected answer when no free block is large enough; the step then changes
            // nothing. A size of 0 is valid too, and its pattern check passes trivially.
            if (memory) {
                // The pattern is the step modulo 256, so steps 0 and 256 would share one.
                const auto pattern = static_cast<unsigned char>(step);
                std::memset(memory, pattern, size);
                out.push_back({memory, size, pattern});
            }
        } else {
            const std::size_t i = next(static_cast<std::uint32_t>(out.size()));
            BackupFree(out[i].memory);
            out.erase(out.begin() + static_cast<long>(i));
        }
        ExpectConsistent(kPool);
        for (const Out& block : out)
            ASSERT_TRUE(std::all_of(block.memory, block.memory + block.size,
                                    [&](unsigned char c) { return c == block.pattern; }))
                << "step " << step;
    }
    // Neither the requests that found no room nor the proper frees may have set an error.
    EXPECT_EQ(GetFTEerror(), FTE_NO_ERROR);
    for (const Out& block : out) BackupFree(block.memory);
    // With everything given back, the merges must have restored a single block as large as the
    // pool.
    EXPECT_EQ(FreeByAddress(), (Blocks{{0, kPool}}));
}

}  // namespace
}  // namespace tidyfat
