/*
 * Checks the tables that answer which FAT label or directory entry names a cluster, and the bitmap
 * of clusters named by labels, on volumes built for the purpose. Files and directories are laid
 * out at chosen clusters before the volume is opened; the first lookup then builds a table, and
 * later moves must be announced to keep it right. Directory moves are compared with a plain model
 * that passes over the whole table, bit moves with a vector of bools. Other tests let a chosen
 * read or write fail, then check the state left behind and a second attempt.
 */
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "engine/fat/fat_access.h"
#include "engine/relocation/dir_references.h"
#include "engine/relocation/fat_references.h"
#include "engine/support/error_trace.h"
#include "engine/support/memory_budget.h"
#include "engine/vfs/vfs_bitfield.h"
#include "engine/vfs/vfs_cache.h"
#include "engine/vfs/virtual_file.h"
#include "tests/relocation/relocation_fixture.h"
#include "tests/support/counting_route.h"

namespace tidyfat::testing {
namespace {

// Without a memory budget the tables spill to their clusters, so that their
// own transfers can be made to fail; the budget comes back at the end of scope.
struct SpilledTables {
    SpilledTables() { SetMemoryBudget(0); }
    ~SpilledTables() { SetMemoryBudget(DEFAULT_MEMORY_BUDGET); }
    // A copy would put the default budget back at the end of its own scope, while the original
    // still counts on none.
    SpilledTables(const SpilledTables&) = delete;
    SpilledTables& operator=(const SpilledTables&) = delete;
};

class ReferenceTableTest : public RelocationTest {
  protected:
    // Counts the virtual file slots in use. The tests read it to see that no table was created,
    // that all were, or that a failed build or a destroy left none.
    static int UsedSlots() {
        int used = 0;
        for (int i = 0; i < VIRTUAL_FILE_SLOTS; i++) used += GetVirtualFileSlot(i)->used ? 1 : 0;
        return used;
    }
    // Covers labels 0 and 1 as well, so that a write to a wrong unit shows anywhere in the table.
    // Calling it also builds the table if there is none yet.
    std::vector<CLUSTER> AllFatReferences() {
        std::vector<CLUSTER> entries;
        for (CLUSTER c = 0; c < Builder().LabelsInFat(); c++) entries.push_back(FatReference(c));
        return entries;
    }
    // A position in the same relative sector and slot of another cluster.
    DirectoryPosition Shifted(const DirectoryPosition& pos, CLUSTER from, CLUSTER to) const {
        // Keeps the distance from the cluster's first sector. With 4 sectors per cluster, going
        // from cluster 31 to 80 adds 49 * 4 = 196 to the sector; the slot within the sector stays.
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
    // Clusters 5 and 20 begin their files, so a directory entry names them but no label does; the
    // map counts labels only. 7, 8 and 22 are free.
    for (const CLUSTER c : {5u, 7u, 8u, 20u, 22u}) EXPECT_EQ(MapBit(c), 0) << c;
}

TEST_P(ReferenceTableTest, CrossLinkedLabelsLeaveTheHigherReferrer) {
    (void)AddFile(0, "A.DAT", {20, 30});
    (void)AddFile(0, "B.DAT", {25});
    // Label 20 names cluster 30 already. A unit has room for one referrer, and the higher one, 25,
    // is expected to remain.
    Builder().SetLabel(25, 30);
    Open();
    EXPECT_EQ(FatReference(30), 25u);
}

TEST_P(ReferenceTableTest, WriteFatReferenceBeforeTheBuildRecordsNothing) {
    (void)AddFile(0, "A.DAT", {10, 11, 12});
    Open();
    // Cluster 11 moves to 40 by hand, announced before any table exists.
    EXPECT_TRUE(WriteFatReference(Handle(), 40, 12));
    // The announcement succeeds without creating a table, so a caller may announce moves whether
    // or not a lookup has been made before.
    EXPECT_EQ(UsedSlots(), 0);
    ASSERT_TRUE(WriteFatLabel(Handle(), 40, 12));
    EXPECT_TRUE(WriteFatReference(Handle(), 10, 40));
    ASSERT_TRUE(WriteFatLabel(Handle(), 10, 40));
    ASSERT_TRUE(WriteFatLabel(Handle(), 11, FREE_CLUSTER_LABEL));
    // This lookup builds the table from the labels as they stand now, 10 to 40 to 12, so the moves
    // announced earlier are not lost although nothing recorded them.
    EXPECT_EQ(FatReference(40), 10u);
    EXPECT_EQ(FatReference(12), 40u);
}

TEST_P(ReferenceTableTest, OnlyLabelsThatNameAClusterAreRecorded) {
    (void)AddFile(0, "A.DAT", {10, 11, 12});
    Open();
    // Builds the table before the announcements below; without one they would record nothing in
    // any case and the comparison would prove nothing.
    const std::vector<CLUSTER> before = AllFatReferences();
    // The last argument is the new label of the cluster before it. End of chain, free and bad name
    // no cluster, so there is no unit to record a referrer in.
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
    // The deleted slot still carries first cluster 60 and a size, so only its deletion mark can
    // keep it out of the table.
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
    // The entry stays where it is in SUB and only the cluster it names changes, so its position
    // goes from unit 40 to unit 70 unaltered and unit 40 is left empty.
    EXPECT_TRUE(IndicateDirEntryMoved(40, 70));
    EXPECT_EQ(DirReference(40), std::nullopt);
    EXPECT_EQ(DirReference(70), Pos(EntryPositionOf("/SUB/F.DAT")));
}

TEST_P(ReferenceTableTest, IndicateDirClusterMovedMovesThePositionsInTheCluster) {
    // A 512-byte sector holds 16 entries of 32 bytes, so a cluster of 4 sectors has 64 slots.
    const unsigned perCluster = Builder().Geometry().sectorsPerCluster * 16u;
    const CLUSTER sub = AddDirectory(0, "SUB", {30, 31});
    (void)AddFile(sub, "A.DAT", {40});  // in cluster 30
    // The count runs from the start of the directory over all its clusters. Filling perCluster
    // slots uses up cluster 30, so the next entry opens cluster 31; filling 2 * perCluster - 1
    // leaves just the last slot of 31.
    FillSlots(sub, perCluster);
    (void)AddFile(sub, "B.DAT", {41});  // first slot of cluster 31
    FillSlots(sub, 2 * perCluster - 1);
    (void)AddFile(sub, "C.DAT", {42});  // last slot of cluster 31, in its last sector
    Open();
    const DirectoryPosition a = EntryPositionOf("/SUB/A.DAT");
    const DirectoryPosition b = EntryPositionOf("/SUB/B.DAT");
    const DirectoryPosition c = EntryPositionOf("/SUB/C.DAT");
    // This lookup also builds the table, so that the moves below have positions to change.
    ASSERT_EQ(DirReference(41), Pos(b));

    EXPECT_TRUE(IndicateDirClusterMoved(Handle(), 31, 80));
    EXPECT_EQ(DirReference(40), Pos(a));
    EXPECT_EQ(DirReference(41), Pos(Shifted(b, 31, 80)));
    // C sits in the last sector of the cluster, where a range one sector too short would leave it
    // behind.
    EXPECT_EQ(DirReference(42), Pos(Shifted(c, 31, 80)));
    // SUB's own entry lies in the root, so moving one of SUB's clusters does not touch its
    // position.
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
        // On FAT32 the entry of R.DAT lies in cluster 2 and goes with it. On FAT12 and FAT16 the
        // root has a fixed area outside the clusters, so no cluster move can shift its entries.
        EXPECT_EQ(DirReference(50), Pos(Shifted(r, 2, 90)));
    } else {
        EXPECT_EQ(DirReference(50), Pos(r));
    }
}

// The directory reference table as a pass over all N units keeps it: each move
// tests every unit, so whatever shortcut the engine takes must end in the same
// units and the same ClustersInDirectoriesMap bits.
class FullPassModel {
  public:
    // The builder is kept by reference and must outlive the model; units and bits are the model's
    // own copies.
    FullPassModel(const ImageBuilder& builder, std::vector<std::pair<SECTOR, int>> units,
                  std::vector<int> bits)
        : builder_(builder), units_(std::move(units)), bits_(std::move(bits)) {}

