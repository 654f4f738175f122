// Making one named chain one extent on small volumes laid out cluster by
// cluster: into free space when there is a stretch for it, else by moving
// other chains out of the stretch; never over bad or unmovable clusters, and
// the volume sound after every fault.

#include "engine/defrag/file_contiguous.h"

#include <gtest/gtest.h>

#include <ostream>
#include <vector>

#include "tests/defrag/defrag_fixture.h"

namespace tidyfat::testing {
namespace {

class FileContiguousTest : public DefragTest {
  protected:
    // MakeChainContiguous and the end of the run, as tidyfat calls them.
    int MakeWhole(CLUSTER first, ContiguousResult* result) {
        const int made = MakeChainContiguous(Handle(), first, result);
        return EndContiguousRun(Handle(), made, true);
    }

    // A nearly full volume: F.TXT in six pieces with a one-cluster file
    // between each two, and above them one-cluster files and single free
    // clusters taking turns, so that no free run holds F.TXT.
    void MakeNearlyFull() {
        Make(60);
        File("P.TXT", Clusters(2, 8));
        File("F.TXT", {10, 12, 14, 16, 18, 20});
        for (CLUSTER c = 11; c <= 19; c += 2) File("B" + std::to_string(c) + ".TXT", {c});
        File("R.TXT", Clusters(21, 9));
        for (CLUSTER c = 30; c <= 60; c += 2) File("S" + std::to_string(c) + ".TXT", {c});
    }

