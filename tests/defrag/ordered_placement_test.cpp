#include "engine/defrag/ordered_placement.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "tests/defrag/defrag_fixture.h"

namespace tidyfat::testing {
namespace {

class OrderedPlacementTest : public DefragTest {
  protected:
    // The status lines the selectors sent.
    std::vector<std::string> Status() { return Host().Messages(HostCall::kSmallMessage); }
};

// Files only in the root: the directories-first walk finds no directory, and
// the files are placed in the order of their entries, pushing aside what lies
// in the way.
TEST_F(OrderedPlacementTest, DirectoriesFirstOnAFlatRootPlacesFilesInEntryOrder) {
    Make();
    File("X.TXT", {10, 11});
    File("Y.TXT", {2, 3});
    File("Z", {6});
    Open();
    EXPECT_EQ(DirectoriesFirstDefrag(Handle()), TRUE);
    EXPECT_EQ(Status(), (std::vector<std::string>{" Defragmenting: X.TXT", " Defragmenting: Y.TXT",
                                                  " Defragmenting: Z"}));
    const VolumeCheck check = Check();
    EXPECT_EQ(check.ClustersOf("/X.TXT"), (std::vector<CLUSTER>{2, 3}));
    EXPECT_EQ(check.ClustersOf("/Y.TXT"), (std::vector<CLUSTER>{4, 5}));
    EXPECT_EQ(check.ClustersOf("/Z"), std::vector<CLUSTER>{6});
    ExpectIntact(check);
}

struct OrderCase {
    const char* name;
    int (*method)(RDWRHandle);
    std::vector<std::string> order;  // paths, in the order they are placed
};

class PlacementOrder : public OrderedPlacementTest,
                       public ::testing::WithParamInterface<OrderCase> {};

// A tree laid out against every order, with a hidden file at 2 that stays, and
// slots no selector may take: a long-name slot, a deleted entry naming a free
// cluster, a volume label and an empty file. One status line per placement,
// and the placed entries packed from 3 on in that order.
TEST_P(PlacementOrder, PlacesTheTreeInItsOrder) {
    Make(60);
    File("H.SYS", {2}, ATTR_HIDDEN | ATTR_SYSTEM);
    Layout().AddSlot(0, LongNameSlot(1, true, "a file.txt", 0));
    File("A.TXT", {10, 11});
    const CLUSTER dir1 = Dir("DIR1", {8});
    File("B.TXT", {9});
    Layout().AddSlot(0, DeletedSlot({ShortName("GONE.TXT"), 0, 20, 512}));
    Layout().AddSlot(0, ShortEntry{"TIDYVOL    ", ATTR_VOLUME, 0});
    File("Z.TXT", {});
    File("C.TXT", {6, 7}, ATTR_ARCHIVE, dir1);
    const CLUSTER sub = Dir("SUB", {5}, ATTR_DIRECTORY, dir1);
    File("D.TXT", {3, 4}, ATTR_ARCHIVE, sub);
    Open();
    const VolumeCheck before = Check();

    EXPECT_EQ(GetParam().method(Handle()), TRUE);

    std::vector<std::string> status;
    std::map<std::string, std::vector<CLUSTER>> expected;
    CLUSTER next = 3;
    for (const std::string& path : GetParam().order) {
        const bool dir = path.back() == '/';
        const std::string stem = path.substr(0, path.size() - (dir ? 1 : 0));
        status.push_back(" Defragmenting: " + stem.substr(stem.rfind('/') + 1));
        const auto size = static_cast<CLUSTER>(before.ClustersOf(path).size());
        expected[path] = Clusters(next, size);
        next += size;
    }
    EXPECT_EQ(Status(), status);
    const VolumeCheck check = Check();
    for (const auto& [path, clusters] : expected)
        EXPECT_EQ(check.ClustersOf(path), clusters) << path;
    EXPECT_EQ(check.ClustersOf("/H.SYS"), std::vector<CLUSTER>{2});
    ExpectIntact(check);
}

INSTANTIATE_TEST_SUITE_P(
    Methods, PlacementOrder,
    ::testing::Values(
        OrderCase{"FilesFirst",
                  FilesFirstDefrag,
                  {"/A.TXT", "/B.TXT", "/DIR1/C.TXT", "/DIR1/SUB/D.TXT", "/DIR1/", "/DIR1/SUB/"}},
        OrderCase{"DirectoriesFirst",
                  DirectoriesFirstDefrag,
                  {"/DIR1/", "/DIR1/SUB/", "/A.TXT", "/B.TXT", "/DIR1/C.TXT", "/DIR1/SUB/D.TXT"}},
        OrderCase{"DirectoriesWithFiles",
                  DirectoriesWithFilesDefrag,
                  {"/A.TXT", "/DIR1/", "/B.TXT", "/DIR1/C.TXT", "/DIR1/SUB/", "/DIR1/SUB/D.TXT"}}),
    [](const auto& info) { return std::string(info.param.name); });

// A directory walk that cannot read its sectors fails the selection, and the
// method with it.
TEST_F(OrderedPlacementTest, FailedReadOrAllocationEndsTheMethodAndLeavesTheVolumeSound) {
    Make();
    File("A.TXT", {10, 11});
    const CLUSTER dir = Dir("DIR", {4, 8});
    File("B.TXT", {2, 5}, ATTR_ARCHIVE, dir);
    // The two-walk selectors share their callbacks; the third walks differently.
    for (int (*method)(RDWRHandle) : {FilesFirstDefrag, DirectoriesWithFilesDefrag}) {
        for (const Fault fault : {Fault::kRead, Fault::kAllocation}) {
            unsigned failed = 0;
            (void)ReplayFaults(
                fault, [&] { return method(Handle()); },
                [&](unsigned long, int result) {
                    EXPECT_TRUE(result == FALSE || fault == Fault::kAllocation);
                    failed += result == FALSE ? 1 : 0;
                    ExpectIntact(Check(), true);
                },
                true, 20);
            EXPECT_GT(failed, 0u);
        }
    }
}

}  // namespace
}  // namespace tidyfat::testing