    // For an entry that now names destination: its position changes units but not its value. The
    // two clusters must differ, since a unit handed to itself would end as {0, 0}.
    void EntryMoved(CLUSTER source, CLUSTER destination) {
        units_[destination] = units_[source];
        units_[source] = {0, 0};
    }
    // Moves the positions that lie in source, not the units of source and destination themselves.
    // Clearing the source bit before setting the destination's keeps the bit at 1 when a cluster
    // moves onto itself, as 203 does below.
    void ClusterMoved(CLUSTER source, CLUSTER destination) {
        if (!bits_[source]) return;
        Follow(source, destination, false);
        bits_[source] = 0;
        bits_[destination] = 1;
    }
    // Both effects of a swap: the entries naming the two clusters change units, and positions
    // inside either cluster go to the other. Swapping 42 with 104, where the entry naming 104 lies
    // in 42, first puts that position in unit 42 and then carries it into cluster 104. When
    // neither cluster holds entries, only the units change places.
    void ClustersSwapped(CLUSTER cluster1, CLUSTER cluster2) {
        std::swap(units_[cluster1], units_[cluster2]);
        if (!bits_[cluster1] && !bits_[cluster2]) return;
        Follow(cluster1, cluster2, true);
        std::swap(bits_[cluster1], bits_[cluster2]);
    }
    const std::vector<std::pair<SECTOR, int>>& Units() const { return units_; }
    const std::vector<int>& Bits() const { return bits_; }

