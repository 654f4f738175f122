#include "engine/vfs/vfs_held.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "engine/fat/fat_access.h"
#include "engine/support/memory_budget.h"
#include "engine/vfs/keep_free.h"
#include "engine/vfs/virtual_file.h"
#include "engine/vfs/virtual_file_io.h"
#include "engine/volume/boot_sector.h"
#include "tests/support/counting_route.h"
#include "tests/vfs/vfs_fixture.h"

namespace tidyfat::testing {
namespace {

class VfsHeldTest : public VfsTest {
  protected:
    void SetUp() override {
        VfsTest::SetUp();
        Keep(Keeping::kHeld);
    }
    // Reads a label, so that the FAT takes its share of the budget before the
    // tables do; what the tables hold is counted from there.
    void TakeFatShare() {
        CLUSTER label = 0;
        ASSERT_TRUE(GetNthCluster(Handle(), 2, &label));
        fatShare_ = GetMemoryBudgetInUse();
    }
    [[nodiscard]] std::uint64_t HeldByTables() const { return GetMemoryBudgetInUse() - fatShare_; }

  private:
    std::uint64_t fatShare_ = 0;
};

// A volume of each FAT type whose free clusters lie above the allocated ones,
// with one allocated cluster among them.
ImageBuilder VolumeOfType(int type) {
    ImageBuilder builder = type == FAT12   ? SmallVolume(FAT12, 4, 200, 100)
                           : type == FAT16 ? SmallVolume(FAT16, 2, 4200, 4100)
                                           : SmallVolume(FAT32, 1, 65600, 65500);
    builder.SetLabel(builder.LabelsInFat() - 4, builder.EndOfChain());
    return builder;
}

class HeldFileWritesNothing : public VfsHeldTest, public ::testing::WithParamInterface<int> {};

// Claiming, writing, growing, moving and deleting a held file write nothing to
// the volume and read nothing but the FAT: its clusters are claimed and left
// as they are.
TEST_P(HeldFileWritesNothing, OverItsWholeLife) {
    Open(VolumeOfType(GetParam()));
    TakeFatShare();
    const CLUSTER last = Builder().LabelsInFat() - 1;
    const std::uint32_t data = ClusterData();
    CountingRoute route(Handle());
    VirtualDirectoryEntry* a = CreateVirtualFile(Handle());
    ASSERT_TRUE(PrepareVirtualFile(a, 6 * data));
    VirtualDirectoryEntry* b = CreateVirtualFile(Handle());
    ASSERT_TRUE(PrepareVirtualFile(b, 100));
    EXPECT_TRUE(a->inMemory && b->inMemory);
    EXPECT_TRUE(a->isFragmented);  // around the allocated cluster
    std::vector<char> bytes = Pattern(6 * data);
    ASSERT_TRUE(WriteVirtualFile(a, 0, bytes.data(), 6 * data));
    ASSERT_TRUE(RealyWriteVirtualFile(b, 50, bytes.data(), 3 * data));  // grows b
    ASSERT_TRUE(EnsureClustersFree(Handle(), last - 2, 3));
    ASSERT_TRUE(EnsureClusterFree(Handle(), b->start));
    std::vector<char> back(6 * data);
    ASSERT_TRUE(ReadVirtualFile(a, 0, back.data(), 6 * data));
    EXPECT_EQ(back, bytes);
    ASSERT_TRUE(RealyReadVirtualFile(b, 50, back.data(), 3 * data));
    EXPECT_EQ(std::vector<char>(back.begin(), back.begin() + 3 * data),
              std::vector<char>(bytes.begin(), bytes.begin() + 3 * data));
    DeleteVirtualFile(a);
    DeleteVirtualFile(b);
    EXPECT_EQ(route.Writes(), 0u);
    for (const Transfer& t : route.Log()) EXPECT_LT(t.lsect, Builder().DataStart());
    EXPECT_EQ(HeldByTables(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Types, HeldFileWritesNothing, ::testing::Values(FAT12, FAT16, FAT32));

// One life of three virtual files: preparation, writes, growth, moves for a
// range cleared, growth beside a reserved range, deletion and a new file in
// the freed room. Each step leaves an observation of everything the engine
// decides by: where each file lies and which clusters count as held.
class SameClaims : public VfsTest, public ::testing::WithParamInterface<int> {
  protected:
    std::vector<std::string> Life(Keeping keeping) {
        ResetEngineState();
        Keep(keeping);
        Open(VolumeOfType(GetParam()));
        const std::uint32_t b = ClusterData();
        const CLUSTER last = Builder().LabelsInFat() - 1;
        std::vector<std::string> seen;
        files_.clear();
        auto step = [&](const char* what) { seen.push_back(what + Observe()); };

        VirtualDirectoryEntry* x = NewFile(7 * b + 3);
        VirtualDirectoryEntry* y = NewFile(2 * b);
        step("prepared");
        std::uint32_t seed = 12345;
        for (int i = 0; i < 300; i++) {
            seed = seed * 1103515245 + 12345;
            VirtualDirectoryEntry* file = i % 3 == 0 ? y : x;
            const std::uint32_t size = 1 + (seed >> 8) % 6;
            const std::uint32_t pos = (seed >> 12) % (file->length - size);
            std::vector<char> unit = Pattern(size, seed);
            EXPECT_TRUE(WriteVirtualFile(file, pos, unit.data(), size));
        }
        step("written");
        EXPECT_TRUE(EnsureClustersFree(Handle(), last - 5, 4));
        step("moved");
        std::vector<char> tail = Pattern(20, 7);
        EXPECT_TRUE(WriteVirtualFile(y, 3 * b + 10, tail.data(), 20));
        step("grown");
        EXPECT_TRUE(EnsureClustersFree(Handle(), x->lowestClusterInvolved - 6, 3));
        EXPECT_TRUE(WriteVirtualFile(x, x->length + b, tail.data(), 20));
        ReleaseClustersForMove();
        step("grown beside a move");
        VirtualDirectoryEntry* z = NewFile(5 * b);
        EXPECT_TRUE(EnsureClustersFree(Handle(), z->start + 2, 9));
        step("moved again");
        DeleteVirtualFile(y);
        files_.erase(files_.begin() + 1);
        NewFile(b);
        step("replaced");
        return seen;
    }

    VirtualDirectoryEntry* NewFile(std::uint32_t length) {
        VirtualDirectoryEntry* file = CreateVirtualFile(Handle());
        EXPECT_TRUE(PrepareVirtualFile(file, length));
        files_.push_back(file);
        return file;
    }

    // The files' places, chains, contents, and the held mark of every cluster.
    std::string Observe() {
        std::string seen;
        std::vector<bool> held(Builder().LabelsInFat());
        for (VirtualDirectoryEntry* file : files_) {
            seen += " | " + std::to_string(file->start) + " " +
                    std::to_string(file->lowestClusterInvolved) + " " +
                    std::to_string(file->isFragmented) + " " + std::to_string(file->length) + ":";
            const std::vector<CLUSTER> chain = HeldChainOf(file);
            for (CLUSTER c : chain) {
                seen += " " + std::to_string(c);
                held[c] = true;
            }
            held[file->lowestClusterInvolved] = true;
            // A spilled file's links in the image say the same.
            if (!file->inMemory) {
                EXPECT_EQ(ChainOf(file), chain);
            }
            std::vector<char> bytes(file->length);
            EXPECT_TRUE(ReadVirtualFile(file, 0, bytes.data(), file->length));
            seen += " #" + std::to_string(std::hash<std::string>{}({bytes.begin(), bytes.end()}));
        }
        for (CLUSTER c = 2; c < Builder().LabelsInFat(); c++) {
            const int used = IsClusterUsed(Handle(), c);
            EXPECT_EQ(used, held[c] ? TRUE : FALSE) << c;
            if (used) seen += " u" + std::to_string(c);
        }
        return seen;
    }

    std::vector<VirtualDirectoryEntry*> files_;
};

// Held or spilled, the files claim the same clusters at the same moments and
// hold the same bytes, so nothing the engine decides depends on where the
// bytes are.
TEST_P(SameClaims, HeldAsSpilled) {
    const std::vector<std::string> spilled = Life(Keeping::kSpilled);
    const std::vector<std::string> held = Life(Keeping::kHeld);
    ASSERT_EQ(held.size(), spilled.size());
    for (std::size_t i = 0; i < spilled.size(); i++) EXPECT_EQ(held[i], spilled[i]);
}

INSTANTIATE_TEST_SUITE_P(Types, SameClaims, ::testing::Values(FAT12, FAT16, FAT32));

TEST_F(VfsHeldTest, FilesBeyondTheBudgetSpillAndTheRestAreHeld) {
    OpenUsual();
    TakeFatShare();
    SetMemoryBudget(10 * kClusterData);
    VirtualDirectoryEntry* big = CreateVirtualFile(Handle());
    ASSERT_TRUE(PrepareVirtualFile(big, 20 * kClusterData));
    VirtualDirectoryEntry* small = CreateVirtualFile(Handle());
    ASSERT_TRUE(PrepareVirtualFile(small, 3 * kClusterData - 5));
    EXPECT_FALSE(big->inMemory);
    EXPECT_TRUE(small->inMemory);
    EXPECT_EQ(HeldByTables(), 3u * kClusterData);  // the room of its clusters
    EXPECT_EQ(ChainOf(big).size(), 20u);           // zeroed and linked in the image
    EXPECT_EQ(BytesOnDisk(big, 0, 20 * kClusterData), std::vector<char>(20 * kClusterData, 0));
    DeleteVirtualFile(small);
    EXPECT_EQ(HeldByTables(), 0u);
    DeleteVirtualFile(big);
    EXPECT_EQ(HeldByTables(), 0u);
}

// A budget lowered while files are held leaves them held; the first growth
// that no longer fits spills the file whole into its clusters, in the format
// a spilled file keeps, and it goes on from there.
TEST_F(VfsHeldTest, ALoweredBudgetSpillsAFileWhenItGrows) {
    OpenUsual();
    TakeFatShare();
    VirtualDirectoryEntry* file = CreateVirtualFile(Handle());
    ASSERT_TRUE(PrepareVirtualFile(file, 4 * kClusterData));
    ASSERT_TRUE(EnsureClusterFree(Handle(), 199));  // 199 moves to 197
    std::vector<char> data = Pattern(5 * kClusterData);
    ASSERT_TRUE(WriteVirtualFile(file, 0, data.data(), 4 * kClusterData));
    SetMemoryBudget(0);
    std::vector<char> back(5 * kClusterData);
    ASSERT_TRUE(ReadVirtualFile(file, 0, back.data(), 4 * kClusterData));
    EXPECT_TRUE(file->inMemory);
    ASSERT_TRUE(WriteVirtualFile(file, 4 * kClusterData, data.data() + 4 * kClusterData,
                                 kClusterData));  // grows by one cluster
    EXPECT_FALSE(file->inMemory);
    EXPECT_EQ(HeldByTables(), 0u);
    EXPECT_EQ(ChainOf(file), HeldChainOf(file));
    // 199 is still kept out for the move that cleared it.
    EXPECT_EQ(ChainOf(file), (std::vector<CLUSTER>{198, 197, 200, 201, 196}));
    ASSERT_TRUE(ReadVirtualFile(file, 0, back.data(), 5 * kClusterData));
    EXPECT_EQ(back, data);
    ASSERT_TRUE(RealyReadVirtualFile(file, 0, back.data(), 5 * kClusterData));
    EXPECT_EQ(back, data);
    EXPECT_EQ(BytesOnDisk(file, 0, 5 * kClusterData), data);
    // A budget raised again leaves the spilled file where it is.
    SetMemoryBudget(DEFAULT_MEMORY_BUDGET);
    ASSERT_TRUE(WriteVirtualFile(file, 5 * kClusterData, data.data(), 10));
    EXPECT_FALSE(file->inMemory);
    ASSERT_TRUE(RealyReadVirtualFile(file, 5 * kClusterData, back.data(), 10));
    EXPECT_EQ(std::vector<char>(back.begin(), back.begin() + 10),
              std::vector<char>(data.begin(), data.begin() + 10));
}

// A spill that cannot write fails the growth and keeps the file held and
// whole; the next attempt spills it.
TEST_F(VfsHeldTest, AFailedSpillKeepsTheFileHeld) {
    OpenUsual();
    VirtualDirectoryEntry* file = CreateVirtualFile(Handle());
    ASSERT_TRUE(PrepareVirtualFile(file, 40 * kClusterData));
    std::vector<char> data = Pattern(40 * kClusterData);
    ASSERT_TRUE(WriteVirtualFile(file, 0, data.data(), 40 * kClusterData));
    SetMemoryBudget(0);
    char one = 'g';
    for (unsigned long k : {1UL, 3UL}) {
        CountingRoute route(Handle());
        route.FailWriteAt(k);
        EXPECT_EQ(WriteVirtualFile(file, 40 * kClusterData, &one, 1), FALSE) << k;
        EXPECT_TRUE(file->inMemory);
        EXPECT_EQ(file->length, 40 * kClusterData);
        EXPECT_EQ(HeldChainOf(file).size(), 40u);
    }
    std::vector<char> back(40 * kClusterData);
    ASSERT_TRUE(ReadVirtualFile(file, 0, back.data(), 40 * kClusterData));
    EXPECT_EQ(back, data);
    ASSERT_TRUE(WriteVirtualFile(file, 40 * kClusterData, &one, 1));
    EXPECT_FALSE(file->inMemory);
    EXPECT_EQ(BytesOnDisk(file, 0, 40 * kClusterData), data);
    one = 0;
    ASSERT_TRUE(RealyReadVirtualFile(file, 40 * kClusterData, &one, 1));  // written back
    EXPECT_EQ(one, 'g');
    EXPECT_EQ(BytesOnDisk(file, 40 * kClusterData, 1), std::vector<char>{'g'});
}

// Bytes past the end read as zeros from a held file as from a spilled one.
TEST_F(VfsHeldTest, BytesPastTheEndReadAsZeros) {
    OpenUsual();
    VirtualDirectoryEntry* file = CreateVirtualFile(Handle());
    ASSERT_TRUE(PrepareVirtualFile(file, 100));
    std::vector<char> data = Pattern(100);
    ASSERT_TRUE(WriteVirtualFile(file, 0, data.data(), 100));
    std::vector<char> back(20, 'x');
    ASSERT_TRUE(ReadVirtualFile(file, 90, back.data(), 20));
    EXPECT_EQ(std::vector<char>(back.begin(), back.begin() + 10),
              std::vector<char>(data.begin() + 90, data.end()));
    EXPECT_EQ(std::vector<char>(back.begin() + 10, back.end()), std::vector<char>(10, 0));
    ASSERT_TRUE(ReadVirtualFile(file, 50000, back.data(), 20));
    EXPECT_EQ(back, std::vector<char>(20, 0));
    EXPECT_EQ(RealyReadVirtualFile(file, 90, back.data(), 20), FALSE);
    EXPECT_EQ(file->length, 100u);
}

}  // namespace
}  // namespace tidyfat::testing
