#include "engine/vfs/vfs_cache.h"

#include <gtest/gtest.h>

#include <vector>

#include "engine/vfs/keep_free.h"
#include "engine/vfs/virtual_file.h"
#include "engine/vfs/virtual_file_io.h"
#include "tests/support/counting_route.h"
#include "tests/vfs/vfs_fixture.h"

namespace tidyfat::testing {
namespace {

using VfsCacheTest = VfsTest;

// A write across the end of a cache block lands in both blocks and reads back
// whole; neither block reaches the disk before it is written back.
TEST_F(VfsCacheTest, WriteAcrossTwoCacheBlocksReadsBackWhole) {
    OpenUsual();
    VirtualDirectoryEntry* file = CreateVirtualFile(Handle());
    ASSERT_TRUE(PrepareVirtualFile(file, 40 * kClusterData));
    const std::uint32_t blockEnd = VIRTUAL_CACHE_BLOCK_BYTES / 2048 * kClusterData;
    std::vector<char> data = Pattern(10);
    {
        CountingRoute route(Handle());
        ASSERT_TRUE(WriteVirtualFile(file, blockEnd - 3, data.data(), 10));
        std::vector<char> back(10);
        ASSERT_TRUE(ReadVirtualFile(file, blockEnd - 3, back.data(), 10));
        EXPECT_EQ(back, data);
        EXPECT_EQ(route.Writes(), 0u);
    }
    EXPECT_EQ(BytesOnDisk(file, blockEnd - 3, 10), std::vector<char>(10, 0));
    std::vector<char> back(10);
    ASSERT_TRUE(RealyReadVirtualFile(file, blockEnd - 3, back.data(), 10));  // writes both back
    EXPECT_EQ(back, data);
    EXPECT_EQ(BytesOnDisk(file, blockEnd - 3, 10), data);
}

// A volume of 5000 clusters of 2 sectors: a cache block holds 16 clusters, and
// 18 blocks' worth of free clusters lie above the allocated ones.
class CacheBlocksTest : public VfsTest {
  protected:
    static constexpr std::uint32_t kPerBlock = VIRTUAL_CACHE_BLOCK_BYTES / 1024;
    void SetUp() override {
        VfsTest::SetUp();
        Open(SmallVolume(FAT16, 2, 5000, 100));
        blockBytes_ = kPerBlock * ClusterData();
        file_ = CreateVirtualFile(Handle());
        ASSERT_TRUE(PrepareVirtualFile(file_, (VIRTUAL_CACHE_BLOCKS + 2) * blockBytes_));
    }
    // Fills block `block` of the file with its own pattern, through the cache.
    void FillBlock(std::uint32_t block) {
        std::vector<char> data = Pattern(blockBytes_, block + 1);
        ASSERT_TRUE(WriteVirtualFile(file_, block * blockBytes_, data.data(), blockBytes_));
    }
    std::vector<char> Block(std::uint32_t block, bool cached = true) {
        std::vector<char> bytes(blockBytes_);
        const int read =
            cached ? ReadVirtualFile(file_, block * blockBytes_, bytes.data(), blockBytes_)
                   : RealyReadVirtualFile(file_, block * blockBytes_, bytes.data(), blockBytes_);
        EXPECT_TRUE(read) << block;
        return bytes;
    }
    std::vector<char> OnDisk(std::uint32_t block) {
        return BytesOnDisk(file_, block * blockBytes_, blockBytes_);
    }
    std::uint32_t blockBytes_ = 0;
    VirtualDirectoryEntry* file_ = nullptr;
};

// Dirty blocks stay in the cache until the least recently used one must make
// room; it goes back whole, in cluster-aligned transfers, links and all.
TEST_F(CacheBlocksTest, WritesStayInTheCacheUntilTheirBlockIsGivenUp) {
    const std::vector<CLUSTER> chain = ChainOf(file_);
    {
        CountingRoute route(Handle());
        for (std::uint32_t b = 0; b < VIRTUAL_CACHE_BLOCKS; b++) FillBlock(b);
        for (std::uint32_t b = 0; b < VIRTUAL_CACHE_BLOCKS; b++)
            EXPECT_EQ(Block(b), Pattern(blockBytes_, b + 1)) << b;
        EXPECT_EQ(route.Writes(), 0u);
        EXPECT_EQ(route.Reads(), static_cast<unsigned long>(VIRTUAL_CACHE_BLOCKS));  // one a block
    }
    EXPECT_EQ(OnDisk(0), std::vector<char>(blockBytes_, 0));
    char byte = 0;
    ASSERT_TRUE(ReadVirtualFile(file_, 1, &byte, 1));  // block 0 used last
    const SECTOR dataStart = Builder().DataStart();
    {
        CountingRoute route(Handle());
        EXPECT_EQ(Block(VIRTUAL_CACHE_BLOCKS), std::vector<char>(blockBytes_, 0));
        ASSERT_GE(route.Writes(), 1u);
        for (const Transfer& t : route.Log()) {
            EXPECT_EQ((t.lsect - dataStart) % 2, 0u);
            EXPECT_EQ(t.nsects % 2, 0);
            EXPECT_LE(t.nsects, MAX_SECTORS_PER_TRANSFER);
        }
    }
    EXPECT_EQ(OnDisk(1), Pattern(blockBytes_, 2));  // the least recently used one
    EXPECT_EQ(OnDisk(0), std::vector<char>(blockBytes_, 0));
    EXPECT_EQ(ChainOf(file_), chain);
    for (std::uint32_t b = 0; b < VIRTUAL_CACHE_BLOCKS; b++)
        EXPECT_EQ(Block(b), Pattern(blockBytes_, b + 1)) << b;
}

TEST_F(CacheBlocksTest, FailedBlockSwitchesLoseNothing) {
    for (std::uint32_t b = 0; b < VIRTUAL_CACHE_BLOCKS; b++) FillBlock(b);
    {
        // Writing back the least recently used block fails: the access fails,
        // and the block stays held and dirty.
        CountingRoute route(Handle());
        route.FailWriteAt(1);
        char one = 1;
        EXPECT_EQ(WriteVirtualFile(file_, VIRTUAL_CACHE_BLOCKS * blockBytes_, &one, 1), FALSE);
        EXPECT_EQ(OnDisk(0), std::vector<char>(blockBytes_, 0));
    }
    FillBlock(VIRTUAL_CACHE_BLOCKS);
    {
        // Loading a block fails after the write-back made room for it.
        CountingRoute route(Handle());
        route.FailReadAt(1);
        char byte = 0;
        EXPECT_EQ(ReadVirtualFile(file_, (VIRTUAL_CACHE_BLOCKS + 1) * blockBytes_, &byte, 1),
                  FALSE);
    }
    for (std::uint32_t b = 0; b <= VIRTUAL_CACHE_BLOCKS; b++)
        EXPECT_EQ(Block(b), Pattern(blockBytes_, b + 1)) << b;
    EXPECT_EQ(Block(VIRTUAL_CACHE_BLOCKS + 1), std::vector<char>(blockBytes_, 0));
    for (std::uint32_t b = 0; b <= VIRTUAL_CACHE_BLOCKS; b++)
        EXPECT_EQ(Block(b, false), Pattern(blockBytes_, b + 1)) << b;
}

// The cache holds bytes by their place in the file: a cluster of a dirty block
// moved away in the meantime gets its bytes at the write-back, in the
// replacement, and the chain in the image leads through it.
TEST_F(VfsCacheTest, DirtyBytesOfAMovedClusterGoToItsReplacement) {
    OpenUsual();
    VirtualDirectoryEntry* file = CreateVirtualFile(Handle());
    ASSERT_TRUE(PrepareVirtualFile(file, 5 * kClusterData));  // 197-201
    std::vector<char> data = Pattern(5 * kClusterData);
    ASSERT_TRUE(WriteVirtualFile(file, 0, data.data(), 5 * kClusterData));
    ASSERT_TRUE(EnsureClustersFree(Handle(), 198, 2));
    EXPECT_EQ(ChainOf(file), (std::vector<CLUSTER>{197, 196, 195, 200, 201}));
    std::vector<char> back(5 * kClusterData);
    ASSERT_TRUE(RealyReadVirtualFile(file, 0, back.data(), 5 * kClusterData));
    EXPECT_EQ(back, data);
    EXPECT_EQ(BytesOnDisk(file, 0, 5 * kClusterData), data);
    EXPECT_EQ(ChainOf(file), (std::vector<CLUSTER>{197, 196, 195, 200, 201}));
}

}  // namespace
}  // namespace tidyfat::testing
