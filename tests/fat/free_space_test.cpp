#include "engine/fat/free_space.h"

#include <gtest/gtest.h>

#include <numeric>
#include <vector>

#include "engine/volume/fsinfo.h"
#include "tests/support/counting_route.h"
#include "tests/support/engine_state.h"
#include "tests/support/image_builder.h"

namespace tidyfat {
namespace {

using testing::DefaultGeometry;
using testing::ImageBuilder;
using testing::TestVolume;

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
    builder.SetChain(Range(31, builder.LabelsInFat() - 1));
    return builder;
}

using FreeSpaceTest = testing::EngineTest;

TEST_F(FreeSpaceTest, IterationOverTheFreeRuns) {
    TestVolume volume(ExampleVolume());
    RDWRHandle h = volume.Handle();
    CLUSTER space = 99;
    std::uint32_t length = 99;
    ASSERT_EQ(FindFirstFreeSpace(h, &space, &length), TRUE);
    EXPECT_EQ(space, 10u);
    EXPECT_EQ(length, 3u);
    ASSERT_EQ(FindNextFreeSpace(h, &space, &length), TRUE);
    EXPECT_EQ(space, 14u);
    EXPECT_EQ(length, 17u);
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
    ASSERT_EQ(GetPreviousFreeCluster(h, 14, &cluster), TRUE);
    EXPECT_EQ(cluster, 12u);
    ASSERT_EQ(GetPreviousFreeCluster(h, 10, &cluster), TRUE);
    EXPECT_EQ(cluster, 0u);
    std::uint32_t length = 0;
    ASSERT_EQ(GetFreeDiskSpace(h, &length), TRUE);
    EXPECT_EQ(length, 20u);
    ASSERT_EQ(CalculateFreeSpace(h, 11, &length), TRUE);
    EXPECT_EQ(length, 2u);
    ASSERT_EQ(CalculateFreeSpace(h, 13, &length), TRUE);
    EXPECT_EQ(length, 0u);
}

TEST_F(FreeSpaceTest, RunsEndAtBadClustersAndAtTheLastCluster) {
    ImageBuilder builder(DefaultGeometry(FAT12));
    const CLUSTER last = builder.LabelsInFat() - 1;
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
    EXPECT_EQ(info.FreeSearchStart, 100u);

    // Free clusters below the hint are not found by a fresh search.
    WriteFreeClusterStart(&info, 110);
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
    EXPECT_EQ(route.Writes(), 0u);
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
    EXPECT_EQ(FindFirstFittingFreeSpace(h, 3, &space), FAIL);
    route.FailReadAt(1);
    EXPECT_EQ(GetFreeDiskSpace(h, &length), FALSE);
}

}  // namespace
}  // namespace tidyfat