    void ExpectWholeAt(const VolumeCheck& check, const ContiguousResult& result) const {
        EXPECT_EQ(check.ClustersOf("/F.TXT"), Clusters(result.first, result.clusters));
    }
};

TEST_F(FileContiguousTest, WholeFileIsLeftAsItIsAndNothingIsWritten) {
    Make();
    File("F.TXT", Clusters(10, 5));
    Open();
    CountingRoute route(Handle());
    ContiguousResult result;
    EXPECT_EQ(MakeChainContiguous(Handle(), 10, &result), TRUE);
    EXPECT_EQ(result.outcome, ContiguousOutcome::kAlreadyWhole);
    EXPECT_EQ(result.clusters, 5u);
    EXPECT_EQ(route.Writes(), 0u);
}

// The stretch that keeps the first piece in place; nothing else moves.
TEST_F(FileContiguousTest, FreeSpaceNextToAPieceTakesTheRest) {
    Make();
    File("P.TXT", Clusters(2, 8));
    File("F.TXT", {10, 11, 20, 21});
    File("Q.TXT", Clusters(22, 3));
    Open();
    const VolumeCheck before = Check();
    ContiguousResult result;
    ASSERT_EQ(MakeWhole(10, &result), TRUE);
    EXPECT_EQ(result.outcome, ContiguousOutcome::kMadeWhole);
    EXPECT_EQ(result.first, 10u);
    EXPECT_EQ(result.otherChains, 0u);
    const VolumeCheck check = Check();
    ExpectWholeAt(check, result);
    EXPECT_EQ(check.ClustersOf("/P.TXT"), before.ClustersOf("/P.TXT"));
    EXPECT_EQ(check.ClustersOf("/Q.TXT"), before.ClustersOf("/Q.TXT"));
    EXPECT_TRUE(check.fatCopiesEqual);
    ExpectIntact(check);
}

TEST_F(FileContiguousTest, NoFreeRunIsLongEnoughSoOtherChainsMakeRoom) {
    MakeNearlyFull();
    Open();
    ContiguousResult result;
    ASSERT_EQ(MakeWhole(10, &result), TRUE);
    EXPECT_EQ(result.outcome, ContiguousOutcome::kMadeWhole);
    EXPECT_GT(result.otherChains, 0u);
    EXPECT_GE(result.otherClusters, result.otherChains);
    const VolumeCheck check = Check();
    ExpectWholeAt(check, result);
    EXPECT_TRUE(check.fatCopiesEqual);
    ExpectIntact(check);
}

TEST_F(FileContiguousTest, BadClusterBetweenThePiecesIsNotCovered) {
    Make();
    File("P.TXT", Clusters(2, 8));
    File("F.TXT", {10, 12});
    Bad({11});
    Open();
    ContiguousResult result;
    ASSERT_EQ(MakeWhole(10, &result), TRUE);
    EXPECT_EQ(result.outcome, ContiguousOutcome::kMadeWhole);
    const VolumeCheck check = Check();
    EXPECT_EQ(check.ClustersOf("/F.TXT"), (std::vector<CLUSTER>{13, 14}));
    EXPECT_EQ(check.labels[11], BAD_CLUSTER_LABEL);
    ExpectIntact(check);
}

// A directory made whole keeps its files, its "." and its parent's entry right.
TEST_F(FileContiguousTest, DirectoryIsMadeWhole) {
    Make();
    File("P.TXT", Clusters(2, 8));
    const CLUSTER dir = Dir("DIR", {10, 20});
    File("G.TXT", {11}, ATTR_ARCHIVE, dir);
    const CLUSTER sub = Dir("SUB", {12}, ATTR_DIRECTORY, dir);
    File("H.TXT", {13}, ATTR_ARCHIVE, sub);
    Open();
    ContiguousResult result;
    ASSERT_EQ(MakeWhole(dir, &result), TRUE);
    EXPECT_EQ(result.outcome, ContiguousOutcome::kMadeWhole);
    const VolumeCheck check = Check();
    EXPECT_EQ(check.ClustersOf("/DIR/"), Clusters(result.first, 2));
    ExpectIntact(check);
}

struct RefusalCase {
    const char* name;
    std::uint8_t attributes;
    std::vector<CLUSTER> bad;
    ContiguousOutcome outcome;
    std::uint32_t available;  // kNoStretch: the longest clear stretch
};

void PrintTo(const RefusalCase& c, std::ostream* os) {
    *os << c.name;
}

class FileContiguousRefusalTest : public FileContiguousTest,
                                  public ::testing::WithParamInterface<RefusalCase> {};

// Refused before any move: the FAT and every directory stay as they were.
TEST_P(FileContiguousRefusalTest, NothingChanges) {
    const RefusalCase& c = GetParam();
    Make();
    File("H.SYS", Clusters(2, 8), ATTR_HIDDEN | ATTR_SYSTEM);
    File("F.TXT", {10, 12, 14}, c.attributes);
    Bad(c.bad);
    Open();
    const VolumeCheck before = Check();
    ContiguousResult result;
    ASSERT_EQ(MakeWhole(10, &result), TRUE);
    EXPECT_EQ(result.outcome, c.outcome);
    EXPECT_EQ(result.available, c.available);
    const VolumeCheck check = Check();
    EXPECT_EQ(check.labels, before.labels);
    ExpectIntact(check);
}

INSTANTIATE_TEST_SUITE_P(
    Refusals, FileContiguousRefusalTest,
    ::testing::Values(RefusalCase{"HiddenFile", ATTR_HIDDEN, {}, ContiguousOutcome::kUnmovable, 0},
                      RefusalCase{"SystemFile", ATTR_SYSTEM, {}, ContiguousOutcome::kUnmovable, 0},
                      // Bad clusters every third cluster from 11 on: no two clear in a row
                      // but for the pairs between them.
                      RefusalCase{"NoStretchClearOfBadClusters",
                                  ATTR_ARCHIVE,
                                  {11, 13, 15, 18, 21, 24, 27, 30, 33, 36, 39},
                                  ContiguousOutcome::kNoStretch,
                                  2}),
    [](const ::testing::TestParamInfo<RefusalCase>& info) { return std::string(info.param.name); });

TEST_F(FileContiguousTest, StopRequestEndsBetweenMovesWithTheVolumeSound) {
    MakeNearlyFull();
    Open();
    Host().StopAtPoll(2);
    ContiguousResult result;
    ASSERT_EQ(MakeWhole(10, &result), TRUE);
    EXPECT_EQ(result.outcome, ContiguousOutcome::kStopped);
    ExpectIntact(Check());
}

TEST_F(FileContiguousTest, FailedReadWriteOrAllocationLeavesTheVolumeSound) {
    MakeNearlyFull();
    for (const Fault fault : {Fault::kRead, Fault::kWrite, Fault::kAllocation}) {
        unsigned failed = 0;
        (void)ReplayFaults(
            fault,
            [&] {
                ContiguousResult result;
                return MakeWhole(10, &result);
            },
            [&](unsigned long, int result) {
                failed += result == FALSE ? 1 : 0;
                ExpectIntact(Check(), true);
            });
        EXPECT_GT(failed, 0u);
    }
}

}  // namespace
}  // namespace tidyfat::testing
