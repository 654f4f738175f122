/*
 * Checks the two bitmaps that steer file selection: the fast-select map, with a bit for the first
 * cluster of each file or directory still to be placed, and the not-fragmented map, with a bit for
 * each cluster already in place. The fast-select map must be created first, because building the
 * other one clears bits in it. Tests read both back as sets of cluster numbers and compare them
 * with a layout whose files lie at known clusters.
 */
#include "engine/defrag/defrag_maps.h"

#include <gtest/gtest.h>

#include <set>
#include <vector>

#include "engine/vfs/vfs_bitfield.h"
#include "tests/defrag/defrag_fixture.h"

namespace tidyfat::testing {
namespace {

class DefragMapsTest : public DefragTest {
  protected:
    // Consecutive and fragmented files and directories, movable and not, and
    // entries the walks must pass over.
    void LayOut() {
        Make();
        File("A.TXT", {2, 3, 4});
        File("B.TXT", {5, 8, 9});
        File("H.TXT", {6, 7}, ATTR_HIDDEN);
        // HD itself cannot move, but the files inside it can: 11 and 13 are expected in the
        // fast-select map, 10 is not.
        const CLUSTER hd = Dir("HD", {10}, ATTR_DIRECTORY | ATTR_SYSTEM);
        File("C.TXT", {11, 12}, ATTR_ARCHIVE, hd);
        File("D.TXT", {13, 15}, ATTR_ARCHIVE, hd);
        File("Z.TXT", {});
        // The deleted entry still names cluster 8, which is now the second cluster of B.TXT; a
        // walk that took it for a file would set bit 8.
        Layout().AddSlot(0, DeletedSlot({ShortName("GONE.TXT"), 0, 8, 512}));
        Dir("DIR", {16});
        const CLUSTER fd = Dir("FD", {17, 19});
        File("E.TXT", {18}, ATTR_ARCHIVE, fd);
    }

