#include "engine/defrag/full_defrag.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <vector>

#include "engine/defrag/defrag_maps.h"
#include "engine/relocation/dir_references.h"
#include "engine/relocation/fat_references.h"
#include "engine/support/error_trace.h"
#include "engine/vfs/keep_free.h"
#include "tests/defrag/defrag_fixture.h"

namespace tidyfat::testing {
namespace {

using Progression = std::vector<std::pair<CLUSTER, CLUSTER>>;

class FullDefragTest : public DefragTest {
  protected:
    int Place(CLUSTER clustertoplace, CLUSTER clustertobereplaced, CLUSTER* stop) {
        return FullDefragPlace(Handle(), clustertoplace, clustertobereplaced, stop);
    }
};

// Case 1 only: nothing moves and each file is reported once in its place.
TEST_F(FullDefragTest, PackedVolumeMovesNothingAndReportsEachFileOnce) {
    Make();
    File("A.TXT", {2, 3, 4});
    const CLUSTER dir = Dir("DIR", {5});
    File("C.TXT", {6, 7}, ATTR_ARCHIVE, dir);
    File("B.TXT", {8});
    Open();
    const VolumeCheck before = Check();
    EXPECT_EQ(FullyDefragmentVolume(Handle()), TRUE);
    EXPECT_EQ(Marks(), (std::vector<Mark>{{2, O, 3}, {5, O, 1}, {6, O, 2}, {8, O, 1}}));
    EXPECT_EQ(Progress(), (Progression{{2, 9}, {5, 9}, {6, 9}, {8, 9}, {9, 9}}));
    const VolumeCheck after = Check();
    EXPECT_EQ(after.labels, before.labels);
    EXPECT_EQ(after.ClustersOf("/DIR/"), std::vector<CLUSTER>{5});
    ExpectIntact(after);
    EXPECT_EQ(GetFastSelectMap(), nullptr);
}

// Case 2: the run slides down into the free space in one move.
TEST_F(FullDefragTest, FileBehindFreeSpaceSlidesDownInOneMove) {
    Make();
    File("P.TXT", Clusters(2, 8));
    File("A.TXT", Clusters(20, 5));
    Open();
    CLUSTER stop = 0;
    EXPECT_EQ(Place(20, 10, &stop), TRUE);
    EXPECT_EQ(stop, 15u);
    EXPECT_EQ(Marks(), MoveMarks(20, 10, 5));
    const VolumeCheck check = Check();
    EXPECT_EQ(check.ClustersOf("/A.TXT"), Clusters(10, 5));
    for (CLUSTER c = 15; c <= 24; c++) EXPECT_EQ(check.labels[c], FREE_CLUSTER_LABEL) << c;
    ExpectIntact(check);
}

// Case 3 fills the free run, case 5 pushes the next file aside, case 3 again
// takes the rest.
TEST_F(FullDefragTest, FileFillsTheFreeRunThenPushesTheBlockingFileAside) {
    Make();
    File("P.TXT", Clusters(2, 8));
    File("B.TXT", {13, 14});
    File("A.TXT", Clusters(20, 5));
    Open();
    CLUSTER stop = 0;
    EXPECT_EQ(Place(20, 10, &stop), TRUE);
    EXPECT_EQ(stop, 15u);
    EXPECT_EQ(Marks(),
              Concat({MoveMarks(20, 10, 3), MoveMarks(13, 15, 2, U), MoveMarks(23, 13, 2)}));
    const VolumeCheck check = Check();
    EXPECT_EQ(check.ClustersOf("/A.TXT"), Clusters(10, 5));
    EXPECT_EQ(check.ClustersOf("/B.TXT"), (std::vector<CLUSTER>{15, 16}));
    ExpectIntact(check);
}

class BlockedDestination : public FullDefragTest, public ::testing::WithParamInterface<bool> {};

// Case 4: the file goes on past the bad or unmovable cluster; stop counts it.
TEST_P(BlockedDestination, FileContinuesBeyondAClusterThatCannotHoldIt) {
    Make();
    File("P.TXT", Clusters(2, 8));
    if (GetParam())
        Bad({12});
    else
        File("H.SYS", {12}, ATTR_HIDDEN | ATTR_SYSTEM);
    File("A.TXT", Clusters(20, 5));
    Open();
    CLUSTER stop = 0;
    EXPECT_EQ(Place(20, 10, &stop), TRUE);
    EXPECT_EQ(stop, 16u);
    EXPECT_EQ(Marks(), Concat({MoveMarks(20, 10, 2), MoveMarks(22, 13, 3)}));
    const VolumeCheck check = Check();
    EXPECT_EQ(check.ClustersOf("/A.TXT"), (std::vector<CLUSTER>{10, 11, 13, 14, 15}));
    EXPECT_EQ(check.labels[12], GetParam() ? BAD_CLUSTER_LABEL : END_OF_CHAIN_LABEL);
    ExpectIntact(check);
}

INSTANTIATE_TEST_SUITE_P(BadOrUnmovable, BlockedDestination, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Bad" : "Unmovable"; });

// The relocation budget is one cluster: every slide, fill and push moves one.
TEST_F(FullDefragTest, BudgetOfOneClusterMovesOneClusterAtATime) {
    Make();
    File("P.TXT", Clusters(2, 8));
    File("B.TXT", Clusters(11, 3));
    File("A.TXT", {14, 15});
    File("D.TXT", Clusters(16, 3));
    File("Q.TXT", Clusters(19, 18));  // 37-41 stay free: 10 and the virtual files
    Open();
    // The relocation tables take their clusters before the budget is fixed.
    CLUSTER referrer = 0;
    DirectoryPosition pos{};
    std::int16_t found = 0;
    ASSERT_EQ(FindClusterInFAT(Handle(), 3, &referrer), TRUE);
    ASSERT_EQ(CreateFatReferedMap(Handle()), TRUE);
    ASSERT_EQ(FindClusterInDirectories(Handle(), 2, &pos, &found), TRUE);
    std::uint32_t budget = 0;
    ASSERT_EQ(GetMaxRelocatableSize(Handle(), &budget), TRUE);
    ASSERT_EQ(budget, 1u);

    CLUSTER stop = 0;
    EXPECT_EQ(Place(14, 10, &stop), TRUE);
    EXPECT_EQ(stop, 12u);
    EXPECT_EQ(Marks(),
              Concat({MoveMarks(14, 10, 1), MoveMarks(11, 14, 1, U), MoveMarks(15, 11, 1)}));
    EXPECT_EQ(Place(16, 15, &stop), TRUE);
    EXPECT_EQ(stop, 18u);
    const std::vector<Mark> marks = Marks();
    EXPECT_EQ(std::vector<Mark>(marks.begin() + 12, marks.end()),
              Concat({MoveMarks(16, 15, 1), MoveMarks(17, 16, 1), MoveMarks(18, 17, 1)}));
    const VolumeCheck check = Check();
    EXPECT_EQ(check.ClustersOf("/A.TXT"), (std::vector<CLUSTER>{10, 11}));
    EXPECT_EQ(check.ClustersOf("/B.TXT"), (std::vector<CLUSTER>{14, 12, 13}));
    EXPECT_EQ(check.ClustersOf("/D.TXT"), Clusters(15, 3));
    ExpectIntact(check);
}

// No free run holds the blocking file: its first clusters go to the first free
// run there is, and the file to place takes their place.
TEST_F(FullDefragTest, BlockingFileLargerThanEveryFreeRunIsPushedAsideInPart) {
    Make();
    File("P.TXT", Clusters(2, 8));
    File("B.TXT", Clusters(10, 8));
    File("A.TXT", {21, 22});  // free runs: 18-20, 30-32, 38-41
    File("C.TXT", Clusters(23, 7));
    File("D.TXT", Clusters(33, 5));
    Open();
    CLUSTER stop = 0;
    EXPECT_EQ(Place(21, 10, &stop), TRUE);
    EXPECT_EQ(stop, 12u);
    EXPECT_EQ(Marks(), Concat({MoveMarks(10, 18, 3, U), MoveMarks(21, 10, 2)}));
    const VolumeCheck check = Check();
    EXPECT_EQ(check.ClustersOf("/A.TXT"), (std::vector<CLUSTER>{10, 11}));
    EXPECT_EQ(check.ClustersOf("/B.TXT"), Join({Clusters(18, 3), Clusters(13, 5)}));
    ExpectIntact(check);
}

// Only the fixed-cluster and fast-select maps fit into the free space: the
// placer ends the run at once and the method succeeds without moving anything.
TEST_F(FullDefragTest, NoRoomToRelocateEndsTheMethodWithSuccessAndNoMove) {
    Make();
    File("A.TXT", {2, 5});
    File("B.TXT", {3, 4});
    File("C.TXT", Clusters(6, 34));  // 40 and 41 stay free
    Open();
    const VolumeCheck before = Check();
    EXPECT_EQ(FullyDefragmentVolume(Handle()), TRUE);
    EXPECT_EQ(Marks(), std::vector<Mark>{});
    EXPECT_EQ(Progress(), (Progression{{2, 40}}));
    EXPECT_EQ(Check().labels, before.labels);
    EXPECT_EQ(GetFastSelectMap(), nullptr);
}

// A directory pushed aside keeps its place in the selection at its new first
// cluster, is placed later in the order of first clusters, and its "." entry
// and its subdirectory's ".." follow it.
TEST_F(FullDefragTest, PushedAsideDirectoryIsSelectedAgainAtItsNewPlace) {
    Make();
    File("A.TXT", {2, 5});
    const CLUSTER dir = Dir("DIR", {3, 4});
    File("C.TXT", {7}, ATTR_ARCHIVE, dir);
    Open();
    EXPECT_EQ(FullyDefragmentVolume(Handle()), TRUE);
    EXPECT_EQ(Marks(), Concat({{{2, O, 1}},
                               MoveMarks(3, 8, 2, U),
                               MoveMarks(5, 3, 1),
                               MoveMarks(7, 4, 1),
                               MoveMarks(8, 5, 2)}));
    EXPECT_EQ(Progress(), (Progression{{2, 7}, {4, 7}, {5, 7}, {7, 7}}));
    const VolumeCheck check = Check();
    EXPECT_EQ(check.ClustersOf("/A.TXT"), (std::vector<CLUSTER>{2, 3}));
    EXPECT_EQ(check.ClustersOf("/DIR/C.TXT"), std::vector<CLUSTER>{4});
    EXPECT_EQ(check.ClustersOf("/DIR/"), (std::vector<CLUSTER>{5, 6}));
    ExpectIntact(check);
}

// The chain is followed from the label of the last cluster placed, so the
// placer never walks past the end of the volume: it stops with a bad file system.
TEST_F(FullDefragTest, PlacementRunningPastTheLastClusterFailsAsABadFileSystem) {
    Make();
    File("A.TXT", {10, 11});
    Bad({41});
    Open();
    CLUSTER stop = 0;
    EXPECT_EQ(Place(10, 40, &stop), FAIL);
    EXPECT_EQ(GetFTEerror(), FTE_FILESYSTEM_BAD);
    EXPECT_EQ(Marks(), MoveMarks(10, 40, 1));
    const VolumeCheck check = Check();
    EXPECT_EQ(check.ClustersOf("/A.TXT"), (std::vector<CLUSTER>{40, 11}));
    ExpectIntact(check);
}

// Every failure ends the method with FALSE, the fast-select map released and
// the volume sound (an interrupted move may leave lost clusters, never damage).
TEST_F(FullDefragTest, FailedReadWriteOrAllocationEndsTheMethodAndLeavesTheVolumeSound) {
    Make();
    File("A.TXT", {2, 9, 12});
    const CLUSTER dir = Dir("DIR", {3, 4});
    File("C.TXT", {7, 8, 5}, ATTR_ARCHIVE, dir);
    File("H.SYS", {6}, ATTR_HIDDEN);
    File("B.TXT", Clusters(14, 4));
    for (const Fault fault : {Fault::kRead, Fault::kWrite, Fault::kAllocation}) {
        unsigned failed = 0;
        (void)ReplayFaults(
            fault, [&] { return FullyDefragmentVolume(Handle()); },
            [&](unsigned long, int result) {
                EXPECT_TRUE(result == FALSE || fault == Fault::kAllocation);
                failed += result == FALSE ? 1 : 0;
                EXPECT_EQ(GetFastSelectMap(), nullptr);
                ExpectIntact(Check(), true);
            });
        EXPECT_GT(failed, 0u);
    }
}

}  // namespace
}  // namespace tidyfat::testing
