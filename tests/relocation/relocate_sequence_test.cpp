#include "engine/relocation/relocate_sequence.h"

#include <gtest/gtest.h>

#include <vector>

#include "engine/fat/fat_access.h"
#include "engine/fat/free_space.h"
#include "engine/relocation/relocate_cluster.h"
#include "engine/support/error_trace.h"
#include "engine/vfs/keep_free.h"
#include "engine/vfs/virtual_file.h"
#include "engine/volume/rdwr_handle.h"
#include "tests/relocation/relocation_fixture.h"
#include "tests/support/counting_route.h"

namespace tidyfat::testing {
namespace {

enum class Op { kSequence, kOverlapping };

int Move(RDWRHandle handle, Op op, CLUSTER source, CLUSTER destination, std::uint32_t length) {
    return op == Op::kSequence ? RelocateClusterSequence(handle, source, destination, length)
                               : RelocateOverlapping(handle, source, destination, length);
}

std::vector<CLUSTER> Join(std::vector<CLUSTER> a, const std::vector<CLUSTER>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

class RelocateSequenceTest : public RelocationTest {
  protected:
    DirectoryPosition Shifted(const DirectoryPosition& pos, CLUSTER from, CLUSTER to) const {
        return {
            pos.sector - Builder().FirstSectorOfCluster(from) + Builder().FirstSectorOfCluster(to),
            pos.offset};
    }
};

INSTANTIATE_TEST_SUITE_P(AllTypes, RelocateSequenceTest, ::testing::Values(FAT12, FAT16, FAT32),
                         FatTypeName);

struct MoveCase {
    const char* name;
    std::vector<CLUSTER> chain;
    Op op;
    CLUSTER source, destination;
    std::uint32_t length;
    int result;
    std::vector<CLUSTER> after;
};

TEST_P(RelocateSequenceTest, ChainsEndUpWhereTheMoveSays) {
    const auto run = RelocationTest::Run;
    const std::vector<MoveCase> cases = {
        {"contiguous file", run(200, 10), Op::kSequence, 200, 50, 10, TRUE, run(50, 10)},
        {"run of 70", run(300, 70), Op::kSequence, 300, 50, 70, TRUE, run(50, 70)},
        {"three fragments",
         {100, 101, 102, 300, 301, 500},
         Op::kSequence,
         100,
         20,
         6,
         TRUE,
         run(20, 6)},
        {"4 of 3", run(100, 3), Op::kSequence, 100, 20, 4, FALSE, run(20, 3)},
        {"5 of 3 fragmented", {100, 300, 301}, Op::kSequence, 100, 20, 5, FALSE, run(20, 3)},
        {"2 of 5", run(10, 5), Op::kSequence, 10, 40, 2, TRUE, {40, 41, 12, 13, 14}},
        {"from the middle", run(100, 5), Op::kSequence, 102, 20, 3, TRUE, {100, 101, 20, 21, 22}},
        {"across a gap from the middle",
         {100, 101, 102, 300, 301},
         Op::kSequence,
         101,
         20,
         3,
         TRUE,
         {100, 20, 21, 22, 301}},
        {"length 1", run(10, 3), Op::kSequence, 11, 40, 1, TRUE, {10, 40, 12}},
        {"length 0", run(10, 3), Op::kSequence, 10, 40, 0, TRUE, run(10, 3)},
        {"10..14 to 8", Join(run(10, 5), {30}), Op::kOverlapping, 10, 8, 5, TRUE,
         Join(run(8, 5), {30})},
        {"100..102 to 10",
         {100, 101, 102, 200},
         Op::kOverlapping,
         100,
         10,
         3,
         TRUE,
         {10, 11, 12, 200}},
        {"run inside a chain", {5, 10, 11, 12}, Op::kOverlapping, 10, 8, 3, TRUE, {5, 8, 9, 10}},
        {"down by one", run(10, 5), Op::kOverlapping, 10, 9, 5, TRUE, run(9, 5)},
        {"one cluster", {10, 11, 20}, Op::kOverlapping, 20, 15, 1, TRUE, {10, 11, 15}},
    };
    for (const MoveCase& c : cases) {
        SCOPED_TRACE(c.name);
        NewVolume();
        (void)AddFile(0, "A.DAT", c.chain);
        (void)AddFile(0, "B.DAT", {400, 401});  // a neighbour that must not change
        Open();
        EXPECT_EQ(Move(Handle(), c.op, c.source, c.destination, c.length), c.result);
        EXPECT_EQ(ChainOf("/A.DAT"), c.after);
        EXPECT_EQ(ChainOf("/B.DAT"), (std::vector<CLUSTER>{400, 401}));
        ExpectIntact();
    }
}

TEST_P(RelocateSequenceTest, FragmentsAreLinkedAndTheTablesFollow) {
    (void)AddFile(0, "A.DAT", {100, 101, 102, 300, 301, 500});
    Open();
    ASSERT_TRUE(RelocateClusterSequence(Handle(), 100, 20, 6));
    EXPECT_EQ(Label(22), 23u);
    EXPECT_EQ(Label(24), 25u);
    EXPECT_EQ(Label(25), END_OF_CHAIN_LABEL);
    for (CLUSTER c = 21; c <= 25; c++) {
        EXPECT_EQ(FatReference(c), c - 1) << c;
        EXPECT_EQ(MapBit(c), 1) << c;
    }
    for (const CLUSTER c : {20u, 101u, 102u, 300u, 301u, 500u}) EXPECT_EQ(MapBit(c), 0) << c;
    EXPECT_EQ(DirReference(20), Pos(EntryPositionOf("/A.DAT")));
    EXPECT_EQ(DirReference(100), std::nullopt);
}

TEST_P(RelocateSequenceTest, PartOfAChainLeadsOnIntoTheRest) {
    (void)AddFile(0, "A.DAT", RelocationTest::Run(10, 5));
    Open();
    ASSERT_TRUE(RelocateClusterSequence(Handle(), 10, 40, 2));
    EXPECT_EQ(Label(41), 12u);
    EXPECT_EQ(FatReference(12), 41u);
    EXPECT_EQ(MapBit(12), 1);
    EXPECT_EQ(MapBit(41), 1);
    EXPECT_EQ(MapBit(11), 0);
}

TEST_P(RelocateSequenceTest, OverlappingRunKeepsMapAndReferencesRight) {
    (void)AddFile(0, "A.DAT", {10, 11, 12, 13, 14, 30});
    Open();
    ASSERT_TRUE(RelocateOverlapping(Handle(), 10, 8, 5));
    EXPECT_EQ(Label(12), 30u);
    EXPECT_EQ(Label(13), FREE_CLUSTER_LABEL);
    EXPECT_EQ(Label(14), FREE_CLUSTER_LABEL);
    for (CLUSTER c = 9; c <= 12; c++) {
        EXPECT_EQ(MapBit(c), 1) << c;
        EXPECT_EQ(FatReference(c), c - 1) << c;
    }
    EXPECT_EQ(MapBit(30), 1);
    EXPECT_EQ(FatReference(30), 12u);
    EXPECT_EQ(MapBit(13), 0);
    EXPECT_EQ(MapBit(14), 0);
    EXPECT_EQ(DirReference(8), Pos(EntryPositionOf("/A.DAT")));
}

// The first cluster of each run goes through RelocateCluster (one cluster's
// copy), the rest of the run is copied in pieces of 64 sectors.
TEST_P(RelocateSequenceTest, RunIsCopiedInBulk) {
    (void)AddFile(0, "A.DAT", RelocationTest::Run(300, 70));
    Open();
    BuildTables();
    const unsigned spc = Builder().Geometry().sectorsPerCluster;
    const SECTOR from = Builder().FirstSectorOfCluster(50);
    const SECTOR to = Builder().FirstSectorOfCluster(120);
    std::vector<int> copies;
    {
        CountingRoute route(Handle());
        ASSERT_TRUE(RelocateClusterSequence(Handle(), 300, 50, 70));
        for (const Transfer& t : route.Log())
            if (t.write && t.lsect >= from && t.lsect < to) copies.push_back(t.nsects);
    }
    std::vector<int> expected = {static_cast<int>(spc)};
    for (unsigned left = 69 * spc; left > 0; left -= std::min(left, 64u))
        expected.push_back(static_cast<int>(std::min(left, 64u)));
    EXPECT_EQ(copies, expected);
    ExpectIntact();
}

// A run of 70 clusters whose old and new labels each lie in one FAT sector
// costs five label writes instead of one per label: the first cluster's move
// (its new label, then, after the directory entry, its freeing), the new run's
// other labels in one write, the switch of the first cluster's label to the
// new run in a write of its own, and the freeing of the old run in one write.
TEST_P(RelocateSequenceTest, RunWritesEachStepsLabelsASectorAtATime) {
    (void)AddFile(0, "A.DAT", RelocationTest::Run(400, 70));
    Open();
    BuildTables();
    const SECTOR fatstart = Builder().FatStart();
    auto sectorOf = [&](CLUSTER n) {
        std::uint32_t first = 0;
        std::uint32_t count = 0;
        FatLabelSectors(FatType(), n, &first, &count);
        return fatstart + first;
    };
    ASSERT_EQ(sectorOf(50), sectorOf(120));
    ASSERT_EQ(sectorOf(400), sectorOf(469));
    std::vector<Transfer> writes;
    {
        CountingRoute route(Handle());
        ASSERT_TRUE(RelocateClusterSequence(Handle(), 400, 50, 70));
        for (const Transfer& t : route.Log())
            if (t.write && (t.area == WR_FAT || t.area == WR_DIRECTORY)) writes.push_back(t);
    }
    const std::vector<std::pair<unsigned, SECTOR>> expected = {
        {WR_FAT, sectorOf(50)},  {WR_DIRECTORY, EntryPositionOf("/A.DAT").sector},
        {WR_FAT, sectorOf(400)}, {WR_FAT, sectorOf(51)},
        {WR_FAT, sectorOf(50)},  {WR_FAT, sectorOf(400)}};
    ASSERT_EQ(writes.size(), expected.size());
    for (std::size_t i = 0; i < writes.size(); i++) {
        EXPECT_EQ(writes[i].area, expected[i].first) << "write " << i;
        EXPECT_EQ(writes[i].lsect, expected[i].second) << "write " << i;
        EXPECT_EQ(writes[i].nsects, 1) << "write " << i;
    }
    ExpectIntact();
}

// Each step of a run's move is ordered at the medium by a write barrier, not
// each cluster: the first cluster's copy and label come before a barrier, its
// referrer's switch after it; its freeing after the next one; the rest of the
// run's data and labels before a third barrier and the switch to them after
// it; the old run's freeing after a fourth. Runs of 1, 10 and 70 clusters.
TEST_P(RelocateSequenceTest, BarriersOrderEachStepNotEachCluster) {
    const struct {
        std::uint32_t length;
        std::size_t barriers;
    } cases[] = {{1, 2}, {10, 4}, {70, 4}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.length);
        NewVolume();
        (void)AddFile(0, "A.DAT", RelocationTest::Run(400, c.length));
        Open();
        BuildTables();
        const SECTOR entry = EntryPositionOf("/A.DAT").sector;
        std::vector<Transfer> log;
        std::vector<unsigned long> barriers;
        {
            CountingRoute route(Handle());
            ASSERT_TRUE(RelocateClusterSequence(Handle(), 400, 50, c.length));
            for (const Transfer& t : route.Log())
                if (t.write) log.push_back(t);
            barriers = route.Barriers();
        }
        ASSERT_EQ(barriers.size(), c.barriers);
        // The directory entry's switch is the first write after the first barrier.
        ASSERT_GT(log.size(), barriers[0]);
        EXPECT_EQ(log[barriers[0]].area, WR_DIRECTORY);
        EXPECT_EQ(log[barriers[0]].lsect, entry);
        // Every data write of the move comes before the barrier its switch waits for.
        for (std::size_t i = 0; i < log.size(); i++) {
            if (log[i].area != WR_DATA) continue;
            const bool firstCluster = i < barriers[0];
            const bool restOfRun = barriers.size() == 4 && i >= barriers[1] && i < barriers[2];
            EXPECT_TRUE(firstCluster || restOfRun) << "data write " << i;
        }
        // After each barrier but the first comes a FAT write: the freeing, the switch
        // to the rest of the run, the old run's freeing.
        for (std::size_t b = 1; b < barriers.size(); b++) {
            ASSERT_GT(log.size(), barriers[b]);
            EXPECT_EQ(log[barriers[b]].area, WR_FAT) << "barrier " << b;
        }
        ExpectIntact();
    }
}

TEST_P(RelocateSequenceTest, LengthOneKeepsTheExactEndOfChainValue) {
    for (const Op op : {Op::kSequence, Op::kOverlapping}) {
        NewVolume();
        (void)AddFile(0, "A.DAT", {10, 11, 20});
        Builder().SetLabel(20, Builder().EndOfChainVariant(0));
        Open();
        ASSERT_TRUE(Move(Handle(), op, 20, 15, 1));
        EXPECT_EQ(RawLabel(15), Builder().EndOfChainVariant(0));
        ExpectIntact();
    }
}

// A chain that runs into a free or bad cluster: the run before the break is
// moved as it stands, and the move stops there.
TEST_P(RelocateSequenceTest, BrokenChainEndsTheMoveAsADamagedVolume) {
    for (const bool bad : {false, true}) {
        SCOPED_TRACE(bad ? "bad" : "free");
        NewVolume();
        (void)AddFile(0, "A.DAT", {100, 101});
        Builder().SetLabel(101, bad ? Builder().BadCluster() : 0);
        Open();
        const std::vector<std::uint8_t> second = ClusterBytes(101);
        ClearFTEerror();
        EXPECT_EQ(RelocateClusterSequence(Handle(), 100, 20, 4), FALSE);
        EXPECT_EQ(GetFTEerror(), FTE_FILESYSTEM_BAD);
        EXPECT_EQ(FirstClusterAt(EntryPositionOf("/A.DAT")), 20u);
        EXPECT_EQ(Label(20), 21u);
        EXPECT_EQ(Label(21), bad ? BAD_CLUSTER_LABEL : FREE_CLUSTER_LABEL);
        EXPECT_EQ(Label(100), FREE_CLUSTER_LABEL);
        EXPECT_EQ(Label(101), FREE_CLUSTER_LABEL);
        EXPECT_TRUE(ClusterBytes(21) == second) << "the second cluster's data was not copied";
    }
}

// Directory clusters moved in runs: the dot entries follow the first cluster,
// the recorded positions of the entries follow every cluster, so that later
// moves of the files listed there rewrite the right entries.
TEST_P(RelocateSequenceTest, DirectoryRunsTakeTheirRecordedPositionsAlong) {
    struct DirCase {
        const char* name;
        std::vector<CLUSTER> clusters;
        Op op;
        CLUSTER destination;
    };
    const auto run = RelocationTest::Run;
    const std::vector<DirCase> cases = {
        {"overlapping by 1", run(20, 5), Op::kOverlapping, 19},
        {"overlapping by 2", run(20, 5), Op::kOverlapping, 18},
        {"gap as long as the run", run(20, 5), Op::kOverlapping, 15},
        {"sequence of two fragments", {20, 21, 22, 40, 41}, Op::kSequence, 60},
    };
    for (const DirCase& c : cases) {
        SCOPED_TRACE(c.name);
        NewVolume();
        const unsigned perCluster = Builder().Geometry().sectorsPerCluster * 16u;
        const CLUSTER d = AddDirectory(0, "D", c.clusters);
        // One file listed in every cluster of D, and a subdirectory in the third.
        std::vector<std::string> files;
        std::vector<CLUSTER> firsts;
        CLUSTER data = 200;
        CLUSTER e = 0;
        for (unsigned i = 0; i < c.clusters.size(); i++) {
            FillSlots(d, i * perCluster + perCluster / 2);
            if (i == 2) e = AddDirectory(d, "E", {data++});
            files.push_back("F" + std::to_string(i) + ".DAT");
            firsts.push_back(AddFile(d, files.back(), {data, data + 1}));
            data += 2;
        }
        Open();
        const auto length = static_cast<std::uint32_t>(c.clusters.size());
        ASSERT_TRUE(Move(Handle(), c.op, c.clusters.front(), c.destination, length));
        EXPECT_EQ(ChainOf("/D"), run(c.destination, length));
        ExpectIntact();
        for (unsigned i = 0; i < files.size(); i++) {
            const std::string path = "/D/" + files[i];
            const DirectoryPosition was = EntryPositionOf(path);
            EXPECT_EQ(DirReference(firsts[i]), Pos(Shifted(was, c.clusters[i], c.destination + i)))
                << path;
        }
        for (unsigned i = 0; i < files.size(); i++)
            ASSERT_TRUE(RelocateCluster(Handle(), firsts[i], 300 + i));
        ASSERT_TRUE(RelocateCluster(Handle(), e, 310));
        ExpectIntact();
    }
}

TEST_P(RelocateSequenceTest, OverlappingOntoItselfIsAProgrammingError) {
    (void)AddFile(0, "A.DAT", RelocationTest::Run(10, 3));
    Open();
    EXPECT_DEATH((void)RelocateOverlapping(Handle(), 10, 10, 3), "Assertion failed: flength > 0");
}

// The highest free cluster that no virtual file holds: where tables grow to.
CLUSTER HighestUsableFreeCluster(RDWRHandle handle) {
    CLUSTER cluster = 0;
    EXPECT_TRUE(FindLastFreeCluster(handle, &cluster));
    while (cluster != 0 && IsClusterUsed(handle, cluster) == TRUE)
        EXPECT_TRUE(GetPreviousFreeCluster(handle, cluster, &cluster));
    return cluster;
}

// A run moved into the highest free clusters, right below the tables, whose
// FAT references cross into the last, partial cache block of the FAT reference
// table: the table writes that block back while the run's data already lies in
// clusters still free in the FAT. No table may take those clusters then.
TEST_P(RelocateSequenceTest, TablesWrittenDuringTheMoveLeaveTheMovedDataAlone) {
    if (FatType() == FAT12) GTEST_SKIP() << "a FAT12 reference table fits in one cache block";
    // Clusters enough for a last block that reaches below the tables.
    constexpr std::uint32_t kUnitsPerBlock = VFS_CACHE_BYTES / 4;
    const std::uint32_t clusters = kUnitsPerBlock * (FatType() == FAT16 ? 2 : 15) + 3000;
    NewVolume(clusters);
    Open();
    BuildTables();
    const CLUSTER top = HighestUsableFreeCluster(Handle());
    const CLUSTER lastBlock = (clusters + 1) / kUnitsPerBlock * kUnitsPerBlock;
    ASSERT_GT(top, lastBlock + 20) << "the tables reach below the last block";
    const CLUSTER destination = lastBlock - 20;
    const std::uint32_t length = top - destination + 1;

    NewVolume(clusters);
    (void)AddFile(0, "BIG.DAT", Run(10, length));
    Open();
    BuildTables();
    ASSERT_EQ(HighestUsableFreeCluster(Handle()), top);
    ASSERT_TRUE(EnsureClustersFree(Handle(), destination, length));
    ASSERT_TRUE(RelocateClusterSequence(Handle(), 10, destination, length));
    EXPECT_EQ(ChainOf("/BIG.DAT"), Run(destination, length));
    ExpectIntact();
}

}  // namespace
}  // namespace tidyfat::testing
