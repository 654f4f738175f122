#include "engine/vfs/keep_free.h"

#include <gtest/gtest.h>

#include <vector>

#include "engine/fat/fat_access.h"
#include "engine/support/error_trace.h"
#include "engine/vfs/virtual_file.h"
#include "engine/vfs/virtual_file_io.h"
#include "tests/support/counting_route.h"
#include "tests/vfs/vfs_fixture.h"

namespace tidyfat::testing {
namespace {

class KeepFreeTest : public VfsTest {
  protected:
    // A file of `clusters` clusters filled with a pattern straight on the disk
    // (its cache, untouched, still holds the zeros of block 0).
    VirtualDirectoryEntry* FilledFile(std::uint32_t clusters, unsigned seed) {
        VirtualDirectoryEntry* file = CreateVirtualFile(Handle());
        EXPECT_TRUE(PrepareVirtualFile(file, clusters * kClusterData));
        std::vector<char> data = Pattern(file->length, seed);
        EXPECT_TRUE(RealyWriteVirtualFile(file, 0, data.data(), file->length));
        return file;
    }
    // The whole file as the clusters hold it, read by the engine.
    static std::vector<char> Contents(VirtualDirectoryEntry* file) {
        std::vector<char> bytes(file->length);
        EXPECT_TRUE(RealyReadVirtualFile(file, 0, bytes.data(), file->length));
        return bytes;
    }
};

TEST_F(KeepFreeTest, MovesFirstAndMiddleClustersToTheHighestUsableOnes) {
    ImageBuilder builder = SmallVolume(FAT12, 4, 200, 100);
    builder.SetLabel(193, builder.EndOfChain());
    Open(builder);
    VirtualDirectoryEntry* a = FilledFile(5, 1);  // 197-201
    VirtualDirectoryEntry* b = FilledFile(2, 2);  // 195-196
    ASSERT_EQ(a->start, 197u);
    const std::vector<char> contentsA = Contents(a);
    const std::vector<char> contentsB = Contents(b);
    const std::vector<std::uint8_t> system = SystemArea();

    ASSERT_TRUE(EnsureClustersFree(Handle(), 197, 3));
    // 201 and 200 belong to a, 199-197 are in the range, 196-195 belong to b,
    // 193 is allocated: the replacements are 194, 192 and 191, in that order.
    EXPECT_EQ(a->start, 194u);
    EXPECT_EQ(ChainOf(a), (std::vector<CLUSTER>{194, 192, 191, 200, 201}));
    EXPECT_TRUE(a->isFragmented);
    EXPECT_EQ(a->lowestClusterInvolved, 191u);
    EXPECT_EQ(ChainOf(b), (std::vector<CLUSTER>{195, 196}));
    EXPECT_EQ(Contents(a), contentsA);
    EXPECT_EQ(Contents(b), contentsB);
    for (CLUSTER c = 197; c <= 199; c++) EXPECT_EQ(IsClusterUsed(Handle(), c), FALSE) << c;
    EXPECT_EQ(SystemArea(), system);
}

// A file's lowest cluster bound counts as held after its cluster moved away.
// When a later move of the same clearing lowers the bound, the old bound is
// free for use again: the next replacement takes it, though it lies above the
// replacement just taken.
TEST_F(KeepFreeTest, BoundLoweredWithinOneClearingIsUsedAgain) {
    ImageBuilder builder = SmallVolume(FAT12, 4, 200, 100);
    builder.SetLabel(201, builder.EndOfChain());
    Open(builder);
    VirtualDirectoryEntry* a = FilledFile(3, 5);  // 198-200
    ASSERT_EQ(ChainOf(a), (std::vector<CLUSTER>{198, 199, 200}));
    const std::vector<char> contents = Contents(a);
    // 201 is freed, as a move frees its source: 198 moves up into it and stays the bound.
    ASSERT_TRUE(WriteFatLabel(Handle(), 201, FREE_CLUSTER_LABEL));
    ASSERT_TRUE(EnsureClusterFree(Handle(), 198));
    ASSERT_EQ(ChainOf(a), (std::vector<CLUSTER>{201, 199, 200}));
    ASSERT_EQ(a->lowestClusterInvolved, 198u);
    EXPECT_EQ(IsClusterUsed(Handle(), 198), TRUE);

    // 199 goes below the bound to 197, which becomes the bound; 200 then takes 198.
    ASSERT_TRUE(EnsureClustersFree(Handle(), 199, 2));
    EXPECT_EQ(ChainOf(a), (std::vector<CLUSTER>{201, 197, 198}));
    EXPECT_EQ(a->lowestClusterInvolved, 197u);
    EXPECT_EQ(Contents(a), contents);
}

TEST_F(KeepFreeTest, RangeBelowEveryFileCostsNoTransfer) {
    OpenUsual();
    VirtualDirectoryEntry* file = FilledFile(5, 1);
    CountingRoute route(Handle());
    ASSERT_TRUE(EnsureClustersFree(Handle(), 100, 97));
    EXPECT_EQ(route.Reads(), 0u);
    EXPECT_EQ(route.Writes(), 0u);
    EXPECT_EQ(ChainOf(file), (std::vector<CLUSTER>{197, 198, 199, 200, 201}));
    EXPECT_FALSE(file->isFragmented);
}

// Whichever transfer of a move fails, the file still leads through its data.
TEST_F(KeepFreeTest, FailedMoveLeavesTheFileIntact) {
    OpenUsual();
    VirtualDirectoryEntry* file = FilledFile(5, 3);
    const std::vector<char> contents = Contents(file);
    const std::vector<CLUSTER> chain = ChainOf(file);
    auto moveFailingAt = [&](bool write, unsigned long k) {
        CountingRoute route(Handle());
        if (write) {
            route.FailWriteAt(k);
        } else {
            route.FailReadAt(k);
        }
        return EnsureClusterFree(Handle(), 199);
    };
    // The copy is the first write, the relink of cluster 198 the second.
    for (unsigned long k : {1UL, 2UL}) {
        EXPECT_EQ(moveFailingAt(true, k), FALSE) << k;
        EXPECT_EQ(ChainOf(file), chain);
        EXPECT_EQ(Contents(file), contents);
    }
    // Every read, until the move has no read left to fail and succeeds.
    unsigned long k = 1;
    for (; k < 100 && moveFailingAt(false, k) == FALSE; k++) {
        EXPECT_EQ(ChainOf(file), chain) << k;
        EXPECT_EQ(Contents(file), contents) << k;
    }
    EXPECT_GT(k, 2u);
    EXPECT_EQ(ChainOf(file), (std::vector<CLUSTER>{197, 198, 196, 200, 201}));
    EXPECT_EQ(Contents(file), contents);
}

// A table built while a move fills the cleared range (the engine builds its
// reference tables on first use, during the first moves) goes elsewhere, or the
// move's data would overwrite it and it the move's data.
TEST_F(KeepFreeTest, ClearedRangeIsKeptOutOfFilesPreparedUntilReleased) {
    OpenUsual();  // 100 ... 201 free
    ASSERT_TRUE(EnsureClustersFree(Handle(), 196, 6));
    VirtualDirectoryEntry* table = CreateVirtualFile(Handle());
    ASSERT_TRUE(PrepareVirtualFile(table, 2 * kClusterData));
    EXPECT_EQ(ChainOf(table), (std::vector<CLUSTER>{194, 195}));
    // Too little room outside the range claims nothing.
    DeleteVirtualFile(table);
    ASSERT_TRUE(EnsureClustersFree(Handle(), 101, 101));
    VirtualDirectoryEntry* big = CreateVirtualFile(Handle());
    EXPECT_FALSE(PrepareVirtualFile(big, 2 * kClusterData));
    DeleteVirtualFile(big);

    ReleaseClustersForMove();
    VirtualDirectoryEntry* later = CreateVirtualFile(Handle());
    ASSERT_TRUE(PrepareVirtualFile(later, 2 * kClusterData));
    EXPECT_EQ(ChainOf(later), (std::vector<CLUSTER>{200, 201}));
}

TEST_F(KeepFreeTest, FailsWhenNoUsableClusterIsLeft) {
    Open(SmallVolume(FAT12, 4, 200, 197));  // clusters 197 to 201 free
    VirtualDirectoryEntry* file = FilledFile(5, 4);
    const std::vector<char> contents = Contents(file);
    EXPECT_EQ(EnsureClusterFree(Handle(), 199), FALSE);
    EXPECT_EQ(ChainOf(file), (std::vector<CLUSTER>{197, 198, 199, 200, 201}));
    EXPECT_EQ(Contents(file), contents);
}

TEST_F(KeepFreeTest, SpaceUsedCountsClustersForTheLengths) {
    OpenUsual();
    std::uint32_t used = 99;
    ASSERT_TRUE(GetVirtualFileSpaceUsed(Handle(), &used));
    EXPECT_EQ(used, 0u);
    ASSERT_NE(CreateVirtualFile(Handle()), nullptr);  // length 0
    ASSERT_TRUE(PrepareVirtualFile(CreateVirtualFile(Handle()), 1));
    ASSERT_TRUE(PrepareVirtualFile(CreateVirtualFile(Handle()), kClusterData + 1));
    ASSERT_TRUE(GetVirtualFileSpaceUsed(Handle(), &used));
    EXPECT_EQ(used, 3u);
}

TEST_F(KeepFreeTest, RelocationBudgetIsComputedOnceAndKept) {
    OpenUsual();
    ASSERT_TRUE(PrepareVirtualFile(CreateVirtualFile(Handle()), 3 * kClusterData));
    std::uint32_t size = 0;
    ASSERT_TRUE(GetMaxRelocatableSize(Handle(), &size));
    EXPECT_EQ(size, 99u);  // 102 free clusters, 3 taken
    ASSERT_TRUE(PrepareVirtualFile(CreateVirtualFile(Handle()), 5 * kClusterData));
    size = 0;
    ASSERT_TRUE(GetMaxRelocatableSize(Handle(), &size));
    EXPECT_EQ(size, 99u);
}

TEST_F(KeepFreeTest, NoBudgetWhenVirtualFilesTakeEveryFreeCluster) {
    Open(SmallVolume(FAT12, 4, 200, 197));
    ASSERT_TRUE(PrepareVirtualFile(CreateVirtualFile(Handle()), 5 * kClusterData));
    std::uint32_t size = 12345;
    EXPECT_EQ(GetMaxRelocatableSize(Handle(), &size), FALSE);
    EXPECT_FALSE(Handle()->hasMaxRelocSize);
}

// A FAT that cannot be read is an error, not a volume without room: the
// methods end a run without room as done, but fail it on an error.
TEST_F(KeepFreeTest, UnreadableFatIsAnErrorNotNoRoom) {
    Open(SmallVolume(FAT16, 1, 5000, 100));  // a FAT of several blocks
    CountingRoute route(Handle());
    route.FailReadAt(1);
    std::uint32_t size = 12345;
    EXPECT_EQ(GetMaxRelocatableSize(Handle(), &size), FAIL);
    EXPECT_EQ(GetFTEerror(), FTE_READ_ERR);
    EXPECT_FALSE(Handle()->hasMaxRelocSize);
}

TEST_F(KeepFreeTest, FilesOfAnotherVolumeAreLeftAlone) {
    OpenUsual();
    VirtualDirectoryEntry* mine = FilledFile(5, 5);
    TestVolume other(SmallVolume(FAT12, 4, 200, 100));
    VirtualDirectoryEntry* theirs = CreateVirtualFile(other.Handle());
    ASSERT_TRUE(PrepareVirtualFile(theirs, 5 * kClusterData));
    EXPECT_EQ(theirs->start, 197u);  // the other volume's files do not push it down

    ASSERT_TRUE(EnsureClustersFree(other.Handle(), 197, 5));
    EXPECT_EQ(theirs->lowestClusterInvolved, 192u);
    EXPECT_EQ(ChainOf(mine), (std::vector<CLUSTER>{197, 198, 199, 200, 201}));
    EXPECT_EQ(IsClusterUsed(Handle(), 199), TRUE);
    EXPECT_EQ(IsClusterUsed(other.Handle(), 199), FALSE);
    std::uint32_t used = 0;
    ASSERT_TRUE(GetVirtualFileSpaceUsed(Handle(), &used));
    EXPECT_EQ(used, 5u);
    DeleteVirtualFile(theirs);
}

}  // namespace
}  // namespace tidyfat::testing