  private:
    // Each cluster covers the sectors from its first up to, but not including, first + spc. The
    // second test is an else, so a position just carried to cluster2 is not carried back in the
    // same pass. Empty units hold sector 0, the boot sector, which lies in no cluster, so they
    // stay empty.
    void Follow(CLUSTER cluster1, CLUSTER cluster2, bool exchange) {
        const SECTOR first1 = builder_.FirstSectorOfCluster(cluster1);
        const SECTOR first2 = builder_.FirstSectorOfCluster(cluster2);
        const SECTOR spc = builder_.Geometry().sectorsPerCluster;
        for (auto& unit : units_) {
            if (unit.first >= first1 && unit.first < first1 + spc) {
                unit.first = first2 + (unit.first - first1);
            } else if (exchange && unit.first >= first2 && unit.first < first2 + spc) {
                unit.first = first1 + (unit.first - first2);
            }
        }
    }

    const ImageBuilder& builder_;
    std::vector<std::pair<SECTOR, int>> units_;
    std::vector<int> bits_;
};

class DirReferenceFollowTest : public ReferenceTableTest {
  protected:
    // All N units of the engine's table, an all-zero unit as {0, 0}.
    std::vector<std::pair<SECTOR, int>> EngineUnits() {
        std::vector<std::pair<SECTOR, int>> units;
        for (CLUSTER c = 0; c < Builder().LabelsInFat(); c++)
            units.push_back(DirReference(c).value_or(std::pair<SECTOR, int>{0, 0}));
        return units;
    }
    // The map exists only once the directory table has been built. Without it the result is empty,
    // after a recorded failure.
    std::vector<int> EngineBits() {
        std::vector<int> bits;
        VirtualDirectoryEntry* map = GetClustersInDirectoriesMap();
        if (!map) {
            ADD_FAILURE() << "ClustersInDirectoriesMap does not exist";
            return bits;
        }
        for (CLUSTER c = 0; c < Builder().LabelsInFat(); c++) {
            // Starts at a value that is neither a clear nor a set bit.
            std::int16_t bit = -1;
            EXPECT_TRUE(GetVFSBitfieldBit(map, c, &bit)) << c;
            bits.push_back(bit);
        }
        return bits;
    }
    // The units are read in a statement of their own because the order in which function arguments
    // are evaluated is unspecified; the bits could otherwise be asked for before the map exists.
    FullPassModel ModelOfEngine() {
        auto units = EngineUnits();  // builds the table first
        return FullPassModel(Builder(), std::move(units), EngineBits());
    }

