#include "engine/defrag/crunch.h"

#include <gtest/gtest.h>

#include <vector>

#include "tests/defrag/defrag_fixture.h"

namespace tidyfat::testing {
namespace {

using Progression = std::vector<std::pair<CLUSTER, CLUSTER>>;

// Crunching draws the destination before the source.
std::vector<Mark> CrunchMarks(CLUSTER from, CLUSTER to, CLUSTER n) {
    return {{to, W, n}, {from, R, n}, {from, F, n}, {to, O, n}};
}

class CrunchTest : public DefragTest {};

// Placer and seeker go up together; every used movable cluster is reported in
// place once and nothing moves.
TEST_F(CrunchTest, PackedVolumeReportsEachUsedClusterOnceAndMovesNothing) {
    Make();
    File("A.TXT", {2, 3, 4});
    File("B.TXT", {5});
    File("H.SYS", {6}, ATTR_HIDDEN);
    File("C.TXT", {8, 7});
    Open();
    const VolumeCheck before = Check();
    EXPECT_EQ(CrunchVolume(Handle()), TRUE);
    EXPECT_EQ(
        SingleMarks(),
        (std::vector<Mark>{{2, O, 1}, {3, O, 1}, {4, O, 1}, {5, O, 1}, {7, O, 1}, {8, O, 1}}));
    EXPECT_EQ(Marks(), std::vector<Mark>{});
    EXPECT_EQ(
        Progress(),
        (Progression{{2, 9}, {3, 9}, {4, 9}, {5, 9}, {6, 9}, {7, 9}, {7, 9}, {8, 9}, {42, 42}}));
    EXPECT_EQ(Check().labels, before.labels);
}

// The free run in front of the file reaches it: one overlapping move.
TEST_F(CrunchTest, ConsecutiveFileBehindFreeClustersSlidesDownInOneMove) {
    Make();
    File("A.TXT", Clusters(5, 6));
    Open();
    EXPECT_EQ(CrunchVolume(Handle()), TRUE);
    EXPECT_EQ(Marks(), CrunchMarks(5, 2, 6));
    EXPECT_EQ(Progress(), (Progression{{2, 11}, {3, 11}, {4, 11}, {5, 11}, {42, 42}}));
    const VolumeCheck check = Check();
    EXPECT_EQ(check.ClustersOf("/A.TXT"), Clusters(2, 6));
    ExpectIntact(check);
}

// With the last cluster in use the seeker scans the whole FAT. The free run at
// the placer is cut at the budget before it reaches the seeker.
TEST_F(CrunchTest, LastClusterInUseIsScannedAndMovedDown) {
    Make();
    File("A.TXT", {41});
    Open();
    EXPECT_EQ(CrunchVolume(Handle()), TRUE);
    EXPECT_EQ(Marks(), CrunchMarks(41, 2, 1));
    const Progression progress = Progress();
    ASSERT_EQ(progress.size(), 41u);
    EXPECT_EQ(progress.front(), (std::pair<CLUSTER, CLUSTER>{2, 42}));
    EXPECT_EQ(progress[39], (std::pair<CLUSTER, CLUSTER>{41, 42}));
    EXPECT_EQ(progress.back(), (std::pair<CLUSTER, CLUSTER>{42, 42}));
    EXPECT_EQ(Check().ClustersOf("/A.TXT"), std::vector<CLUSTER>{2});
}

TEST_F(CrunchTest, UnmovableClusterAtThePlacerIsSteppedOver) {
    Make();
    File("H.SYS", {2}, ATTR_SYSTEM);
    File("A.TXT", {5, 6});
    Open();
    EXPECT_EQ(CrunchVolume(Handle()), TRUE);
    EXPECT_EQ(Marks(), CrunchMarks(5, 3, 2));
    EXPECT_EQ(Progress(), (Progression{{2, 7}, {3, 7}, {4, 7}, {5, 7}, {5, 7}, {42, 42}}));
    const VolumeCheck check = Check();
    EXPECT_EQ(check.ClustersOf("/A.TXT"), (std::vector<CLUSTER>{3, 4}));
    EXPECT_EQ(check.ClustersOf("/H.SYS"), std::vector<CLUSTER>{2});
    ExpectIntact(check);
}

class FreeRunEndsBeforeTheSeeker : public CrunchTest, public ::testing::WithParamInterface<bool> {};

// The free run at 2 ends at the bad or unmovable 3: as much of the run at the
// seeker as it holds moves there apart, then the rest slides in behind 3,
// which stays as it was.
TEST_P(FreeRunEndsBeforeTheSeeker, MovesWhatTheRunHoldsAndKeepsTheClusterBetween) {
    Make();
    if (GetParam())
        Bad({3});
    else
        File("H.SYS", {3}, ATTR_HIDDEN);
    File("F.TXT", {4, 5, 6});
    Open();
    EXPECT_EQ(CrunchVolume(Handle()), TRUE);
    EXPECT_EQ(Marks(), Concat({CrunchMarks(4, 2, 1), CrunchMarks(5, 4, 2)}));
    const VolumeCheck check = Check();
    EXPECT_EQ(check.ClustersOf("/F.TXT"), (std::vector<CLUSTER>{2, 4, 5}));
    EXPECT_EQ(check.labels[3], GetParam() ? BAD_CLUSTER_LABEL : END_OF_CHAIN_LABEL);
    ExpectIntact(check);
}

INSTANTIATE_TEST_SUITE_P(BadOrUnmovable, FreeRunEndsBeforeTheSeeker, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Bad" : "Unmovable"; });

TEST_F(CrunchTest, StopRequestEndsTheRunWithWhatMovedStayingMoved) {
    Make();
    File("A.TXT", {5, 6, 7});
    File("B.TXT", {10, 11});
    Open();
    Host().StopAtPoll(5);
    EXPECT_EQ(CrunchVolume(Handle()), TRUE);
    EXPECT_EQ(Host().Polls(), 5u);
    EXPECT_EQ(Marks(), CrunchMarks(5, 2, 3));
    EXPECT_EQ(Progress(), (Progression{{2, 12}, {3, 12}, {4, 12}, {5, 12}}));
    const VolumeCheck check = Check();
    EXPECT_EQ(check.ClustersOf("/A.TXT"), Clusters(2, 3));
    EXPECT_EQ(check.ClustersOf("/B.TXT"), Clusters(10, 2));
    ExpectIntact(check);
}

// The only free cluster holds the fixed-cluster map: nothing may be
// relocated, which fails crunching.
TEST_F(CrunchTest, NoRoomToRelocateFails) {
    Make();
    File("A.TXT", {4, 2, 3});
    File("B.TXT", Clusters(5, 36));
    Open();
    EXPECT_EQ(CrunchVolume(Handle()), FALSE);
    EXPECT_EQ(Host().Calls().size(), 0u);
}

TEST_F(CrunchTest, FailedReadWriteOrAllocationFailsAndLeavesTheVolumeSound) {
    Make();
    File("A.TXT", {5, 6, 12});
    const CLUSTER dir = Dir("DIR", {9, 10});
    File("B.TXT", {14, 15}, ATTR_ARCHIVE, dir);
    Bad({3});
    for (const Fault fault : {Fault::kRead, Fault::kWrite, Fault::kAllocation}) {
        unsigned failed = 0;
        (void)ReplayFaults(
            fault, [&] { return CrunchVolume(Handle()); },
            [&](unsigned long, int result) {
                EXPECT_TRUE(result == FALSE || fault == Fault::kAllocation);
                failed += result == FALSE ? 1 : 0;
                ExpectIntact(Check(), true);
            });
        EXPECT_GT(failed, 0u);
    }
}

}  // namespace
}  // namespace tidyfat::testing