    static std::set<CLUSTER> SetBits(VirtualDirectoryEntry* map, CLUSTER labels) {
        std::set<CLUSTER> set;
        // Goes through all labels, 0 and 1 included, so that a stray bit outside the data clusters
        // shows up too.
        for (CLUSTER c = 0; c < labels; c++) {
            std::int16_t bit = 0;
            EXPECT_EQ(GetVFSBitfieldBit(map, c, &bit), TRUE);
            if (bit) set.insert(c);
        }
        return set;
    }
    std::set<CLUSTER> FastSelect() { return SetBits(GetFastSelectMap(), Labels()); }
    std::set<CLUSTER> NotFragmented() { return SetBits(GetNotFragmentedMap(), Labels()); }
};

TEST_F(DefragMapsTest, FastSelectMapHoldsTheFirstClustersOfMovableFilesAndDirectories) {
    LayOut();
    Open();
    ASSERT_EQ(CreateFastSelectMap(Handle()), 1);
    // Not H.TXT and HD (unmovable), Z.TXT (no cluster) or GONE.TXT (deleted).
    EXPECT_EQ(FastSelect(), (std::set<CLUSTER>{2, 5, 11, 13, 16, 17, 18}));
    EXPECT_EQ(GetNotFragmentedMap(), nullptr);
}

// Consecutive movable files and every unmovable cluster are in place and out of
// the selection; only the fragmented files stay to be placed.
TEST_F(DefragMapsTest, NotFragmentedMapTakesConsecutiveFilesAndUnmovableClustersOutOfSelection) {
    LayOut();
    Open();
    ASSERT_EQ(CreateFastSelectMap(Handle()), 1);
    ASSERT_EQ(CreateNotFragmentedMap(Handle()), 1);
    const std::set<CLUSTER> inPlace = NotFragmented();
    EXPECT_EQ(inPlace, (std::set<CLUSTER>{2, 3, 4, 6, 7, 10, 11, 12, 16, 18}));
    const std::set<CLUSTER> selectable = FastSelect();
    // The first clusters of B.TXT, D.TXT and FD, the three chains with gaps.
    EXPECT_EQ(selectable, (std::set<CLUSTER>{5, 13, 17}));
    for (const CLUSTER c : inPlace) EXPECT_EQ(selectable.count(c), 0u) << c;
}

TEST_F(DefragMapsTest, MarkingAndSwappingKeepBothMapsInStep) {
    LayOut();
    Open();
    ASSERT_EQ(CreateFastSelectMap(Handle()), 1);
    // Bit 5 was set and bit 30 clear, so the swap moves the selection of B.TXT to 30.
    EXPECT_EQ(SwapClustersInFastSelectMap(5, 30), TRUE);  // only the fast-select map yet
    EXPECT_EQ(FastSelect(), (std::set<CLUSTER>{2, 11, 13, 16, 17, 18, 30}));
    ASSERT_EQ(CreateNotFragmentedMap(Handle()), 1);

    // Takes a first cluster and a length: 13 leaves the selection, and 13, 14 and 15 count as in
    // place.
    ASSERT_EQ(MarkFileAsContinous(13, 3), TRUE);
    EXPECT_EQ(FastSelect(), (std::set<CLUSTER>{17, 30}));
    EXPECT_EQ(NotFragmented(), (std::set<CLUSTER>{2, 3, 4, 6, 7, 10, 11, 12, 13, 14, 15, 16, 18}));

    // Both maps exchange their bits: 30 was selectable and 13 in place, and afterwards it is the
    // other way round.
    ASSERT_EQ(SwapClustersInFastSelectMap(13, 30), TRUE);
    EXPECT_EQ(FastSelect(), (std::set<CLUSTER>{13, 17}));
    EXPECT_EQ(NotFragmented(), (std::set<CLUSTER>{2, 3, 4, 6, 7, 10, 11, 12, 14, 15, 16, 18, 30}));

    DestroyNotFragmentedMap();
    DestroyFastSelectMap();
    EXPECT_EQ(GetFastSelectMap(), nullptr);
    EXPECT_EQ(GetNotFragmentedMap(), nullptr);
    EXPECT_EQ(SwapClustersInFastSelectMap(13, 30), FALSE);
    EXPECT_EQ(UsedVirtualFiles(), 1);  // the fixed-cluster map
}

// The creators answer -1 on failure; what they leave is released by the
// destroyers.
TEST_F(DefragMapsTest, FailedReadOrAllocationGivesMinusOne) {
    LayOut();
    // Stops at the first failure, so the destroyers below also have to cope with a second map that
    // was never begun.
    const auto both = [&] {
        if (CreateFastSelectMap(Handle()) != 1) return -1;
        return CreateNotFragmentedMap(Handle());
    };
    for (const Fault fault : {Fault::kRead, Fault::kAllocation}) {
        unsigned failed = 0;
        (void)ReplayFaults(fault, both, [&](unsigned long, int result) {
            EXPECT_TRUE(result == 1 || result == -1) << result;
            // A failed read must always surface as -1, whereas a run may get over a failed
            // allocation; its maps must then be complete.
            EXPECT_TRUE(fault != Fault::kRead || result == -1);
            if (result == -1) failed++;
            if (result == 1) {
                EXPECT_EQ(FastSelect(), (std::set<CLUSTER>{5, 13, 17}));
            }
            DestroyNotFragmentedMap();
            DestroyFastSelectMap();
            // The one file left is the fixed-cluster map that Open built, so neither creator
            // leaked a virtual file.
            EXPECT_EQ(UsedVirtualFiles(), 1);
        });
        // Guards against a replay in which no fault took effect, which would pass the checks above
        // without testing failure.
        EXPECT_GT(failed, 0u);
    }
}

TEST_F(DefragMapsTest, NotFragmentedMapWithoutFastSelectMapIsAProgrammingError) {
    LayOut();
    Open();
    EXPECT_DEATH((void)CreateNotFragmentedMap(Handle()), "Assertion failed");
}

}  // namespace
}  // namespace tidyfat::testing
