/*
 * Checks the free-space searches on volumes built in memory or on disk images by an ImageBuilder,
 * opened as a TestVolume and searched through its handle. Small layouts have their answers written
 * out by hand; for volumes of several FAT blocks, FreeMap reads the labels one by one and the
 * scans are held against that map. The run iteration and the first-fit search share a cursor that
 * survives from call to call, so the order of calls within a test is part of what it checks. Where
 * the cost or failure of FAT reads matters, a CountingRoute on the handle counts them or makes one
 * fail.
 */
#include "engine/fat/free_space.h"

#include <gtest/gtest.h>

#include <numeric>
#include <utility>
#include <vector>

#include "engine/fat/fat_access.h"
#include "engine/support/memory_budget.h"
#include "engine/volume/boot_sector.h"
#include "engine/volume/fsinfo.h"
#include "tests/support/budget_scope.h"
#include "tests/support/counting_route.h"
#include "tests/support/engine_state.h"
#include "tests/support/image_builder.h"

namespace tidyfat {
namespace {

using testing::DefaultGeometry;
using testing::ImageBuilder;
using testing::TestVolume;

// Both ends are included, so Range(2, 9) holds eight clusters; last must not lie below first.
std::vector<CLUSTER> Range(CLUSTER first, CLUSTER last) {
    std::vector<CLUSTER> clusters(last - first + 1);
    std::iota(clusters.begin(), clusters.end(), first);
    return clusters;
}

// FAT16: 2-9 used, 10-12 free, 13 used, 14-30 free, 31 to the end used.
ImageBuilder ExampleVolume() {
    ImageBuilder builder(DefaultGeometry(FAT16));
    builder.SetChain(Range(2, 9));
    builder.SetChain({13});
    // The label count includes the reserved labels 0 and 1, so the highest cluster number is one
    // less than it.
    builder.SetChain(Range(31, builder.LabelsInFat() - 1));
    return builder;
}

using FreeSpaceTest = testing::EngineTest;

TEST_F(FreeSpaceTest, IterationOverTheFreeRuns) {
    TestVolume volume(ExampleVolume());
    RDWRHandle h = volume.Handle();
    // 99 is neither a start nor a length in this layout, so a call that left its outputs untouched
    // would fail the checks.
    CLUSTER space = 99;
    std::uint32_t length = 99;
    ASSERT_EQ(FindFirstFreeSpace(h, &space, &length), TRUE);
    EXPECT_EQ(space, 10u);
    EXPECT_EQ(length, 3u);
    ASSERT_EQ(FindNextFreeSpace(h, &space, &length), TRUE);
    EXPECT_EQ(space, 14u);
    EXPECT_EQ(length, 17u);
    // The end of the iteration is no error: the call still returns TRUE and reports it by space 0.
    // The call after that wraps round to the first run.
    ASSERT_EQ(FindNextFreeSpace(h, &space, &length), TRUE);
    EXPECT_EQ(space, 0u);
    ASSERT_EQ(FindNextFreeSpace(h, &space, &length), TRUE);
    EXPECT_EQ(space, 10u);
    EXPECT_EQ(length, 3u);
}

TEST_F(FreeSpaceTest, ScansOfTheExample) {
    TestVolume volume(ExampleVolume());
    RDWRHandle h = volume.Handle();
    struct Fit {
        std::uint32_t size;
        int result;
        CLUSTER space;
    };
    // Size 4 has to pass over 10-12, which holds three clusters; 17 fits 14-30 exactly, and 18
    // fits nowhere, which gives FALSE.
    for (const Fit& f :
         {Fit{1, TRUE, 10}, Fit{4, TRUE, 14}, Fit{17, TRUE, 14}, Fit{18, FALSE, 0}}) {
        CLUSTER space = 0;
        EXPECT_EQ(FindFirstFittingFreeSpace(h, f.size, &space), f.result) << f.size;
        if (f.result == TRUE) {
            EXPECT_EQ(space, f.space) << f.size;
        }
    }
    CLUSTER cluster = 0;
    ASSERT_EQ(FindLastFreeCluster(h, &cluster), TRUE);
    EXPECT_EQ(cluster, 30u);
    // The search looks strictly below the given cluster: from 14 it passes 13, which is used, and
    // stops at 12. Below 10 nothing is free, which is TRUE with cluster 0.
    ASSERT_EQ(GetPreviousFreeCluster(h, 14, &cluster), TRUE);
    EXPECT_EQ(cluster, 12u);
    ASSERT_EQ(GetPreviousFreeCluster(h, 10, &cluster), TRUE);
    EXPECT_EQ(cluster, 0u);
    std::uint32_t length = 0;
    // The two runs together: 3 + 17 = 20.
    ASSERT_EQ(GetFreeDiskSpace(h, &length), TRUE);
    EXPECT_EQ(length, 20u);
    // The count runs upwards from the given cluster and does not look back to the start of its
    // run: from 11 it takes 11 and 12. A used cluster gives 0.
    ASSERT_EQ(CalculateFreeSpace(h, 11, &length), TRUE);
    EXPECT_EQ(length, 2u);
    ASSERT_EQ(CalculateFreeSpace(h, 13, &length), TRUE);
    EXPECT_EQ(length, 0u);
}

TEST_F(FreeSpaceTest, RunsEndAtBadClustersAndAtTheLastCluster) {
    ImageBuilder builder(DefaultGeometry(FAT12));
    const CLUSTER last = builder.LabelsInFat() - 1;
    // Leaves last - 3 free between a used and a bad cluster, and last - 1 and last free at the
    // end. A scan that took the bad cluster for free would report one run of four, and one that
    // stopped short of the last label would give the second run length 1.
    builder.SetChain(Range(2, last - 5));
    builder.SetChain({last - 4});
    builder.MarkBad(last - 2);
    TestVolume volume(builder);
    RDWRHandle h = volume.Handle();
    CLUSTER space = 0;
    std::uint32_t length = 0;
    ASSERT_EQ(FindFirstFreeSpace(h, &space, &length), TRUE);
    EXPECT_EQ(space, last - 3);
    EXPECT_EQ(length, 1u);
    ASSERT_EQ(FindNextFreeSpace(h, &space, &length), TRUE);
    EXPECT_EQ(space, last - 1);
    EXPECT_EQ(length, 2u);
}

TEST_F(FreeSpaceTest, Fat32SearchStartsAtTheHintAndMovesIt) {
    ImageBuilder builder(DefaultGeometry(FAT32));
    builder.SetChain(Range(3, 99));  // cluster 2 is the root directory
    builder.SetChain(Range(121, 130));
    // 0xFFFFFFFF marks both FSInfo values as unknown, so the first search has no hint to start
    // from.
    builder.SetFSInfoHints(0xFFFFFFFF, 0xFFFFFFFF);
    TestVolume volume(builder);
    RDWRHandle h = volume.Handle();
    CLUSTER space = 0;
    std::uint32_t length = 0;
    ASSERT_EQ(FindFirstFreeSpace(h, &space, &length), TRUE);
    EXPECT_EQ(space, 100u);
    EXPECT_EQ(length, 21u);
    FSInfoStruct info{};
    ASSERT_EQ(ReadFSInfo(h, &info), TRUE);
    // The search has stored the start of the run it found, 100, as the new hint.
    EXPECT_EQ(info.FreeSearchStart, 100u);

    // Free clusters below the hint are not found by a fresh search.
    WriteFreeClusterStart(&info, 110);
    // The changed hint counts once it is on the volume. Clusters 100-109 are free too, yet the
    // search for 5 starts at 110 and is satisfied there by 110-120.
    ASSERT_EQ(WriteFSInfo(h, &info), TRUE);
    ASSERT_EQ(FindFirstFittingFreeSpace(h, 5, &space), TRUE);
    EXPECT_EQ(space, 110u);
}

TEST_F(FreeSpaceTest, ReadOnlyHandleLeavesTheHintAlone) {
    ImageBuilder builder(DefaultGeometry(FAT32));
    builder.SetChain(Range(3, 99));
    builder.SetFSInfoHints(0xFFFFFFFF, 0xFFFFFFFF);
    TestVolume volume(builder, /*readOnly=*/true);
    RDWRHandle h = volume.Handle();
    testing::CountingRoute route(h);
    CLUSTER space = 0;
    std::uint32_t length = 0;
    ASSERT_EQ(FindFirstFreeSpace(h, &space, &length), TRUE);
    EXPECT_EQ(space, 100u);
    // The search gives the same answer as on a writable volume, but must not try to store the
    // hint.
    EXPECT_EQ(route.Writes(), 0u);
}

// Which clusters are free, by label-by-label reads.
std::vector<bool> FreeMap(RDWRHandle h) {
    // Indexed by cluster number; entries 0 and 1 belong to no cluster and stay false.
    std::vector<bool> free(GetLabelsInFat(h));
    for (CLUSTER n = 2; n < free.size(); n++) {
        CLUSTER label = 0;
        // An ASSERT cannot be used here, because it returns without a value and this function
        // returns the map.
        EXPECT_TRUE(GetNthCluster(h, n, &label));
        free[n] = label == FREE_CLUSTER_LABEL;
    }
    return free;
}

// The first free run of at least `size` clusters at or after `from` in `free`, and
// its length; (0, 0) when there is none.
std::pair<CLUSTER, std::uint32_t> RunInMap(const std::vector<bool>& free, CLUSTER from,
                                           std::uint32_t size) {
    // A start inside a run counts just the rest of that run. With 10-12 and 14-30 free, a search
    // from 2 for 4 clusters rejects the length 3 at 10, goes on from 13 and returns (14, 17).
    for (CLUSTER n = from; n < free.size();) {
        if (!free[n]) {
            n++;
            continue;
        }
        CLUSTER end = n;
        while (end < free.size() && free[end]) end++;
        if (end - n >= size) return {n, end - n};
        n = end;
    }
    return {0, 0};
}

// A volume of several FAT blocks whose free runs start and end on both sides of
// block boundaries, including a run across one and labels at both ends.
class FreeSpaceAcrossBlocks : public testing::EngineTest,
                              public ::testing::WithParamInterface<int> {
  protected:
    static ImageBuilder Volume(int type) {
        // FAT32 needs its 65525 clusters at least: the default volume.
        ImageBuilder builder(
            type == FAT32
                ? DefaultGeometry(type)
                : testing::WithClusterCount(DefaultGeometry(type), type == FAT12 ? 4000 : 5000));
        const CLUSTER perblock = LabelsPerFatBlock(type);
        const CLUSTER labels = builder.LabelsInFat();
        for (CLUSTER n = 2; n < labels; n++) {
            // Free are the first 7 of every 21 labels, the four on each side of a block boundary,
            // and the last cluster. With the 768 labels per block of FAT16, the first boundary
            // lies inside the free run 764-771.
            const CLUSTER inblock = n % perblock;
            const bool free =
                (n / 7) % 3 == 0 || (inblock > perblock - 5 || inblock < 4) || n == labels - 1;
            // FAT32's top four bits are reserved: a free label keeps them and stays free.
            if (free) {
                if (type == FAT32 && n % 5 == 0) builder.SetLabel(n, 0xF0000000);
            } else {
                // Bad clusters and chain ends are mixed, as both must end a free run.
                builder.SetLabel(n, n % 11 == 0 ? builder.BadCluster() : builder.EndOfChain());
            }
        }
        return builder;
    }
};

TEST_P(FreeSpaceAcrossBlocks, ScansAgreeWithLabelByLabelReads) {
    TestVolume volume(Volume(GetParam()));
    RDWRHandle h = volume.Handle();
    const std::vector<bool> free = FreeMap(h);
    const auto labels = static_cast<CLUSTER>(free.size());

    std::uint32_t total = 0;
    for (CLUSTER n = 2; n < labels; n++) total += free[n] ? 1 : 0;
    std::uint32_t count = 0;
    ASSERT_TRUE(GetFreeDiskSpace(h, &count));
    EXPECT_EQ(count, total);

    CLUSTER last = 0;
    ASSERT_TRUE(FindLastFreeCluster(h, &last));
    // The volume is built with its last cluster free, so a scan that stops early shows here.
    EXPECT_EQ(last, labels - 1);
    // About 50 starting points, falling on free and used clusters alike: with 5002 labels the step
    // is 101.
    for (CLUSTER start = 2; start < labels; start += labels / 50 + 1) {
        CLUSTER up = start;
        while (up < labels && !free[up]) up++;
        CLUSTER space = 99;
        std::uint32_t length = 99;
        ASSERT_TRUE(ActualyFindSpace(h, start, &space, &length));
        if (up == labels) {
            EXPECT_EQ(space, 0u) << start;
        } else {
            CLUSTER end = up;
            while (end < labels && free[end]) end++;
            EXPECT_EQ(space, up) << start;
            EXPECT_EQ(length, end - up) << start;
        }
        // Unlike the search above, this count does not move on to the next run: a used start gives
        // 0.
        std::uint32_t run = 0;
        ASSERT_TRUE(CalculateFreeSpace(h, start, &run));
        CLUSTER end = start;
        while (end < labels && free[end]) end++;
        EXPECT_EQ(run, end - start) << start;

        // down stops just above the nearest free cluster below start, or at 2 when there is none,
        // for which 0 is expected.
        CLUSTER down = start;
        while (down > 2 && !free[down - 1]) down--;
        CLUSTER previous = 99;
        ASSERT_TRUE(GetPreviousFreeCluster(h, start, &previous));
        EXPECT_EQ(previous, down > 2 ? down - 1 : 0) << start;
    }
}

// The first fit and the cursor it leaves, as iterating over the runs gives them.
void ExpectFirstFitAsIterating(RDWRHandle h) {
    // The sizes lie around the run lengths of the test volume. On FAT16, 7 first fits at 21, 8 at
    // 764 across a block boundary, 9 at 3066 (ten clusters) and 12 at 3836 (fourteen); 40 and
    // 100000 fit nowhere until a test frees more.
    for (std::uint32_t size : {1U, 2U, 7U, 8U, 9U, 12U, 40U, 100000U}) {
        // What FindNextFreeSpace finds run by run, and where it stands then.
        CLUSTER space = 0;
        std::uint32_t length = 0;
        ResetFreeSpaceCursor();
        for (;;) {
            ASSERT_TRUE(FindNextFreeSpace(h, &space, &length));
            if (space == 0 || length >= size) break;
        }
        const CLUSTER expected = space;
        CLUSTER after = 0;
        std::uint32_t afterLength = 0;
        // One step further shows where the cursor stands: on the run after the fit, or, when
        // nothing fitted and the iteration reached its end, on the first run again.
        ASSERT_TRUE(FindNextFreeSpace(h, &after, &afterLength));
        // Both agree with the labels read one by one.
        const std::vector<bool> free = FreeMap(h);
        CLUSTER start = 0;
        // On FAT32 the iteration may have moved the hint, so the start is read after it and the
        // map is searched from the same place.
        ASSERT_TRUE(GetFreeClusterSearchStart(h, &start));
        const auto [first, firstLength] = RunInMap(free, start, size);
        EXPECT_EQ(expected, first) << size;
        const auto next =
            first != 0 ? RunInMap(free, first + firstLength, 1) : RunInMap(free, start, 1);
        EXPECT_EQ(after, next.first) << size;
        EXPECT_EQ(afterLength, next.second) << size;

        CLUSTER fit = 0;
        // Called without resetting the cursor, which by now stands beyond the fit: the search has
        // to start afresh by itself.
        EXPECT_EQ(FindFirstFittingFreeSpace(h, size, &fit), expected != 0 ? TRUE : FALSE) << size;
        if (expected != 0) {
            EXPECT_EQ(fit, expected) << size;
        }
        // The first fit must leave the shared cursor just behind the run it returned, as the
        // iteration did.
        ASSERT_TRUE(FindNextFreeSpace(h, &space, &length));
        EXPECT_EQ(space, after) << size;
        EXPECT_EQ(length, afterLength) << size;
    }
}

TEST_P(FreeSpaceAcrossBlocks, FirstFitAgreesWithIteratingOverTheRuns) {
    TestVolume volume(Volume(GetParam()));
    ExpectFirstFitAsIterating(volume.Handle());
}

// Searches remember what they learnt of each FAT block; every label written since
// must be seen all the same.
TEST_P(FreeSpaceAcrossBlocks, FirstFitSeesEveryLabelWrittenSinceTheLastSearch) {
    TestVolume volume(Volume(GetParam()));
    RDWRHandle h = volume.Handle();
    const CLUSTER perblock = LabelsPerFatBlock(GetParam());
    CLUSTER fit = 0;
    ASSERT_EQ(FindFirstFittingFreeSpace(h, 100000, &fit), FALSE);  // summarises every block
    // Free a long stretch across a block boundary, then cut it in the middle.
    for (CLUSTER n = 2 * perblock - 20; n < 2 * perblock + 30; n++)
        ASSERT_TRUE(WriteFatLabel(h, n, FREE_CLUSTER_LABEL));
    ExpectFirstFitAsIterating(h);
    ASSERT_EQ(FindFirstFittingFreeSpace(h, 40, &fit), TRUE);
    // The run may begin before the stretch just freed. On FAT16 the stretch starts at 1516, but
    // 1512-1515 were free already, so the fit is 1512.
    EXPECT_LE(fit, 2 * perblock - 20);
    // On FAT16 this splits 1512-1565 at 1537 into runs of 25 and 28, so 40 no longer fits,
    // although both blocks still hold many free clusters.
    ASSERT_TRUE(WriteFatLabel(h, 2 * perblock + 1, END_OF_CHAIN_LABEL));
    ExpectFirstFitAsIterating(h);
    // Take every free cluster of the first block.
    for (CLUSTER n = 2; n < perblock; n++) ASSERT_TRUE(WriteFatLabel(h, n, BAD_CLUSTER_LABEL));
    // The run across the first boundary has lost its part in block 0: on FAT16, 764-771 has shrunk
    // to 768-771.
    ExpectFirstFitAsIterating(h);
}

TEST_F(FreeSpaceTest, RepeatedFirstFitPassesBlocksItHasSeen) {
    struct Case {
        const char* what;
        std::uint64_t budget;
        unsigned long again;  // reads of the second search
    };
    // With the FAT held in memory nothing is read again; with the one-block
    // cache only block 6, where the run lies.
    const Case cases[] = {{"FAT held in memory", DEFAULT_MEMORY_BUDGET, 0},
                          {"one-block cache", 0, 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Set before the volume is opened and, being declared first, destroyed after it.
        testing::BudgetScope budget(c.budget);
        ImageBuilder builder(testing::WithClusterCount(DefaultGeometry(FAT16), 5000));
        for (CLUSTER n = 2; n < 4989; n += 2) builder.SetChain({n});  // holes of one cluster
        TestVolume volume(builder);
        RDWRHandle h = volume.Handle();
        // Asked before the route is attached, so that any read needed to learn the FAT type is not
        // counted below.
        ASSERT_EQ(GetFatLabelSize(h), FAT16);
        testing::CountingRoute route(h);
        CLUSTER fit = 0;
        ASSERT_EQ(FindFirstFittingFreeSpace(h, 5, &fit), TRUE);
        // The used clusters end at 4988, so 4989-5001 is the first run longer than one cluster;
        // 4989 / 768 puts it in block 6.
        EXPECT_EQ(fit, 4989u);
        EXPECT_EQ(route.Reads(), 7u);  // blocks 0 to 6
        CLUSTER label = 0;
        // Without this read the one-block cache would still hold block 6 from the first search,
        // and the second would need no read at all.
        ASSERT_TRUE(GetNthCluster(h, 2, &label));  // block 0 in the FAT cache again
        const unsigned long before = route.Reads();
        ASSERT_EQ(FindFirstFittingFreeSpace(h, 5, &fit), TRUE);
        EXPECT_EQ(fit, 4989u);
        EXPECT_EQ(route.Reads() - before, c.again);
    }
}

INSTANTIATE_TEST_SUITE_P(AllTypes, FreeSpaceAcrossBlocks, ::testing::Values(FAT12, FAT16, FAT32));

TEST_F(FreeSpaceTest, ScansReadEachFatBlockOnce) {
    ImageBuilder builder(testing::WithClusterCount(DefaultGeometry(FAT16), 5000));
    builder.SetChain({4900});  // the only used cluster after 2, in the fifth block
    TestVolume volume(builder);
    RDWRHandle h = volume.Handle();
    ASSERT_EQ(GetFatLabelSize(h), FAT16);
    testing::CountingRoute route(h);
    std::uint32_t length = 0;
    ASSERT_TRUE(CalculateFreeSpace(h, 2, &length));
    // The run is 2-4899. Its end lies in block 6, so the count has to pass through seven blocks
    // and may read each one once.
    EXPECT_EQ(length, 4898u);
    EXPECT_EQ(route.Reads(), 7u);  // blocks 0 to 6, labels 0 to 5375
}

TEST_F(FreeSpaceTest, FailedLabelReadFailsTheScans) {
    TestVolume volume(ExampleVolume());
    RDWRHandle h = volume.Handle();
    ASSERT_EQ(GetFatLabelSize(h), FAT16);
    testing::CountingRoute route(h);
    CLUSTER space = 0;
    std::uint32_t length = 0;
    route.FailReadAt(1);
    EXPECT_EQ(FindFirstFreeSpace(h, &space, &length), FALSE);
    route.FailReadAt(1);
    // FALSE already means here that no run is large enough, so a failed read has its own result,
    // FAIL; the other two scans report it as FALSE.
    EXPECT_EQ(FindFirstFittingFreeSpace(h, 3, &space), FAIL);
    // Armed again before each scan, which must go back to the medium after the earlier failure to
    // meet it.
    route.FailReadAt(1);
    EXPECT_EQ(GetFreeDiskSpace(h, &length), FALSE);
}

}  // namespace
}  // namespace tidyfat