    // The first unit or bit where the engine and the model part, or "".
    std::string Difference(const FullPassModel& model) {
        const auto units = EngineUnits();
        const auto bits = EngineBits();
        for (CLUSTER c = 0; c < Builder().LabelsInFat(); c++) {
            if (units.at(c) != model.Units().at(c))
                return "unit " + std::to_string(c) + ": sector " + std::to_string(units[c].first) +
                       " slot " + std::to_string(units[c].second) +
                       ", the full pass gives sector " + std::to_string(model.Units()[c].first) +
                       " slot " + std::to_string(model.Units()[c].second);
            if (bits.at(c) != model.Bits().at(c))
                return "bit " + std::to_string(c) + " is " + std::to_string(bits[c]);
        }
        return "";
    }
};

INSTANTIATE_TEST_SUITE_P(AllTypes, DirReferenceFollowTest, ::testing::Values(FAT12, FAT16, FAT32),
                         FatTypeName);

enum class Op { kEntryMoved, kClusterMoved, kSwapped };

TEST_P(DirReferenceFollowTest, MovesAndSwapsGiveWhatTheFullPassGives) {
    const unsigned per = Builder().Geometry().sectorsPerCluster * 16u;
    // A: 40, 41, 42 with C (50, 51) inside; B: 60, 61 with D (65) inside. Files
    // are named in the first and last slots of the directory clusters.
    const CLUSTER a = AddDirectory(0, "A", {40, 41, 42});
    (void)AddFile(a, "A1.DAT", {100});
    const CLUSTER c = AddDirectory(a, "C", {50, 51});
    // A2 lands in the first slot of 41, A3 in the last slot of 41 and A4 in the first of 42. The
    // entry of C lies in 40, that of D in 61 behind B2.
    FillSlots(a, per);
    (void)AddFile(a, "A2.DAT", {101, 102});
    FillSlots(a, 2 * per - 1);
    (void)AddFile(a, "A3.DAT", {103});
    (void)AddFile(a, "A4.DAT", {104});
    (void)AddFile(c, "C1.DAT", {120});
    FillSlots(c, per);
    (void)AddFile(c, "C2.DAT", {121});
    const CLUSTER b = AddDirectory(0, "B", {60, 61});
    (void)AddFile(b, "B1.DAT", {110});
    FillSlots(b, per);
    (void)AddFile(b, "B2.DAT", {111});
    const CLUSTER d = AddDirectory(b, "D", {65});
    (void)AddFile(d, "D1.DAT", {130});
    (void)AddFile(0, "R.DAT", {140});
    Open();
    // The model starts from the table the engine has built, so this test judges the moves and
    // swaps, not the build.
    FullPassModel model = ModelOfEngine();

    // What a step should do to the model. It guards against a step that no longer exercises its
    // case, for instance after a change to the layout above.
    enum Changes { kNothing, kSomething, kOnFat32 };
    struct Step {
        const char* what;
        Op op;
        CLUSTER from, to;
        Changes changes;
    };
    // The steps build on each other, so their order matters. Unit 110 first loses its entry in 60,
    // then receives one in 50; when 60 moves it must stay, and when 50 moves it must follow. Later
    // 204 is moved onto 201, and the next step must carry the positions of both to 205. The last
    // step changes something on FAT12 and FAT16 too, because 205 holds entries even where 208
    // holds none.
    const std::vector<Step> steps = {
        {"a directory cluster moves", Op::kClusterMoved, 41, 200, kSomething},
        {"and moves again", Op::kClusterMoved, 200, 201, kSomething},
        {"its old cluster holds nothing now", Op::kClusterMoved, 41, 202, kNothing},
        {"B1's first cluster moves: unit 110 is listed under 60 no more", Op::kEntryMoved, 110, 300,
         kSomething},
        {"unit 110 is written with C1's entry, in 50", Op::kEntryMoved, 120, 110, kSomething},
        {"60 moves: unit 300 follows, unit 110 stays in 50", Op::kClusterMoved, 60, 203,
         kSomething},
        {"50 moves, unit 110 with it", Op::kClusterMoved, 50, 204, kSomething},
        {"two directory clusters swap", Op::kSwapped, 61, 51, kSomething},
        {"a directory cluster swaps with the file cluster its entry names", Op::kSwapped, 42, 104,
         kSomething},
        {"a directory cluster swaps with a cluster whose unit lies in it", Op::kSwapped, 40, 50,
         kSomething},
        {"a file cluster swaps with a free one", Op::kSwapped, 140, 141, kSomething},
        {"a directory cluster onto itself", Op::kClusterMoved, 203, 203, kNothing},
        {"a directory cluster swaps with itself", Op::kSwapped, 204, 204, kNothing},
        {"onto a cluster that holds entries already", Op::kClusterMoved, 204, 201, kSomething},
        {"both lots move on together", Op::kClusterMoved, 201, 205, kSomething},
        {"the cluster moved onto itself still has its units", Op::kClusterMoved, 203, 206,
         kSomething},
        {"a file cluster holds no entries", Op::kClusterMoved, 100, 207, kNothing},
        {"cluster 2: the root on FAT32, free otherwise", Op::kClusterMoved, 2, 208, kOnFat32},
        {"the root's new cluster swaps with a directory cluster", Op::kSwapped, 208, 205,
         kSomething},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        // These are copies although Units() and Bits() return references, so they keep the state
        // from before the step.
        const auto unitsBefore = model.Units();
        const auto bitsBefore = model.Bits();
        switch (step.op) {
            case Op::kEntryMoved:
                ASSERT_TRUE(IndicateDirEntryMoved(step.from, step.to));
                model.EntryMoved(step.from, step.to);
                break;
            case Op::kClusterMoved:
                ASSERT_TRUE(IndicateDirClusterMoved(Handle(), step.from, step.to));
                model.ClusterMoved(step.from, step.to);
                break;
            case Op::kSwapped:
                ASSERT_TRUE(IndicateDirClustersSwapped(Handle(), step.from, step.to));
                model.ClustersSwapped(step.from, step.to);
                break;
        }
        const bool changed = model.Units() != unitsBefore || model.Bits() != bitsBefore;
        EXPECT_EQ(changed,
                  step.changes == kSomething || (step.changes == kOnFat32 && FatType() == FAT32));
        // Stops at the first difference, since the steps after it start from the same table and
        // would only repeat it.
        ASSERT_EQ(Difference(model), "");
    }
}

// A unit read that fails in the middle of a move: FALSE, and the units not
// followed yet are found by the next attempt. The table, kept in its clusters,
// is larger than its cache, so the unit of cluster 6000 is read from the disk
// after the one of cluster 100 was taken from the cache.
class DirReferenceReadFailureTest : public DirReferenceFollowTest {};

// FAT12 is left out because it has at most 4084 clusters, and the test needs a cluster 6000.
INSTANTIATE_TEST_SUITE_P(TablesOfTwoBlocks, DirReferenceReadFailureTest,
                         ::testing::Values(FAT16, FAT32), FatTypeName);

TEST_P(DirReferenceReadFailureTest, AFailedUnitReadFailsTheMoveAndTheRetryCompletesIt) {
    for (const Op op : {Op::kClusterMoved, Op::kSwapped}) {
        SCOPED_TRACE(op == Op::kSwapped ? "swap" : "move");
        const SpilledTables spilled;
        NewVolume(FatType() == FAT16 ? 40000 : 0);
        const CLUSTER sub = AddDirectory(0, "SUB", {30, 31});
        // Uses up cluster 30, so that the entries of both P and Q lie in cluster 31 and both units
        // have to follow it.
        FillSlots(sub, Builder().Geometry().sectorsPerCluster * 16u);
        (void)AddFile(sub, "P.DAT", {100});
        (void)AddFile(sub, "Q.DAT", {6000});
        Open();
        constexpr std::uint32_t kStride = VIRTUAL_CACHE_BLOCK_BYTES / 6;  // units, over a block
        // Keeps unit 6000 well away from the block that holds unit 100, so that one can be cached
        // while the other is not.
        ASSERT_GT(6000u, 2 * kStride);
        ASSERT_GT(Builder().LabelsInFat(), 6000u + VIRTUAL_CACHE_BLOCKS * kStride);
        const auto run = [&] {
            return op == Op::kSwapped ? IndicateDirClustersSwapped(Handle(), 31, 80)
                                      : IndicateDirClusterMoved(Handle(), 31, 80);
        };
        // Units of as many other blocks as the cache holds push unit 6000's out.
        for (std::uint32_t k = 1; k <= VIRTUAL_CACHE_BLOCKS; k++)
            (void)DirReference(6000 + k * kStride);
        ASSERT_TRUE(DirReference(100).has_value());  // its block is a cached one
        {
            CountingRoute route(Handle());
            route.FailReadAt(1);
            EXPECT_EQ(run(), FALSE);
            // A single read, the one that failed: unit 100 was served from the cache, so the
            // failure struck after the first unit had been dealt with.
            EXPECT_EQ(route.Reads(), 1u);
        }
        // Unit 100 followed, unit 6000 still names its entry in 31.
        const auto inCluster = [&](CLUSTER unit, CLUSTER cluster) {
            const std::optional<std::pair<SECTOR, int>> pos = DirReference(unit);
            return pos && pos->first - Builder().FirstSectorOfCluster(cluster) <
                              Builder().Geometry().sectorsPerCluster;
        };
        EXPECT_TRUE(inCluster(100, 80));
        EXPECT_TRUE(inCluster(6000, 31));
        // Taken from the half-done state that the failure left, not from the state before it, so
        // the retry is measured against a full pass over what the table holds now.
        FullPassModel model = ModelOfEngine();
        ASSERT_TRUE(run());
        if (op == Op::kSwapped) {
            model.ClustersSwapped(31, 80);
        } else {
            model.ClusterMoved(31, 80);
        }
        EXPECT_EQ(Difference(model), "");
    }
}

// Moving the bits of a run a block at a time gives what moving them one by one
// gives, across the map's cache blocks and for overlapping ranges.
using MapBitsTest = EngineTest;

TEST_F(MapBitsTest, MapBitsOfARunMoveAsOneByOne) {
    VolumeGeometry geometry = DefaultGeometry(FAT32);
    geometry.sectorsPerCluster = 1;
    ImageBuilder builder(WithClusterCount(geometry, 300000));  // a map of three cache blocks
    TestVolume volume(builder);
    RDWRHandle h = volume.Handle();
    ASSERT_TRUE(CreateFatReferedMap(h));
    // The number of clusters whose bits share one cache block, at eight bits to the byte. The
    // longer moves below are placed around multiples of it.
    constexpr CLUSTER kBlock = VFS_CACHE_BYTES * 8;
    // No file is laid out, so no label names a cluster and the model starts with all bits clear,
    // like the map.
    std::vector<bool> model(builder.LabelsInFat());
    for (CLUSTER c = 2; c < 280000; c++) {
        if ((c * 2654435761U) >> 30 != 0) continue;  // about one bit in four
        ASSERT_TRUE(CreateFatMapReference(h, c));
        model[c] = true;
    }
    struct Move {
        CLUSTER source;
        CLUSTER destination;
        std::uint32_t n;
    };
    // The first two moves run across a block boundary, one in its source and one in its
    // destination. The third starts at different bit positions within a byte, 7 and 0. The last
    // two overlap themselves, upwards and downwards.
    for (const Move& m :
         {Move{kBlock - 100, 10, 5000}, Move{20, 2 * kBlock - 3000, 6000},
          Move{kBlock + 7, kBlock + 9000, 8200}, Move{50000, 50010, 30}, Move{60010, 60000, 30}}) {
        // Goes upwards bit by bit, which decides the outcome when ranges overlap. In 50000 to
        // 50010 with 30 bits, the first ten are written over 50010 to 50019 before those are read,
        // are picked up again twice, and end at 50030 to 50039; 50000 to 50029 end clear. In 60010
        // to 60000 each bit is read before it is overwritten, so the run simply shifts down by
        // ten.
        for (std::uint32_t i = 0; i < m.n; i++) {
            const bool bit = model[m.source + i];
            model[m.source + i] = false;
            model[m.destination + i] = bit;
        }
        ASSERT_TRUE(SwapFatMapReferences(h, m.source, m.destination, m.n));
    }
    for (CLUSTER c = 2; c < model.size(); c++) {
        std::int16_t bit = 0;
        ASSERT_TRUE(GetVFSBitfieldBit(GetFatReferedMap(), c, &bit));
        ASSERT_EQ(bit, model[c] ? 1 : 0) << c;
    }
}

TEST_P(ReferenceTableTest, MapBitOperations) {
    (void)AddFile(0, "A.DAT", {5, 6, 9});
    Open();
    ASSERT_TRUE(CreateFatReferedMap(Handle()));
    // The call moves a bit and does not exchange two: the destination takes the source's value,
    // even a 0 over a 1, and the source ends clear.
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
    // Three calls release four slots, so one of them has to give back more than a single piece.
    EXPECT_EQ(UsedSlots(), 0);
    EXPECT_EQ(GetFatReferedMap(), nullptr);

    // The volume changes between two runs: 41 now follows 43.
    ASSERT_TRUE(WriteFatLabel(Handle(), 40, 43));
    ASSERT_TRUE(WriteFatLabel(Handle(), 43, 41));
    // The labels were written with no reference announced, so a table left from before would still
    // give 40 as the referrer of 41. The right answers show a fresh build.
    EXPECT_EQ(FatReference(43), 40u);
    EXPECT_EQ(FatReference(41), 43u);
    ASSERT_TRUE(CreateFatReferedMap(Handle()));
    EXPECT_EQ(MapBit(43), 1);
    EXPECT_EQ(DirReference(40), Pos(EntryPositionOf("/SUB/F.DAT")));
}

// A build that fails at any transfer leaves nothing behind, and the next
// lookup builds the piece and answers right.
TEST_P(ReferenceTableTest, FailedBuildsLeaveNoPieceBehind) {
    const SpilledTables spilled;  // their writes too
    const CLUSTER sub = AddDirectory(0, "SUB", {30});
    (void)AddFile(sub, "F.DAT", {40, 41});
    Open();
    // One structure under test: build triggers its construction and returns FALSE if that fails,
    // check builds it if needed and verifies an answer.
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
             // A failed ASSERT returns from this lambda only, not from the test; the attempts
             // after it still run.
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
            // With labels left in the FAT cache, an attempt could make fewer reads than were
            // counted, and the read chosen to fail might not take place.
            const auto restart = [&] {
                ResetEngineState(Handle());
                InvalidateFatCache(Handle());
            };
            restart();
            unsigned long total = 0;
            {
                // An undisturbed build counts the transfers, which gives the range of positions at
                // which one can be made to fail.
                CountingRoute route(Handle());
                ASSERT_TRUE(piece.build());
                total = write ? route.Writes() : route.Reads();
            }
            // With no transfers the loop below would run no attempt and the case would pass
            // without testing anything.
            ASSERT_GT(total, 0u);
            // Up to 64 transfers, each one is tried. Beyond that, the first two, the middle one
            // and the last two stand for the rest: for 100 they are 1, 2, 50, 99 and 100.
            std::vector<unsigned long> ks;
            for (unsigned long k = 1; k <= total; k++)
                if (total <= 64 || k <= 2 || k == total / 2 || k + 1 >= total) ks.push_back(k);
            for (const unsigned long k : ks) {
                restart();
                {
                    // Lives in a scope of its own, so that the failing route is gone before check
                    // builds the piece again.
                    CountingRoute route(Handle());
                    write ? route.FailWriteAt(k) : route.FailReadAt(k);
                    EXPECT_EQ(piece.build(), FALSE) << k;
                }
                int line = 0;
                const char* file = nullptr;
                // A failed build must also leave an entry in the error trace, not just return
                // FALSE.
                EXPECT_TRUE(GetFirstFTEError(&line, &file)) << "no trace entry at " << k;
                // The slots are few and shared, so a half-built table that kept one would take it
                // from later builds.
                EXPECT_EQ(UsedSlots(), 0) << k;
                EXPECT_EQ(GetFatReferedMap(), nullptr) << k;
                piece.check();  // builds it again
            }
        }
    }
}

}  // namespace
}  // namespace tidyfat::testing
