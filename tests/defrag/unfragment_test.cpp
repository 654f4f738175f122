#include "engine/defrag/unfragment.h"

#include <gtest/gtest.h>

#include <ostream>
#include <vector>

#include "engine/defrag/defrag_maps.h"
#include "tests/defrag/defrag_fixture.h"

namespace tidyfat::testing {
namespace {

using Progression = std::vector<std::pair<CLUSTER, CLUSTER>>;

class UnfragmentTest : public DefragTest {
  protected:
    int Unfragment() {
        const int result = UnfragmentFiles(Handle());
        EXPECT_EQ(GetFastSelectMap(), nullptr);
        EXPECT_EQ(GetNotFragmentedMap(), nullptr);
        return result;
    }
};

// Adjacent in-place files make one run on the drive map; nothing moves.
TEST_F(UnfragmentTest, ConsecutiveFilesStayAndAreReportedOncePerRun) {
    Make();
    File("A.TXT", {2, 3, 4});
    File("B.TXT", {5, 6});
    File("C.TXT", {10, 11, 12});
    File("H.SYS", {20}, ATTR_HIDDEN);
    const CLUSTER dir = Dir("DIR", {25});
    File("E.TXT", {26, 27}, ATTR_ARCHIVE, dir);
    File("LAST.TXT", {40, 41});  // a run that reaches the end of the FAT
    Open();
    const VolumeCheck before = Check();
    EXPECT_EQ(Unfragment(), TRUE);
    EXPECT_EQ(Marks(),
              (std::vector<Mark>{{2, O, 5}, {10, O, 3}, {20, O, 1}, {25, O, 3}, {40, O, 2}}));
    EXPECT_EQ(Progress(), (Progression{{2, 2}}));
    EXPECT_EQ(Check().labels, before.labels);
}

// The in-place blocks are drawn first; the start position steps over P.TXT.
TEST_F(UnfragmentTest, FileThatFitsTheGapIsPlacedAtItsStart) {
    Make(60);
    File("P.TXT", Clusters(2, 8));
    File("Q.TXT", Clusters(22, 4));  // the gap 10-21 holds 12 clusters
    File("F.TXT", Join({Clusters(30, 5), Clusters(40, 5)}));
    Open();
    EXPECT_EQ(Unfragment(), TRUE);
    EXPECT_EQ(Marks(), Concat({{{2, O, 8}, {22, O, 4}}, MoveMarks(30, 10, 10)}));
    EXPECT_EQ(Progress(), (Progression{{2, 24}, {10, 24}, {20, 20}}));
    const VolumeCheck check = Check();
    EXPECT_EQ(check.ClustersOf("/F.TXT"), Clusters(10, 10));
    EXPECT_EQ(check.ClustersOf("/Q.TXT"), Clusters(22, 4));
    ExpectIntact(check);
}

// The file goes to the first free run that holds it, which becomes in place;
// the start position stays in front of the gap.
TEST_F(UnfragmentTest, FileTooLargeForTheGapGoesToAFreeRunThatHoldsIt) {
    Make(60);
    File("P.TXT", Clusters(2, 8));
    File("Q.TXT", Clusters(18, 4));  // the gap 10-17 holds 8 clusters
    File("F.TXT", Join({Clusters(30, 5), Clusters(40, 5)}));
    Open();
    EXPECT_EQ(Unfragment(), TRUE);
    EXPECT_EQ(Marks(), Concat({{{2, O, 8}, {18, O, 4}}, MoveMarks(30, 45, 10)}));
    EXPECT_EQ(Progress(), (Progression{{2, 24}, {10, 24}, {10, 10}}));
    const VolumeCheck check = Check();
    EXPECT_EQ(check.ClustersOf("/F.TXT"), Clusters(45, 10));
    ExpectIntact(check);
}

struct NoRoomCase {
    const char* name;
    std::uint8_t blockAttributes;  // of the file at 18-21
    std::vector<Mark> marks;
    Progression progress;
    std::vector<CLUSTER> block;  // where the file at 18-21 ends up
};

void PrintTo(const NoRoomCase& c, std::ostream* os) {
    *os << c.name;
}

class NoFreeRunHoldsTheFile : public UnfragmentTest,
                              public ::testing::WithParamInterface<NoRoomCase> {};

// No free run of 10 clusters anywhere. A movable block behind the gap moves
// down into it; then the start position steps over the block's old place
// (in place still, but free now) to the file, which is put together where it
// lies. An unmovable block is stepped over at once.
TEST_P(NoFreeRunHoldsTheFile, BlockBehindTheGapMovesDownOrIsSteppedOver) {
    Make(40);
    File("P.TXT", Clusters(2, 8));
    File("Q.TXT", Clusters(18, 4), GetParam().blockAttributes);
    File("F.TXT", Join({Clusters(22, 5), Clusters(30, 5)}));  // free: 10-17, 27-29, 35-41
    Open();
    EXPECT_EQ(Unfragment(), TRUE);
    EXPECT_EQ(Marks(), GetParam().marks);
    EXPECT_EQ(Progress(), GetParam().progress);
    const VolumeCheck check = Check();
    EXPECT_EQ(check.ClustersOf("/Q.TXT"), GetParam().block);
    EXPECT_EQ(check.ClustersOf("/F.TXT"), Clusters(22, 10));
    ExpectIntact(check);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, NoFreeRunHoldsTheFile,
    ::testing::Values(NoRoomCase{"Movable",
                                 ATTR_ARCHIVE,
                                 Concat({{{2, O, 8}, {18, O, 4}},
                                         MoveMarks(18, 10, 4),
                                         {{22, O, 5}},
                                         MoveMarks(30, 27, 5)}),
                                 {{2, 24}, {10, 24}, {14, 24}, {22, 24}, {32, 32}},
                                 Clusters(10, 4)},
                      NoRoomCase{
                          "Unmovable",
                          ATTR_SYSTEM,
                          Concat({{{2, O, 8}, {18, O, 4}}, {{22, O, 5}}, MoveMarks(30, 27, 5)}),
                          {{2, 24}, {10, 24}, {22, 24}, {32, 32}},
                          Clusters(18, 4)}),
    [](const auto& info) { return std::string(info.param.name); });

// A gap of bad clusters only has no room: the start position steps over it.
TEST_F(UnfragmentTest, GapOfBadClustersIsSteppedOver) {
    Make();
    File("P.TXT", Clusters(2, 8));
    Bad({10, 11});
    File("Q.TXT", {12, 13});
    File("F.TXT", {20, 22});
    Open();
    EXPECT_EQ(Unfragment(), TRUE);
    EXPECT_EQ(Marks(),
              Concat({{{2, O, 8}, {12, O, 2}}, MoveMarks(20, 14, 1), MoveMarks(22, 15, 1)}));
    const VolumeCheck check = Check();
    EXPECT_EQ(check.ClustersOf("/F.TXT"), (std::vector<CLUSTER>{14, 15}));
    EXPECT_EQ(check.labels[10], BAD_CLUSTER_LABEL);
    ExpectIntact(check);
}

// F.TXT has four clusters in the gap in front of the hidden file, where it does
// not fit, and behind it too little room and no block to move down: it cannot
// be made consecutive, leaves the selection, and the run ends normally.
TEST_F(UnfragmentTest, FileThatFitsNowhereIsLeftAsItIs) {
    Make();
    File("P.TXT", Clusters(2, 8));
    File("F.TXT", Join({{20, 21}, Clusters(10, 4)}));
    File("H.SYS", {14}, ATTR_HIDDEN);
    Bad(Clusters(15, 5));
    Bad(Clusters(22, 17));  // 39-41 stay free for the maps
    Open();
    const VolumeCheck before = Check();
    EXPECT_EQ(Unfragment(), TRUE);
    EXPECT_EQ(Marks(), (std::vector<Mark>{{2, O, 8}, {14, O, 1}}));
    EXPECT_EQ(Progress(), (Progression{{2, 22}, {10, 22}, {15, 22}, {15, 15}}));
    EXPECT_EQ(Check().labels, before.labels);
}

// Q.TXT, moved down over F.TXT's first cluster, takes the start position past
// it, so the loop never selects F.TXT again; the room Q.TXT left (19-23) holds
// F.TXT now, and the last pass moves it there. No free run held five before.
TEST_F(UnfragmentTest, FileTheLoopLeftFragmentedGoesToTheRoomItsMovesMade) {
    Make(60);
    File("P.TXT", Clusters(2, 8));
    File("F.TXT", Join({{10}, Clusters(35, 4)}));
    File("Q.TXT", Clusters(12, 8));
    File("R.TXT", Clusters(24, 11));
    Bad({39, 44, 49, 54, 59});  // free above: 40-43, 45-48, 50-53, 55-58, 60-61
    Open();
    EXPECT_EQ(Unfragment(), TRUE);
    const VolumeCheck check = Check();
    EXPECT_EQ(check.ClustersOf("/Q.TXT"), Clusters(10, 8));
    EXPECT_EQ(check.ClustersOf("/F.TXT"), Clusters(19, 5));
    EXPECT_EQ(check.ClustersOf("/R.TXT"), Clusters(24, 11));
    ExpectIntact(check);
}

TEST_F(UnfragmentTest, FailedReadWriteOrAllocationEndsTheMethodAndLeavesTheVolumeSound) {
    Make(40);
    File("P.TXT", Clusters(2, 8));
    File("Q.TXT", Clusters(18, 4));
    File("F.TXT", Join({Clusters(22, 5), Clusters(30, 5)}));
    const CLUSTER dir = Dir("DIR", {27, 10});
    File("G.TXT", {28, 11}, ATTR_ARCHIVE, dir);
    for (const Fault fault : {Fault::kRead, Fault::kWrite, Fault::kAllocation}) {
        unsigned failed = 0;
        (void)ReplayFaults(
            fault, [&] { return Unfragment(); },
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
