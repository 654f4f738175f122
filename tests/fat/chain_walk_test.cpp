/*
 * Checks the two walks over a FAT: along one cluster chain, and linearly over all clusters. Each
 * test builds an image, opens it as a volume and passes a walker callback that stores every visit
 * in a Recorder reached through the context pointer. The stored visits show the order, the labels
 * and where a walk ended, while a counting route shows how often the FAT was read. Chain tests run
 * on FAT12, FAT16 and FAT32; the test of the short last block needs one FAT12 geometry.
 */
#include "engine/fat/chain_walk.h"

#include <gtest/gtest.h>

#include <vector>

#include "engine/fat/fat_access.h"
#include "engine/support/error_trace.h"
#include "engine/support/memory_budget.h"
#include "tests/support/budget_scope.h"
#include "tests/support/counting_route.h"
#include "tests/support/engine_state.h"
#include "tests/support/image_builder.h"

namespace tidyfat {
namespace {

using testing::DefaultGeometry;
using testing::ImageBuilder;
using testing::TestVolume;

struct Visit {
    CLUSTER cluster;
    CLUSTER label;
};

// Both the settings and the log of one walk. Walk takes it by value, so visits from an earlier
// walk never count towards stopAfter.
struct Recorder {
    std::vector<Visit> visits;
    std::size_t stopAfter = 0;  // 0: never stop
    int goOnWith = TRUE;
};

// Stores the visit before deciding whether to go on, so the cluster at which a walk stops is part
// of the log. The cluster number is worked back from the data sector, which also checks the sector
// the walk handed over.
int RecordingWalker(RDWRHandle handle, CLUSTER label, SECTOR datasector, void** structure) {
    auto* recorder = static_cast<Recorder*>(*structure);
    recorder->visits.push_back({DataSectorToCluster(handle, datasector), label});
    if (recorder->stopAfter != 0 && recorder->visits.size() == recorder->stopAfter) return FALSE;
    return recorder->goOnWith;
}

class ChainWalkTest : public testing::EngineTest, public ::testing::WithParamInterface<int> {
  protected:
    std::vector<Visit> Walk(RDWRHandle h, CLUSTER start, int* result, Recorder recorder = {}) {
        void* context = &recorder;
        *result = FileTraverseFat(h, start, RecordingWalker, &context);
        return recorder.visits;
    }
};

INSTANTIATE_TEST_SUITE_P(AllTypes, ChainWalkTest, ::testing::Values(FAT12, FAT16, FAT32),
                         [](const auto& info) { return "FAT" + std::to_string(info.param); });

TEST_P(ChainWalkTest, ChainsAndTheServicesOnThem) {
    ImageBuilder builder(DefaultGeometry(GetParam()));
    builder.SetChain({10});
    builder.SetChain({20, 21, 22});
    builder.SetChain({30, 32, 33});
    // The chain 40, 41, 39 ends with a step backwards, and 30, 32, 33 leaves a gap. Both count as
    // fragmented, because a link that does not lead to the next higher cluster is enough.
    builder.SetChain({40, 41, 39});
    TestVolume volume(builder);
    RDWRHandle h = volume.Handle();

    int result = 0;
    auto visits = Walk(h, 20, &result);
    ASSERT_EQ(result, TRUE);
    ASSERT_EQ(visits.size(), 3u);
    // A visit pairs a cluster with the label stored in it, which is the next cluster: 20 comes
    // with 21, and the last cluster, 22, with the end mark.
    EXPECT_EQ(visits[0].cluster, 20u);
    EXPECT_EQ(visits[0].label, 21u);
    EXPECT_EQ(visits[2].cluster, 22u);
    EXPECT_EQ(visits[2].label, END_OF_CHAIN_LABEL);

    visits = Walk(h, 10, &result);
    ASSERT_EQ(visits.size(), 1u);
    EXPECT_EQ(visits[0].label, END_OF_CHAIN_LABEL);

    struct Case {
        CLUSTER first;
        std::uint32_t size;
        int fragmented;
    };
    for (const Case& c :
         {Case{10, 1, FALSE}, Case{20, 3, FALSE}, Case{30, 3, TRUE}, Case{40, 3, TRUE}}) {
        // The size is in clusters, not bytes: 20, 21, 22 gives 3.
        EXPECT_EQ(CalculateFileSize(h, c.first), c.size) << c.first;
        EXPECT_EQ(IsFileFragmented(h, c.first), c.fragmented) << c.first;
    }
    // -1 is neither TRUE nor FALSE, so the first check also proves that the call sets the flag
    // when it succeeds.
    std::int16_t past = -1;
    EXPECT_EQ(GetNthFileCluster(h, 10, 0, &past), 10u);
    EXPECT_EQ(past, FALSE);
    // Position 1 lies behind the end of a one-cluster file. The value returned then is no data
    // cluster, since those start at 2, so the flag has to be checked before the result is used.
    EXPECT_EQ(GetNthFileCluster(h, 10, 1, &past), 1u);
    EXPECT_EQ(past, TRUE);
    EXPECT_EQ(GetNthFileCluster(h, 30, 2, &past), 33u);
    EXPECT_EQ(past, FALSE);
}

TEST_P(ChainWalkTest, CallbackResultsSteerTheWalk) {
    ImageBuilder builder(DefaultGeometry(GetParam()));
    builder.SetChain({5, 6, 7, 8});
    TestVolume volume(builder);
    int result = 0;
    Recorder stopping;
    // FALSE from the callback is an early end and not an error: the walk stops after 2 of 4
    // clusters and still reports TRUE.
    stopping.stopAfter = 2;
    EXPECT_EQ(Walk(volume.Handle(), 5, &result, stopping).size(), 2u);
    EXPECT_EQ(result, TRUE);
    Recorder two;
    // A nonzero result other than TRUE also continues the walk; only FAIL, tested next, turns it
    // into a failure.
    two.goOnWith = 2;
    EXPECT_EQ(Walk(volume.Handle(), 5, &result, two).size(), 4u);
    EXPECT_EQ(result, TRUE);
    Recorder failing;
    failing.goOnWith = FAIL;
    EXPECT_EQ(Walk(volume.Handle(), 5, &result, failing).size(), 1u);
    EXPECT_EQ(result, FALSE);
}

TEST_P(ChainWalkTest, BrokenChainsFailAsDamagedVolume) {
    ImageBuilder builder(DefaultGeometry(GetParam()));
    builder.SetLabel(50, 51);  // 51 is free
    builder.SetLabel(60, 61);
    builder.MarkBad(61);
    builder.SetLabel(70, 71);  // 70 -> 71 -> 72 -> 70 ...
    builder.SetLabel(71, 72);
    builder.SetLabel(72, 70);
    // Labels run from 0 to LabelsInFat() - 1, so this is the smallest value that is too high.
    builder.SetLabel(80, builder.LabelsInFat());  // beyond the last cluster
    builder.SetLabel(81, 1);
    TestVolume volume(builder);
    RDWRHandle h = volume.Handle();
    struct Case {
        CLUSTER start;
        std::size_t callbacks;
        int error;
    };
    // A label is checked before the callback sees it. Cluster 50 holds 51, a valid number, so it
    // is visited once, and the walk fails on the free label found in 51. Clusters 80 and 81 hold
    // impossible labels themselves and are not visited at all.
    for (const Case& c : {Case{50, 1, FTE_FILESYSTEM_BAD}, Case{60, 1, FTE_FILESYSTEM_BAD},
                          Case{80, 0, FTE_FILESYSTEM_BAD}, Case{81, 0, FTE_FILESYSTEM_BAD},
                          Case{builder.LabelsInFat() + 5, 0, FTE_FILESYSTEM_BAD}}) {
        testing::ResetEngineState();
        int result = TRUE;
        EXPECT_EQ(Walk(h, c.start, &result).size(), c.callbacks) << c.start;
        EXPECT_EQ(result, FALSE) << c.start;
        EXPECT_EQ(GetFTEerror(), c.error) << c.start;
        // Failure has values of its own here: all bits set for the size and FAIL for the
        // fragmentation test. A caller that treats the latter as a plain boolean would misread it.
        EXPECT_EQ(CalculateFileSize(h, c.start), 0xFFFFFFFFu);
        EXPECT_EQ(IsFileFragmented(h, c.start), FAIL);
    }
    int result = TRUE;
    // Every label in this loop is valid by itself, so only a limit on the number of steps can end
    // the walk. The check leaves the exact limit open, up to one callback per label in the FAT.
    const auto visits = Walk(h, 70, &result);
    EXPECT_EQ(result, FALSE);
    EXPECT_EQ(GetFTEerror(), FTE_FILESYSTEM_BAD);
    EXPECT_LE(visits.size(), builder.LabelsInFat());
}

// From the FAT held in memory every block is read once; without budget for it
// the walk reads the block again at every switch.
TEST_P(ChainWalkTest, ChainAlternatingBetweenBlocksReadsEachBlockOnceWhenHeld) {
    struct Case {
        const char* what;
        std::uint64_t budget;
        unsigned long reads;
    };
    // The chain 3, far, 4, far + 1 lies in blocks 0, 1, 0, 1. Held in memory that takes 2 reads;
    // with room for one block, each of the 4 steps needs its own.
    const Case cases[] = {{"FAT held in memory", DEFAULT_MEMORY_BUDGET, 2}, {"no budget", 0, 4}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Declared before the volume so that it is destroyed after it: the handle gives its memory
        // back before the former budget returns.
        testing::BudgetScope budget(c.budget);
        ImageBuilder builder(DefaultGeometry(GetParam()));
        const CLUSTER far = LabelsPerFatBlock(GetParam()) + 10;
        builder.SetChain({3, far, 4, far + 1});
        TestVolume volume(builder);
        RDWRHandle h = volume.Handle();
        ASSERT_EQ(GetFatLabelSize(h), GetParam());
        ASSERT_GT(builder.LabelsInFat(), far + 1);
        testing::CountingRoute route(h);
        int result = 0;
        const auto visits = Walk(h, 3, &result);
        EXPECT_EQ(result, TRUE);
        ASSERT_EQ(visits.size(), 4u);
        EXPECT_EQ(visits[3].cluster, far + 1);
        EXPECT_EQ(route.Reads(), c.reads);
    }
}

int LinearRecorder(RDWRHandle handle, CLUSTER label, SECTOR datasector, void** structure) {
    return RecordingWalker(handle, label, datasector, structure);
}

TEST_P(ChainWalkTest, LinearWalkVisitsEveryClusterInOrder) {
    ImageBuilder builder(DefaultGeometry(GetParam()));
    builder.SetChain({4, 9});
    builder.MarkBad(5);
    TestVolume volume(builder);
    RDWRHandle h = volume.Handle();
    Recorder recorder;
    void* context = &recorder;
    ASSERT_EQ(LinearTraverseFat(h, LinearRecorder, &context), TRUE);
    ASSERT_EQ(recorder.visits.size(), builder.ClusterCount());
    for (std::size_t i = 0; i < recorder.visits.size(); i++)
        ASSERT_EQ(recorder.visits[i].cluster, i + 2);
    // Visits start at cluster 2, so index i stands for cluster i + 2: index 2 is cluster 4, 3 is
    // the bad cluster 5, 7 is cluster 9 and 1 is the free cluster 3.
    EXPECT_EQ(recorder.visits[2].label, 9u);
    EXPECT_EQ(recorder.visits[3].label, BAD_CLUSTER_LABEL);
    EXPECT_EQ(recorder.visits[7].label, END_OF_CHAIN_LABEL);
    EXPECT_EQ(recorder.visits[1].label, FREE_CLUSTER_LABEL);

    Recorder early;
    early.stopAfter = 3;
    context = &early;
    EXPECT_EQ(LinearTraverseFat(h, LinearRecorder, &context), TRUE);
    EXPECT_EQ(early.visits.size(), 3u);
}

class LinearWalkTest : public testing::EngineTest {};

// Without budget for the FAT the walk reads the short last block alone; held
// in memory, the block is read whole, as label reads read it.
TEST_F(LinearWalkTest, ReadsTheShortLastBlockAloneOrWhole) {
    struct Case {
        const char* what;
        std::uint64_t budget;
        std::int16_t lastRead;  // sectors of the last transfer
    };
    const Case cases[] = {{"FAT held in memory", DEFAULT_MEMORY_BUDGET, 3}, {"no budget", 0, 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        testing::BudgetScope budget(c.budget);
        // A FAT12 volume whose FAT is 4 sectors: one whole block and one sector.
        auto geometry = testing::WithClusterCount(DefaultGeometry(FAT12), 1300);
        ImageBuilder builder(geometry);
        // 1300 clusters and the two reserved entries need 1302 * 12 / 8 = 1953 bytes, or 4
        // sectors. The remainder of 1 is what tells a short read from a whole one.
        ASSERT_EQ(builder.SectorsPerFat() % 3, 1u);
        // Marks the last label, which lies in the short block, so that the check on the final
        // visit proves the block was decoded to its end.
        builder.SetLabel(builder.LabelsInFat() - 1, builder.EndOfChain());
        TestVolume volume(builder);
        RDWRHandle h = volume.Handle();
        ASSERT_EQ(GetFatLabelSize(h), FAT12);
        testing::CountingRoute route(h);
        Recorder recorder;
        void* context = &recorder;
        ASSERT_EQ(LinearTraverseFat(h, LinearRecorder, &context), TRUE);
        ASSERT_EQ(recorder.visits.size(), 1300u);
        EXPECT_EQ(recorder.visits.back().label, END_OF_CHAIN_LABEL);
        ASSERT_EQ(route.Log().size(), 2u);
        // Entry 0 is the full first block. A last read of 3 sectors goes 2 sectors beyond the
        // 4-sector FAT, which is harmless for reading but must not be repeated when writing.
        EXPECT_EQ(route.Log()[1].nsects, c.lastRead);
    }
}

}  // namespace
}  // namespace tidyfat
