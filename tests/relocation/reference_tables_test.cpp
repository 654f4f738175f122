#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "engine/fat/fat_access.h"
#include "engine/relocation/dir_references.h"
#include "engine/relocation/fat_references.h"
#include "engine/support/error_trace.h"
#include "engine/vfs/virtual_file.h"
#include "tests/relocation/relocation_fixture.h"
#include "tests/support/counting_route.h"

namespace tidyfat::testing {
namespace {

class ReferenceTableTest : public RelocationTest {
  protected:
    static int UsedSlots() {
        int used = 0;
        for (int i = 0; i < VIRTUAL_FILE_SLOTS; i++) used += GetVirtualFileSlot(i)->used ? 1 : 0;
        return used;
    }
    std::vector<CLUSTER> AllFatReferences() {
        std::vector<CLUSTER> entries;
        for (CLUSTER c = 0; c < Builder().LabelsInFat(); c++) entries.push_back(FatReference(c));
        return entries;
    }
    // A position in the same relative sector and slot of another cluster.
    DirectoryPosition Shifted(const DirectoryPosition& pos, CLUSTER from, CLUSTER to) const {
        return {
            pos.sector - Builder().FirstSectorOfCluster(from) + Builder().FirstSectorOfCluster(to),
            pos.offset};
    }
};

INSTANTIATE_TEST_SUITE_P(AllTypes, ReferenceTableTest, ::testing::Values(FAT12, FAT16, FAT32),
                         FatTypeName);

TEST_P(ReferenceTableTest, FatTableAndMapFollowTheChains) {
    (void)AddFile(0, "A.DAT", {5, 6, 9});
    (void)AddFile(0, "B.DAT", {20, 21});
    Open();
    EXPECT_EQ(FatReference(6), 5u);
    EXPECT_EQ(FatReference(9), 6u);
    EXPECT_EQ(FatReference(21), 20u);
    ASSERT_TRUE(CreateFatReferedMap(Handle()));
    for (const CLUSTER c : {6u, 9u, 21u}) EXPECT_EQ(MapBit(c), 1) << c;
    for (const CLUSTER c : {5u, 7u, 8u, 20u, 22u}) EXPECT_EQ(MapBit(c), 0) << c;
}

TEST_P(ReferenceTableTest, CrossLinkedLabelsLeaveTheHigherReferrer) {
    (void)AddFile(0, "A.DAT", {20, 30});
    (void)AddFile(0, "B.DAT", {25});
    Builder().SetLabel(25, 30);
    Open();
    EXPECT_EQ(FatReference(30), 25u);
}

TEST_P(ReferenceTableTest, WriteFatReferenceBeforeTheBuildRecordsNothing) {
    (void)AddFile(0, "A.DAT", {10, 11, 12});
    Open();
    // Cluster 11 moves to 40 by hand, announced before any table exists.
    EXPECT_TRUE(WriteFatReference(Handle(), 40, 12));
    EXPECT_EQ(UsedSlots(), 0);
    ASSERT_TRUE(WriteFatLabel(Handle(), 40, 12));
    EXPECT_TRUE(WriteFatReference(Handle(), 10, 40));
    ASSERT_TRUE(WriteFatLabel(Handle(), 10, 40));
    ASSERT_TRUE(WriteFatLabel(Handle(), 11, FREE_CLUSTER_LABEL));
    EXPECT_EQ(FatReference(40), 10u);
    EXPECT_EQ(FatReference(12), 40u);
}

TEST_P(ReferenceTableTest, OnlyLabelsThatNameAClusterAreRecorded) {
    (void)AddFile(0, "A.DAT", {10, 11, 12});
    Open();
    const std::vector<CLUSTER> before = AllFatReferences();
    EXPECT_TRUE(WriteFatReference(Handle(), 12, END_OF_CHAIN_LABEL));
    EXPECT_TRUE(WriteFatReference(Handle(), 11, FREE_CLUSTER_LABEL));
    EXPECT_TRUE(WriteFatReference(Handle(), 10, BAD_CLUSTER_LABEL));
    EXPECT_EQ(AllFatReferences(), before);
    EXPECT_TRUE(WriteFatReference(Handle(), 40, 12));
    EXPECT_EQ(FatReference(12), 40u);
}

TEST_P(ReferenceTableTest, DirectoryTableRecordsFirstClustersOfEntries) {
    const CLUSTER sub = AddDirectory(0, "SUB", {30});
    (void)AddFile(sub, "F.DAT", {40, 41});
    const CLUSTER inner = AddDirectory(sub, "INNER", {31});  // its ".." names SUB too
    (void)AddFile(inner, "G.DAT", {42});
    (void)AddFile(0, "R.DAT", {50});
    Layout().AddSlot(sub, DeletedSlot(ShortEntry{"GONE    DAT", ATTR_ARCHIVE, 60, 512}));
    Layout().AddSlot(0, ShortEntry{"LABEL      ", ATTR_VOLUME, 0});
    Open();

    EXPECT_EQ(DirReference(40), Pos(EntryPositionOf("/SUB/F.DAT")));
    EXPECT_EQ(DirReference(41), std::nullopt) << "a second cluster has no entry";
    EXPECT_EQ(DirReference(42), Pos(EntryPositionOf("/SUB/INNER/G.DAT")));
    // The root's entries are recorded, in the fixed root area on FAT12 and FAT16.
    EXPECT_EQ(DirReference(50), Pos(EntryPositionOf("/R.DAT")));
    // Neither "." of SUB nor ".." of INNER takes the place of SUB's own entry.
    EXPECT_EQ(DirReference(30), Pos(EntryPositionOf("/SUB")));
    EXPECT_EQ(DirReference(31), Pos(EntryPositionOf("/SUB/INNER")));
    EXPECT_EQ(DirReference(60), std::nullopt) << "a deleted entry is no reference";
}

TEST_P(ReferenceTableTest, IndicateDirEntryMovedHandsThePositionOn) {
    const CLUSTER sub = AddDirectory(0, "SUB", {30});
    (void)AddFile(sub, "F.DAT", {40, 41});
    Open();
    ASSERT_TRUE(DirReference(40).has_value());
    EXPECT_TRUE(IndicateDirEntryMoved(40, 70));
    EXPECT_EQ(DirReference(40), std::nullopt);
    EXPECT_EQ(DirReference(70), Pos(EntryPositionOf("/SUB/F.DAT")));
}

TEST_P(ReferenceTableTest, IndicateDirClusterMovedMovesThePositionsInTheCluster) {
    const unsigned perCluster = Builder().Geometry().sectorsPerCluster * 16u;
    const CLUSTER sub = AddDirectory(0, "SUB", {30, 31});
    (void)AddFile(sub, "A.DAT", {40});  // in cluster 30
    FillSlots(sub, perCluster);
    (void)AddFile(sub, "B.DAT", {41});  // first slot of cluster 31
    FillSlots(sub, 2 * perCluster - 1);
    (void)AddFile(sub, "C.DAT", {42});  // last slot of cluster 31, in its last sector
    Open();
    const DirectoryPosition a = EntryPositionOf("/SUB/A.DAT");
    const DirectoryPosition b = EntryPositionOf("/SUB/B.DAT");
    const DirectoryPosition c = EntryPositionOf("/SUB/C.DAT");
    ASSERT_EQ(DirReference(41), Pos(b));

    EXPECT_TRUE(IndicateDirClusterMoved(Handle(), 31, 80));
    EXPECT_EQ(DirReference(40), Pos(a));
    EXPECT_EQ(DirReference(41), Pos(Shifted(b, 31, 80)));
    EXPECT_EQ(DirReference(42), Pos(Shifted(c, 31, 80)));
    EXPECT_EQ(DirReference(30), Pos(EntryPositionOf("/SUB")));

    // Cluster 31 holds no entries any more, cluster 80 does.
    EXPECT_TRUE(IndicateDirClusterMoved(Handle(), 31, 81));
    EXPECT_EQ(DirReference(41), Pos(Shifted(b, 31, 80)));
    EXPECT_TRUE(IndicateDirClusterMoved(Handle(), 80, 82));
    EXPECT_EQ(DirReference(41), Pos(Shifted(b, 31, 82)));
    EXPECT_EQ(DirReference(42), Pos(Shifted(c, 31, 82)));

    // A file cluster holds no entries: nothing follows it.
    EXPECT_TRUE(IndicateDirClusterMoved(Handle(), 40, 83));
    EXPECT_EQ(DirReference(40), Pos(a));
}

TEST_P(ReferenceTableTest, OnlyTheFat32RootLiesInClusters) {
    (void)AddFile(0, "R.DAT", {50});
    Open();
    const DirectoryPosition r = EntryPositionOf("/R.DAT");
    ASSERT_EQ(DirReference(50), Pos(r));
    // Cluster 2 is the FAT32 root; on FAT12 and FAT16 it is a free cluster.
    EXPECT_TRUE(IndicateDirClusterMoved(Handle(), 2, 90));
    if (FatType() == FAT32) {
        EXPECT_EQ(DirReference(50), Pos(Shifted(r, 2, 90)));
    } else {
        EXPECT_EQ(DirReference(50), Pos(r));
    }
}

TEST_P(ReferenceTableTest, MapBitOperations) {
    (void)AddFile(0, "A.DAT", {5, 6, 9});
    Open();
    ASSERT_TRUE(CreateFatReferedMap(Handle()));
    EXPECT_TRUE(SwapFatMapReference(Handle(), 5, 6));  // 0 onto 1: both 0
    EXPECT_EQ(MapBit(5), 0);
    EXPECT_EQ(MapBit(6), 0);
    EXPECT_TRUE(SwapFatMapReference(Handle(), 9, 7));  // 1 onto 0: moves
    EXPECT_EQ(MapBit(9), 0);
    EXPECT_EQ(MapBit(7), 1);
    EXPECT_TRUE(SwapFatMapReference(Handle(), 7, 7));  // onto itself: stays
    EXPECT_EQ(MapBit(7), 1);
    EXPECT_TRUE(CreateFatMapReference(Handle(), 5));
    EXPECT_EQ(MapBit(5), 1);
    EXPECT_TRUE(BreakFatMapReference(Handle(), 5));
    EXPECT_EQ(MapBit(5), 0);
}

TEST_P(ReferenceTableTest, DestroyedTablesAreBuiltAfreshFromTheVolume) {
    const CLUSTER sub = AddDirectory(0, "SUB", {30});
    (void)AddFile(sub, "F.DAT", {40, 41});
    Open();
    BuildTables();
    EXPECT_EQ(UsedSlots(), 4);
    DestroyDirReferedTable();
    DestroyFatReferedMap();
    DestroyFatReferedTable();
    EXPECT_EQ(UsedSlots(), 0);
    EXPECT_EQ(GetFatReferedMap(), nullptr);

    // The volume changes between two runs: 41 now follows 43.
    ASSERT_TRUE(WriteFatLabel(Handle(), 40, 43));
    ASSERT_TRUE(WriteFatLabel(Handle(), 43, 41));
    EXPECT_EQ(FatReference(43), 40u);
    EXPECT_EQ(FatReference(41), 43u);
    ASSERT_TRUE(CreateFatReferedMap(Handle()));
    EXPECT_EQ(MapBit(43), 1);
    EXPECT_EQ(DirReference(40), Pos(EntryPositionOf("/SUB/F.DAT")));
}

// A build that fails at any transfer leaves nothing behind, and the next
// lookup builds the piece and answers right.
TEST_P(ReferenceTableTest, FailedBuildsLeaveNoPieceBehind) {
    const CLUSTER sub = AddDirectory(0, "SUB", {30});
    (void)AddFile(sub, "F.DAT", {40, 41});
    Open();
    struct Piece {
        const char* name;
        std::function<int()> build;
        std::function<void()> check;
    };
    const std::vector<Piece> pieces = {
        {"FAT reference table",
         [&] {
             CLUSTER r = 0;
             return FindClusterInFAT(Handle(), 41, &r);
         },
         [&] { EXPECT_EQ(FatReference(41), 40u); }},
        {"FatReferedMap", [&] { return CreateFatReferedMap(Handle()); },
         [&] {
             ASSERT_TRUE(CreateFatReferedMap(Handle()));
             EXPECT_EQ(MapBit(41), 1);
         }},
        {"directory reference table",
         [&] {
             DirectoryPosition p{};
             std::int16_t found = FALSE;
             return FindClusterInDirectories(Handle(), 40, &p, &found);
         },
         [&] { EXPECT_EQ(DirReference(40), Pos(EntryPositionOf("/SUB/F.DAT"))); }},
    };
    for (const Piece& piece : pieces) {
        for (const bool write : {false, true}) {
            SCOPED_TRACE(std::string(piece.name) + (write ? ", writes" : ", reads"));
            // The same start for every attempt: geometry read, FAT cache empty.
            ASSERT_TRUE(piece.build());
            const auto restart = [&] {
                ResetEngineState();
                InvalidateFatCache(Handle());
            };
            restart();
            unsigned long total = 0;
            {
                CountingRoute route(Handle());
                ASSERT_TRUE(piece.build());
                total = write ? route.Writes() : route.Reads();
            }
            ASSERT_GT(total, 0u);
            std::vector<unsigned long> ks;
            for (unsigned long k = 1; k <= total; k++)
                if (total <= 64 || k <= 2 || k == total / 2 || k + 1 >= total) ks.push_back(k);
            for (const unsigned long k : ks) {
                restart();
                {
                    CountingRoute route(Handle());
                    write ? route.FailWriteAt(k) : route.FailReadAt(k);
                    EXPECT_EQ(piece.build(), FALSE) << k;
                }
                int line = 0;
                const char* file = nullptr;
                EXPECT_TRUE(GetFirstFTEError(&line, &file)) << "no trace entry at " << k;
                EXPECT_EQ(UsedSlots(), 0) << k;
                EXPECT_EQ(GetFatReferedMap(), nullptr) << k;
                piece.check();  // builds it again
            }
        }
    }
}

}  // namespace
}  // namespace tidyfat::testing
