/*
 * Moves whole cluster chains with RelocateClusterChain on FAT12, FAT16 and FAT32 volumes and
 * checks what is left on disk and in the engine's reference tables. A test lays out its files
 * first and then calls Open(), because the move works through Handle() on the opened volume.
 */
#include "engine/relocation/relocate_chain.h"

#include <gtest/gtest.h>

#include <vector>

#include "engine/fat/fat_access.h"
#include "engine/relocation/relocate_cluster.h"
#include "engine/vfs/keep_free.h"
#include "engine/volume/boot_sector.h"
#include "tests/relocation/relocation_fixture.h"

namespace tidyfat::testing {
namespace {

class RelocateChainTest : public RelocationTest {};

INSTANTIATE_TEST_SUITE_P(AllTypes, RelocateChainTest, ::testing::Values(FAT12, FAT16, FAT32),
                         FatTypeName);

TEST_P(RelocateChainTest, FragmentedFileBecomesOneRun) {
    (void)AddFile(0, "A.DAT", {100, 101, 102, 300, 301, 500});
    (void)AddFile(0, "B.DAT", {400});
    Open();
    ASSERT_TRUE(RelocateClusterChain(Handle(), 100, 20));
    EXPECT_EQ(ChainOf("/A.DAT"), RelocationTest::Run(20, 6));
    EXPECT_EQ(FirstClusterAt(EntryPositionOf("/A.DAT")), 20u);
    // Clusters 21 to 25 are reached from the label of the cluster before them, so their map bit is
    // 1 and their reference is c - 1, such as 23 for cluster 24. The new first cluster 20 is
    // reached from the directory entry instead, so its bit is 0, like those of the freed clusters.
    for (CLUSTER c = 21; c <= 25; c++) {
        EXPECT_EQ(FatReference(c), c - 1) << c;
        EXPECT_EQ(MapBit(c), 1) << c;
    }
    for (const CLUSTER c : {20u, 101u, 102u, 300u, 301u, 500u}) EXPECT_EQ(MapBit(c), 0) << c;
    EXPECT_EQ(DirReference(20), Pos(EntryPositionOf("/A.DAT")));
    EXPECT_EQ(DirReference(100), std::nullopt);
    ExpectIntact();
}

// The first move builds the reference tables in the highest free clusters. A
// chain moved there before any table exists must not have its copied data
// overwritten by them.
TEST_P(RelocateChainTest, TablesBuiltByTheMoveLeaveTheCopiedDataAlone) {
    (void)AddFile(0, "A.DAT", RelocationTest::Run(100, 30));
    Open();
    // With N labels the run takes clusters N - 30 to N - 1, the very end of the FAT, where the
    // tables would otherwise go.
    const CLUSTER destination = GetLabelsInFat(Handle()) - 30;
    ASSERT_TRUE(EnsureClustersFree(Handle(), destination, 30));
    ASSERT_TRUE(RelocateClusterChain(Handle(), 100, destination));
    EXPECT_EQ(ChainOf("/A.DAT"), RelocationTest::Run(destination, 30));
    ExpectIntact();
}

TEST_P(RelocateChainTest, SingleClusterMovesLikeRelocateCluster) {
    (void)AddFile(0, "A.DAT", {100});
    Builder().SetLabel(100, Builder().EndOfChainVariant(0));
    Open();
    ASSERT_TRUE(RelocateClusterChain(Handle(), 100, 20));
    EXPECT_EQ(RawLabel(20), Builder().EndOfChainVariant(0));
    EXPECT_EQ(ChainOf("/A.DAT"), (std::vector<CLUSTER>{20}));
    ExpectIntact();
}

// A fragmented directory: its dot entries follow the first cluster, and the
// recorded positions of the entries in every cluster follow, so later moves of
// the files listed there rewrite the right entries.
TEST_P(RelocateChainTest, DirectoryChainTakesDotEntriesAndPositionsAlong) {
    const unsigned perCluster = Builder().Geometry().sectorsPerCluster * 16u;
    const std::vector<CLUSTER> clusters = {20, 40, 41};
    const CLUSTER d = AddDirectory(0, "D", clusters);
    const CLUSTER e = AddDirectory(d, "E", {30});
    std::vector<CLUSTER> firsts;
    for (unsigned i = 0; i < clusters.size(); i++) {
        // FillSlots() brings D up to the given slot count, so the next entry lands in slot 3 of
        // cluster i: with 16 slots to a cluster, F1 takes slot 19, in cluster 40.
        FillSlots(d, i * perCluster + 3);
        firsts.push_back(AddFile(d, "F" + std::to_string(i) + ".DAT", {200 + 2 * i, 201 + 2 * i}));
    }
    Open();
    ASSERT_TRUE(RelocateClusterChain(Handle(), 20, 60));
    EXPECT_EQ(ChainOf("/D"), RelocationTest::Run(60, 3));
    ExpectIntact();
    for (unsigned i = 0; i < firsts.size(); i++) {
        const DirectoryPosition was = EntryPositionOf("/D/F" + std::to_string(i) + ".DAT");
        // EntryPositionOf() still gives the place laid out before the move, so the distance from
        // the old cluster's start is added to the new start: F1 goes from cluster 40 to 61.
        const SECTOR moved = was.sector - Builder().FirstSectorOfCluster(clusters[i]) +
                             Builder().FirstSectorOfCluster(60 + i);
        EXPECT_EQ(DirReference(firsts[i]), std::make_pair(moved, static_cast<int>(was.offset)))
            << i;
        ASSERT_TRUE(RelocateCluster(Handle(), firsts[i], 100 + i));
    }
    ASSERT_TRUE(RelocateCluster(Handle(), e, 110));
    ExpectIntact();
}

}  // namespace
}  // namespace tidyfat::testing
