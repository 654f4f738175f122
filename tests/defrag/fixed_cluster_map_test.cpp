#include "engine/defrag/fixed_cluster_map.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "engine/support/engine_alloc.h"
#include "tests/defrag/defrag_fixture.h"

namespace tidyfat::testing {
namespace {

class FixedClusterMapTest : public DefragTest {
  protected:
    // The clusters 0 .. labels - 1 that the map says may not move.
    std::set<CLUSTER> Unmovable() {
        std::set<CLUSTER> fixed;
        for (CLUSTER c = 0; c < Labels(); c++) {
            int movable = -1;
            EXPECT_EQ(IsClusterMovable(Handle(), c, &movable), TRUE) << c;
            EXPECT_TRUE(movable == 0 || movable == 1) << c;
            if (movable == 0) fixed.insert(c);
        }
        return fixed;
    }
    std::vector<std::string> Logs() { return Host().Messages(HostCall::kLogMessage); }
};

class FixedClusterMapTypes : public FixedClusterMapTest,
                             public ::testing::WithParamInterface<int> {};

TEST_P(FixedClusterMapTypes, VolumeWithoutHiddenOrSystemFilesLetsEveryClusterMove) {
    Make(GetParam() == FAT12 ? 40 : 4100, GetParam());
    const CLUSTER dir = Dir("DIR", {5, 9});
    File("A.TXT", {2, 3, 7});
    File("B.TXT", {4}, ATTR_READONLY | ATTR_ARCHIVE, dir);
    File("EMPTY.TXT", {});
    Open(false);
    ASSERT_EQ(CreateFixedClusterMap(Handle()), TRUE);
    EXPECT_EQ(Unmovable(), std::set<CLUSTER>{});
    EXPECT_EQ(Logs(), std::vector<std::string>{"Fixed cluster map created."});
}

INSTANTIATE_TEST_SUITE_P(Fat12And16, FixedClusterMapTypes, ::testing::Values(FAT12, FAT16),
                         [](const auto& info) { return "FAT" + std::to_string(info.param); });

// Hidden and system entries fix every cluster of their chains, the hidden
// directory's own clusters included but not its entries' chains; zero-length,
// deleted, volume-label and long-name entries fix nothing, whatever their
// cluster fields name.
TEST_F(FixedClusterMapTest, HiddenAndSystemChainsAreFixedAndNothingElse) {
    Make();
    File("FREE.TXT", {2, 3});
    File("HID.TXT", {4, 5, 20}, ATTR_HIDDEN);
    File("SYS.TXT", {6}, ATTR_SYSTEM | ATTR_READONLY);
    File("RO.TXT", {7}, ATTR_READONLY);
    const CLUSTER hdir = Dir("HDIR", {8, 9}, ATTR_DIRECTORY | ATTR_HIDDEN);
    File("IN.TXT", {10, 11}, ATTR_ARCHIVE, hdir);
    File("INHID.TXT", {12}, ATTR_HIDDEN, hdir);
    const CLUSTER sub = Dir("SUB", {13}, ATTR_DIRECTORY, hdir);
    File("DEEP.TXT", {14}, ATTR_SYSTEM, sub);
    File("ZERO.TXT", {}, ATTR_HIDDEN | ATTR_SYSTEM);
    File("NORMAL.TXT", {15, 16});
    Layout().AddSlot(0, DeletedSlot({ShortName("GONE.TXT"), ATTR_HIDDEN, 15, 512}));
    Layout().AddSlot(0, ShortEntry{"MYLABEL    ", ATTR_VOLUME | ATTR_HIDDEN, 16});
    std::array<std::uint8_t, 32> longName = LongNameSlot(1, true, "normal.txt", 0);
    longName[26] = 15;  // attribute 0x0F has the hidden and system bits
    Layout().AddSlot(0, longName);
    Open(false);

    ASSERT_EQ(CreateFixedClusterMap(Handle()), TRUE);
    EXPECT_EQ(Unmovable(), (std::set<CLUSTER>{4, 5, 6, 8, 9, 12, 14, 20}));
    EXPECT_EQ(Logs(), std::vector<std::string>{"Fixed cluster map created."});
}

TEST_F(FixedClusterMapTest, Fat32RootChainIsFixedOnAVolumeWithoutHiddenFiles) {
    Make(65600, FAT32);
    File("A.TXT", {3, 4});
    Builder().SetChain({2, 30});  // the root directory spans two clusters
    Open(false);
    ASSERT_EQ(CreateFixedClusterMap(Handle()), TRUE);
    EXPECT_EQ(Unmovable(), (std::set<CLUSTER>{2, 30}));
}

// The scan in ascending order answers as IsClusterMovable does, asked for
// every cluster, for every other one, or in strides that jump over unmovable
// clusters, on volumes whose unmovable clusters lie at the first and the last
// cluster, in runs, and alone.
TEST_F(FixedClusterMapTest, AscendingScanAnswersAsTheMapDoes) {
    Make(4100, FAT16);
    File("FIRST.SYS", {2, 3, 4}, ATTR_SYSTEM);
    File("FREE.TXT", {5, 6});
    File("HID.TXT", {64, 65, 200, 4101}, ATTR_HIDDEN);  // 4101: the last cluster
    File("ALONE.SYS", {1000}, ATTR_SYSTEM);
    File("NORMAL.TXT", {1001, 1002});
    Open(false);
    ASSERT_EQ(CreateFixedClusterMap(Handle()), TRUE);
    const std::set<CLUSTER> fixed = Unmovable();
    ASSERT_EQ(fixed, (std::set<CLUSTER>{2, 3, 4, 64, 65, 200, 1000, 4101}));
    for (CLUSTER stride : {1U, 2U, 3U, 63U, 999U}) {
        for (CLUSTER first : {0U, 2U, 5U, 1000U}) {
            MovableClusterScan scan(Handle());
            for (CLUSTER c = first; c < Labels(); c += stride) {
                int movable = -1;
                ASSERT_EQ(scan.IsMovable(c, &movable), TRUE) << c;
                EXPECT_EQ(movable, fixed.count(c) ? 0 : 1)
                    << "cluster " << c << " stride " << stride << " from " << first;
            }
        }
    }
    // The same cluster asked twice.
    MovableClusterScan scan(Handle());
    for (CLUSTER c : {64U, 64U, 66U, 66U, 4101U, 4101U}) {
        int movable = -1;
        ASSERT_EQ(scan.IsMovable(c, &movable), TRUE);
        EXPECT_EQ(movable, fixed.count(c) ? 0 : 1) << c;
    }
}

// A failed read fails the creation; so does a failed allocation, but for those
// the engine can do without (a virtual file's cache). A failed creation answers
// FALSE and logs nothing; DestroyFixedClusterMap releases whatever it left.
TEST_F(FixedClusterMapTest, FailedReadOrAllocationFailsTheCreationSilently) {
    Make();
    File("HID.TXT", {4, 5, 20}, ATTR_HIDDEN);
    const CLUSTER dir = Dir("DIR", {8});
    File("SYS.TXT", {9, 2}, ATTR_SYSTEM, dir);
    const std::set<CLUSTER> fixed{2, 4, 5, 9, 20};
    for (const Fault fault : {Fault::kRead, Fault::kAllocation}) {
        unsigned failed = 0;
        (void)ReplayFaults(
            fault, [&] { return CreateFixedClusterMap(Handle()); },
            [&](unsigned long, int result) {
                EXPECT_TRUE(fault != Fault::kRead || result == FALSE) << result;
                if (result == FALSE) {
                    failed++;
                    EXPECT_EQ(Logs(), std::vector<std::string>{});
                    DestroyFixedClusterMap();
                    EXPECT_EQ(UsedVirtualFiles(), 0);
                } else {
                    EXPECT_EQ(result, TRUE);
                    EXPECT_EQ(Unmovable(), fixed);
                    EXPECT_EQ(Logs(), std::vector<std::string>{"Fixed cluster map created."});
                }
            },
            false);
        EXPECT_GT(failed, 0u);
    }
}

TEST_F(FixedClusterMapTest, AskingWithoutAMapIsAProgrammingError) {
    Make();
    Open(false);
    int movable = 0;
    EXPECT_DEATH((void)IsClusterMovable(Handle(), 2, &movable), "Assertion failed: .*line");
}

}  // namespace
}  // namespace tidyfat::testing
