/*
 * Moves single clusters with RelocateCluster and checks that whatever named the old cluster names
 * the new one: a label, a directory entry or dot entries. The engine also keeps tables of who
 * refers to a cluster, and later moves rely on them, so several tests move a second cluster to
 * show that the tables followed the first move. The remaining tests make moves fail or be refused
 * and check that the volume still holds together.
 */
#include "engine/relocation/relocate_cluster.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "engine/fat/fat_access.h"
#include "engine/support/error_trace.h"
#include "engine/support/le_bytes.h"
#include "engine/vfs/virtual_file.h"
#include "tests/relocation/relocation_fixture.h"
#include "tests/support/counting_route.h"

namespace tidyfat::testing {
namespace {

class RelocateClusterTest : public RelocationTest {
  protected:
    // Valid only for a position inside cluster from: its distance from that cluster's first sector
    // is kept. An entry in the second sector of cluster 20 maps to the second sector of cluster
    // 70.
    DirectoryPosition Shifted(const DirectoryPosition& pos, CLUSTER from, CLUSTER to) const {
        return {
            pos.sector - Builder().FirstSectorOfCluster(from) + Builder().FirstSectorOfCluster(to),
            pos.offset};
    }
    // The newest trace entry names this source file.
    static void ExpectTracedIn(const char* file) {
        int line = 0;
        const char* traced = nullptr;
        // Callers run UntrackFTEErrors() before the move, so an entry found here comes from that
        // move. A failing ASSERT leaves only this helper, and the calling test goes on.
        ASSERT_TRUE(GetFirstFTEError(&line, &traced));
        EXPECT_STREQ(traced, file);
    }
};

INSTANTIATE_TEST_SUITE_P(AllTypes, RelocateClusterTest, ::testing::Values(FAT12, FAT16, FAT32),
                         FatTypeName);

TEST_P(RelocateClusterTest, MiddleClusterIsLinkedBetweenItsNeighbours) {
    (void)AddFile(0, "A.DAT", {10, 11, 12});
    Open();
    ASSERT_TRUE(RelocateCluster(Handle(), 11, 40));
    EXPECT_EQ(Label(10), 40u);
    EXPECT_EQ(Label(40), 12u);
    EXPECT_EQ(Label(11), FREE_CLUSTER_LABEL);
    EXPECT_EQ(FatReference(40), 10u);
    EXPECT_EQ(FatReference(12), 40u);
    EXPECT_EQ(MapBit(40), 1);
    EXPECT_EQ(MapBit(11), 0);
    EXPECT_EQ(MapBit(12), 1);
    ExpectIntact();
}

// The destination receives the very value the source had on disk, and every
// label keeps the reserved top bits of its own FAT32 entry.
TEST_P(RelocateClusterTest, LastClusterKeepsItsExactEndOfChainValue) {
    for (const unsigned variant : {0u, 3u, 7u}) {
        SCOPED_TRACE(variant);
        NewVolume();
        (void)AddFile(0, "A.DAT", {10, 11, 12});
        const std::uint32_t top = FatType() == FAT32 ? 0xA0000000u : 0;
        Builder().SetLabel(12, top | Builder().EndOfChainVariant(variant));
        Builder().SetLabel(11, (FatType() == FAT32 ? 0x30000000u : 0) | 12);
        // A FAT32 label uses only its low 28 bits, so 0x50000000 still means free and the move has
        // to accept this destination.
        if (FatType() == FAT32) Builder().SetLabel(40, 0x50000000u);  // free, top bits set
        Open();
        ASSERT_TRUE(RelocateCluster(Handle(), 12, 40));
        // The source's top digit 0xA stays behind: cluster 40 keeps its own 5 and takes over only
        // the low 28 bits. Label 11 likewise goes from 0x3000000C to 0x30000028, its 3 kept and
        // its link changed from 12 to 40.
        const std::uint32_t destTop = FatType() == FAT32 ? 0x50000000u : 0;
        EXPECT_EQ(RawLabel(40), destTop | Builder().EndOfChainVariant(variant));
        EXPECT_EQ(RawLabel(11), (FatType() == FAT32 ? 0x30000000u : 0) | 40);
        EXPECT_EQ(Label(12), FREE_CLUSTER_LABEL);
        ExpectIntact();
    }
}

TEST_P(RelocateClusterTest, FirstClusterOfAFileMovesItsEntry) {
    const CLUSTER sub = AddDirectory(0, "SUB", {30});
    (void)AddFile(sub, "F.DAT", {40, 41, 42});
    (void)AddFile(0, "R.DAT", {50});
    Open();
    ASSERT_TRUE(RelocateCluster(Handle(), 40, 60));
    EXPECT_EQ(FirstClusterAt(EntryPositionOf("/SUB/F.DAT")), 60u);
    EXPECT_EQ(Label(60), 41u);
    EXPECT_EQ(Label(40), FREE_CLUSTER_LABEL);
    EXPECT_EQ(DirReference(60), Pos(EntryPositionOf("/SUB/F.DAT")));
    EXPECT_EQ(DirReference(40), std::nullopt);
    // A directory entry, not another cluster's label, leads to cluster 60, so its map bit is 0
    // although the cluster is in use.
    EXPECT_EQ(MapBit(60), 0);

    // A file in the root directory (the fixed root area on FAT12 and FAT16).
    ASSERT_TRUE(RelocateCluster(Handle(), 50, 61));
    EXPECT_EQ(FirstClusterAt(EntryPositionOf("/R.DAT")), 61u);
    EXPECT_EQ(DirReference(61), Pos(EntryPositionOf("/R.DAT")));
    ExpectIntact();
}

TEST_P(RelocateClusterTest, FirstClusterOfADirectoryTakesItsDotEntriesAlong) {
    const CLUSTER d = AddDirectory(0, "D", {20, 21});
    (void)AddFile(d, "A.DAT", {40});
    const CLUSTER e1 = AddDirectory(d, "E1", {22});
    (void)AddFile(e1, "B.DAT", {41});
    (void)AddDirectory(e1, "G", {24});  // its ".." names E1 and stays so
    Layout().AddSlot(d, LongNameSlot(1, true, "second dir", 0x5A));
    // The deleted entry still carries the directory attribute and first cluster 25, which is no
    // directory here. The search for subdirectories has to pass over it and the long name slot,
    // and still reach E2 behind them.
    Layout().AddSlot(d, DeletedSlot(ShortEntry{"OLD        ", ATTR_DIRECTORY, 25}));
    (void)AddDirectory(d, "E2", {23});
    Open();
    const DirectoryPosition a = EntryPositionOf("/D/A.DAT");
    const DirectoryPosition e1Entry = EntryPositionOf("/D/E1");

    ASSERT_TRUE(RelocateCluster(Handle(), 20, 70));
    EXPECT_EQ(FirstClusterAt(EntryPositionOf("/D")), 70u);
    // Slots 0 and 1 are the dot entries. Those of D moved with its data, so they are looked up in
    // cluster 70; E1 and G stayed in place, so theirs are read where they were laid out. D's own
    // ".." stays 0 because its parent is the root.
    EXPECT_EQ(FirstClusterAt(Shifted(Layout().Position(d, 0), 20, 70)), 70u) << "\".\"";
    EXPECT_EQ(FirstClusterAt(Shifted(Layout().Position(d, 1), 20, 70)), 0u) << "own \"..\"";
    EXPECT_EQ(FirstClusterAt(Layout().Position(e1, 1)), 70u) << "\"..\" of E1";
    EXPECT_EQ(FirstClusterAt(Layout().Position(24, 1)), e1) << "\"..\" of G";
    EXPECT_EQ(FirstClusterAt(Shifted(a, 20, 70)), 40u);
    EXPECT_EQ(Label(70), 21u);
    ExpectIntact();

    // The entries of D are recorded where they lie now: later moves rewrite them there.
    EXPECT_EQ(DirReference(40), Pos(Shifted(a, 20, 70)));
    ASSERT_TRUE(RelocateCluster(Handle(), 40, 71));
    EXPECT_EQ(FirstClusterAt(Shifted(a, 20, 70)), 71u);
    ASSERT_TRUE(RelocateCluster(Handle(), e1, 72));
    EXPECT_EQ(FirstClusterAt(Shifted(e1Entry, 20, 70)), 72u);
    EXPECT_EQ(FirstClusterAt(Layout().Position(24, 1)), 72u) << "\"..\" of G";
    ExpectIntact();
}

TEST_P(RelocateClusterTest, LaterDirectoryClusterChangesNoDotEntry) {
    const unsigned perCluster = Builder().Geometry().sectorsPerCluster * 16u;
    const CLUSTER d = AddDirectory(0, "D", {20, 21});
    const CLUSTER e = AddDirectory(d, "E", {22});
    FillSlots(d, perCluster);
    (void)AddFile(d, "B.DAT", {40, 41});  // first slot of cluster 21
    Open();
    BuildTables();  // so that the directory table has to follow the move
    const DirectoryPosition b = EntryPositionOf("/D/B.DAT");
    // Cluster 20 holds D's dot entries and the entry of E. None of them names cluster 21, so its
    // bytes must not change at all.
    const std::vector<std::uint8_t> firstCluster = ClusterBytes(20);

    ASSERT_TRUE(RelocateCluster(Handle(), 21, 70));
    EXPECT_EQ(Label(20), 70u);
    EXPECT_EQ(ClusterBytes(20), firstCluster);
    EXPECT_EQ(FirstClusterAt(Layout().Position(e, 1)), d) << "\"..\" of E";
    EXPECT_EQ(DirReference(40), Pos(Shifted(b, 21, 70)));
    ExpectIntact();

    ASSERT_TRUE(RelocateCluster(Handle(), 40, 71));
    EXPECT_EQ(FirstClusterAt(Shifted(b, 21, 70)), 71u);
    // Cluster 21 is free now but still holds the old copy of the entry, which reads 40. If the
    // recorded position had not followed the move to cluster 70, the new first cluster 71 would
    // have been written here.
    EXPECT_EQ(FirstClusterAt(b), 40u) << "the freed cluster was written";
    ExpectIntact();
}

// A write that fails while the dot entries are rewritten or while the data is
// copied: every dot entry names the directory's first cluster again.
TEST_P(RelocateClusterTest, FailureBeforeTheSwitchTurnsTheDotEntriesBack) {
    const CLUSTER d = AddDirectory(0, "D", {20, 21});
    const CLUSTER e1 = AddDirectory(d, "E1", {22});
    const CLUSTER e2 = AddDirectory(d, "E2", {23});
    Open();
    // Building the tables beforehand keeps their writes out of the count, so that write k is the
    // k-th write of the move itself.
    BuildTables();
    const SECTOR copyTarget = Builder().FirstSectorOfCluster(70);
    // Writes 1 to 3 rewrite "." of D and ".." of E1 and E2; write 4 is the copy.
    for (unsigned long k = 1; k <= 4; k++) {
        SCOPED_TRACE(k);
        {
            CountingRoute route(Handle());
            route.FailWriteAt(k);
            EXPECT_EQ(RelocateCluster(Handle(), 20, 70), FALSE);
            std::vector<SECTOR> writes;
            for (const Transfer& t : route.Log())
                if (t.write) writes.push_back(t.lsect);
            // The failed write is logged too, and the writes that turn the dot entries back follow
            // it, so there may be more than k. Entry k - 1 is the failed one, and only for k = 4
            // may it hit the copy target.
            ASSERT_GE(writes.size(), k);
            EXPECT_EQ(writes[k - 1] == copyTarget, k == 4) << writes[k - 1];
        }
        // The volume is not renewed between passes, so the next k starts from what this failed
        // move left behind and needs D back at cluster 20.
        EXPECT_EQ(FirstClusterAt(EntryPositionOf("/D")), d);
        EXPECT_EQ(FirstClusterAt(Layout().Position(d, 0)), d) << "\".\" of D";
        EXPECT_EQ(FirstClusterAt(Layout().Position(e1, 1)), d) << "\"..\" of E1";
        EXPECT_EQ(FirstClusterAt(Layout().Position(e2, 1)), d) << "\"..\" of E2";
        ExpectFilesWhole(true);
    }
}

// Cases of clusters that cannot move: nothing is written, the failure is traced.
TEST_P(RelocateClusterTest, ClusterWithoutReferrerIsRefused) {
    struct Case {
        const char* name;
        CLUSTER source;
        bool fat32Only;
    };
    // Nothing leads to cluster 80: it heads a chain that no directory entry or label names. The
    // FAT32 root is named only in the boot sector, so it has no entry or label to switch either;
    // FAT12 and FAT16 have no root cluster to try.
    for (const Case& c : {Case{"lost cluster", 80, false}, Case{"FAT32 root", 2, true}}) {
        if (c.fat32Only && FatType() != FAT32) continue;
        SCOPED_TRACE(c.name);
        NewVolume();
        (void)AddFile(0, "R.DAT", {50});
        Builder().SetChain({80, 81});
        Open();
        const std::vector<std::uint8_t> before = FileSystemBytes();
        UntrackFTEErrors();
        EXPECT_EQ(RelocateCluster(Handle(), c.source, 40), FALSE);
        ExpectTracedIn("relocate_cluster.cpp");
        EXPECT_TRUE(FileSystemBytes() == before) << "the volume changed";
    }
}

TEST_P(RelocateClusterTest, DestinationNotFreeIsRefused) {
    (void)AddFile(0, "A.DAT", {10, 11});
    (void)AddFile(0, "B.DAT", {40});
    Builder().MarkBad(41);
    Open();
    // Cluster 40 belongs to another file, 41 is marked bad and 11 is the source's own successor.
    for (const CLUSTER destination : {40u, 41u, 11u}) {
        SCOPED_TRACE(destination);
        const std::vector<std::uint8_t> before = FileSystemBytes();
        UntrackFTEErrors();
        EXPECT_EQ(RelocateCluster(Handle(), 10, destination), FALSE);
        ExpectTracedIn("relocate_cluster.cpp");
        EXPECT_TRUE(FileSystemBytes() == before) << "the volume changed";
    }
    ExpectIntact();
}

// Without a free virtual-file slot the tables cannot be built: the move is
// refused before anything is written, and goes through once there is room.
TEST_P(RelocateClusterTest, NoRoomForTheTablesRefusesTheMove) {
    const CLUSTER sub = AddDirectory(0, "SUB", {30});
    (void)AddFile(sub, "F.DAT", {40, 41});
    Open();
    const std::vector<std::uint8_t> before = FileSystemBytes();
    for (const int free : {0, 1, 2}) {
        SCOPED_TRACE(std::to_string(free) + " slots left");
        ResetEngineState(Handle());
        // Starting at free leaves exactly that many slots open, and even two are too few for the
        // tables. The reset at the top of the pass gives back the slots taken in the pass before.
        for (int i = free; i < VIRTUAL_FILE_SLOTS; i++)
            ASSERT_NE(CreateVirtualFile(Handle()), nullptr);
        EXPECT_EQ(RelocateCluster(Handle(), 40, 60), FALSE);
        EXPECT_TRUE(FileSystemBytes() == before) << "the volume changed";
    }
    ResetEngineState(Handle());
    ASSERT_TRUE(RelocateCluster(Handle(), 40, 60));
    ExpectIntact();
}

TEST_P(RelocateClusterTest, FreeClusterHintFollowsTheMove) {
    struct Case {
        CLUSTER source, destination, hintAfter;
    };
    // The hint starts at 60. Moving 100 to 50 leaves it, since 60 is still free and the freed 100
    // lies above it. Moving 100 to 60 uses up the hinted cluster, and as 61 belongs to Z.DAT the
    // hint goes on to 62. Moving 40 to 90 frees a cluster below the hint, which drops to 40.
    for (const Case& c : {Case{100, 50, 60}, Case{100, 60, 62}, Case{40, 90, 40}}) {
        SCOPED_TRACE(std::to_string(c.source) + " to " + std::to_string(c.destination));
        NewVolume();
        (void)AddFile(0, "X.DAT", {40});
        (void)AddFile(0, "Y.DAT", {100});
        (void)AddFile(0, "Z.DAT", {61});
        if (FatType() == FAT32) Builder().SetFSInfoHints(12345, 60);
        Open();
        {
            CountingRoute route(Handle());
            ASSERT_TRUE(RelocateCluster(Handle(), c.source, c.destination));
            // FAT12 and FAT16 have no FSInfo sector to keep the hint in, so the move must write
            // nothing in front of the FAT.
            if (FatType() != FAT32) {
                for (const Transfer& t : route.Log())
                    EXPECT_FALSE(t.write && t.lsect < Builder().FatStart()) << t.lsect;
            }
        }
        if (FatType() == FAT32) {
            EXPECT_EQ(FsInfoHint(), c.hintAfter);
            const std::vector<std::uint8_t> info =
                Volume().ReadSectorBytes(Builder().Geometry().fsInfoSector);
            EXPECT_EQ(ReadLE32(&info[488]), 12345u) << "the free count is left alone";
        }
        ExpectIntact();
    }
}

}  // namespace
}  // namespace tidyfat::testing
