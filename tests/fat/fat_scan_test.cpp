#include "engine/fat/fat_scan.h"

#include <gtest/gtest.h>

#include <random>
#include <utility>
#include <vector>

#include "engine/fat/fat_access.h"
#include "engine/fat/free_space.h"
#include "engine/volume/boot_sector.h"
#include "engine/volume/fsinfo.h"
#include "tests/support/engine_state.h"
#include "tests/support/image_builder.h"

namespace tidyfat {
namespace {

using testing::DefaultGeometry;
using testing::ImageBuilder;
using testing::TestVolume;

// Which clusters are free, one byte per label (labels 0 and 1 never free).
using FreeModel = std::vector<char>;

// The model read label by label, without the block scans.
FreeModel ReadModel(RDWRHandle h) {
    FreeModel free(GetLabelsInFat(h), 0);
    for (CLUSTER n = 2; n < free.size(); n++) {
        CLUSTER label = 0;
        EXPECT_TRUE(GetNthCluster(h, n, &label));
        free[n] = label == FREE_CLUSTER_LABEL ? 1 : 0;
    }
    return free;
}

// The first run of at least `size` free clusters starting in [from, to), cut at
// `to`, and its length; (0, 0) when there is none.
std::pair<CLUSTER, std::uint32_t> ModelRun(const FreeModel& free, CLUSTER from, CLUSTER to,
                                           std::uint32_t size) {
    for (CLUSTER n = from; n < to;) {
        if (!free[n]) {
            n++;
            continue;
        }
        CLUSTER end = n;
        while (end < to && free[end]) end++;
        if (end - n >= size) return {n, end - n};
        n = end;
    }
    return {0, 0};
}

CLUSTER ModelState(const FreeModel& free, CLUSTER from, CLUSTER to, bool wanted) {
    for (CLUSTER n = from; n < to; n++)
        if ((free[n] != 0) == wanted) return n;
    return to;
}

CLUSTER ModelStateDown(const FreeModel& free, CLUSTER low, CLUSTER below, bool wanted) {
    for (CLUSTER n = below; n > low; n--)
        if ((free[n - 1] != 0) == wanted) return n - 1;
    return 0;
}

// Refuses the clusters whose number leaves a remainder other than 0 by
// `*context` (a modulus), so that runs of refused free clusters are passed.
int AcceptMultiples(void* context, CLUSTER cluster) {
    return cluster % *static_cast<CLUSTER*>(context) == 0 ? TRUE : FALSE;
}

// The highest free multiple of `modulus` in [low, below); 0 when there is none.
CLUSTER ModelFreeMultipleDown(const FreeModel& free, CLUSTER low, CLUSTER below, CLUSTER modulus) {
    for (CLUSTER n = below; n > low; n--)
        if (free[n - 1] && (n - 1) % modulus == 0) return n - 1;
    return 0;
}

// A fixed-seed source of 32-bit numbers.
struct Random {
    std::mt19937 engine;
    std::uint32_t operator()() { return static_cast<std::uint32_t>(engine()); }
};

// Random scans over a FAT of several blocks, interleaved with random label writes
// (single labels and stretches across block boundaries), each answer compared with
// a model kept label by label. Exercises the block summaries being made, passed
// and forgotten again.
class FatScanDifferential : public testing::EngineTest, public ::testing::WithParamInterface<int> {
  protected:
    static ImageBuilder Volume(int type, Random& random) {
        // FAT32 needs 65525 clusters at least: the default volume.
        ImageBuilder builder(
            type == FAT32
                ? DefaultGeometry(type)
                : testing::WithClusterCount(DefaultGeometry(type), type == FAT12 ? 4000 : 6000));
        const CLUSTER perblock = LabelsPerFatBlock(type);
        const CLUSTER labels = builder.LabelsInFat();
        // Alternating free and used runs, short ones and ones longer than a block,
        // so that wholly free, wholly used and mixed blocks all occur.
        bool free = false;
        for (CLUSTER n = 2; n < labels; free = !free) {
            const std::uint32_t choice = random() % 8;
            const std::uint32_t length = choice < 5   ? 1 + random() % 6
                                         : choice < 7 ? 1 + random() % 60
                                                      : perblock + random() % perblock;
            for (CLUSTER end = n + length; n < end && n < labels; n++) {
                if (free) {
                    // FAT32's top four bits are reserved: the label stays free.
                    if (type == FAT32 && n % 3 == 0) builder.SetLabel(n, 0x30000000);
                } else {
                    builder.SetLabel(n, n % 13 == 0 ? builder.BadCluster() : builder.EndOfChain());
                }
            }
        }
        if (type == FAT32) builder.SetFSInfoHints(0xFFFFFFFF, 3 * perblock + 5);
        return builder;
    }
};

TEST_P(FatScanDifferential, ScansAgreeWithTheLabelsAfterEveryWrite) {
    const int type = GetParam();
    Random random{std::mt19937(20240611u + static_cast<unsigned>(type))};
    TestVolume volume(Volume(type, random));
    RDWRHandle h = volume.Handle();
    ASSERT_EQ(GetFatLabelSize(h), type);
    FreeModel free = ReadModel(h);
    const auto labels = static_cast<CLUSTER>(free.size());
    const CLUSTER perblock = LabelsPerFatBlock(type);
    ASSERT_GE(labels / perblock, 3u);  // and a partial last block
    CLUSTER start = 0;
    ASSERT_TRUE(GetFreeClusterSearchStart(h, &start));

    // Cluster numbers near block boundaries, the ends of the FAT and anywhere.
    const auto anyCluster = [&]() -> CLUSTER {
        switch (random() % 4) {
            case 0: {
                // One below, at or one above a block's first label.
                const CLUSTER at = (random() % (labels / perblock + 1)) * perblock + random() % 3;
                return at < 3 ? 2 : at - 1 > labels ? labels : at - 1;
            }
            case 1:
                return random() % 2 ? 2 : labels - 1 - random() % 2;
            default:
                return 2 + static_cast<CLUSTER>(random() % (labels - 2));
        }
    };
    const auto anySize = [&]() -> std::uint32_t {
        switch (random() % 4) {
            case 0:
                return 1 + random() % 4;
            case 1:
                return 1 + random() % 80;
            case 2:
                return perblock - 2 + random() % 5;
            default:
                return 1 + random() % (3 * perblock);
        }
    };

    for (int step = 0; step < 600; step++) {
        SCOPED_TRACE(step);
        switch (random() % 8) {
            case 0:
            case 1: {  // a stretch of labels written free or used
                const CLUSTER first = anyCluster();
                const std::uint32_t length =
                    random() % 4 == 0 ? 1 + random() % (perblock + 20) : 1 + random() % 6;
                const bool makeFree = random() % 2 == 0;
                for (CLUSTER n = first; n < first + length && n < labels; n++) {
                    ASSERT_TRUE(WriteFatLabel(h, n,
                                              makeFree ? FREE_CLUSTER_LABEL
                                              : n % 2  ? END_OF_CHAIN_LABEL
                                                       : BAD_CLUSTER_LABEL));
                    free[n] = makeFree ? 1 : 0;
                }
                break;
            }
            case 2: {  // first fit, and the cursor it leaves for FindNextFreeSpace
                const std::uint32_t size = anySize();
                const auto [expected, expectedLength] = ModelRun(free, start, labels, size);
                CLUSTER fit = 0;
                ASSERT_EQ(FindFirstFittingFreeSpace(h, size, &fit), expected != 0 ? TRUE : FALSE)
                    << size;
                if (expected != 0) {
                    EXPECT_EQ(fit, expected) << size;
                }
                const auto next = expected != 0
                                      ? ModelRun(free, expected + expectedLength, labels, 1)
                                      : ModelRun(free, start, labels, 1);
                CLUSTER space = 0;
                std::uint32_t length = 0;
                ASSERT_TRUE(FindNextFreeSpace(h, &space, &length));
                EXPECT_EQ(space, next.first) << size;
                EXPECT_EQ(length, next.second) << size;
                break;
            }
            case 3: {  // a run search over part of the FAT
                CLUSTER from = anyCluster();
                CLUSTER to = anyCluster();
                if (from > to) std::swap(from, to);
                if (random() % 3 == 0) to = labels;
                const std::uint32_t size = anySize();
                const auto [expected, expectedLength] = ModelRun(free, from, to, size);
                CLUSTER space = 99;
                std::uint32_t length = 99;
                ASSERT_TRUE(ScanForFreeRun(h, from, to, size, &space, &length));
                EXPECT_EQ(space, expected) << from << ".." << to << " size " << size;
                EXPECT_EQ(length, expectedLength) << from << ".." << to << " size " << size;
                break;
            }
            case 4:
            case 5: {  // the next free or used cluster, up and down
                CLUSTER from = anyCluster();
                CLUSTER to = anyCluster();
                if (from > to) std::swap(from, to);
                if (random() % 3 == 0) to = labels;
                const bool wanted = random() % 2 == 0;
                CLUSTER found = 99;
                ASSERT_TRUE(ScanFreeState(h, from, to, wanted, &found));
                EXPECT_EQ(found, ModelState(free, from, to, wanted))
                    << from << ".." << to << " free " << wanted;
                ASSERT_TRUE(ScanFreeStateDown(h, from, to, wanted, &found));
                EXPECT_EQ(found, ModelStateDown(free, from, to, wanted))
                    << from << ".." << to << " free " << wanted;
                // Down again, passing the free clusters the predicate refuses:
                // every one, one in seven, or none.
                CLUSTER modulus = wanted ? 7 : from % 2 == 0 ? 1 : labels;
                ASSERT_TRUE(ScanFreeDownFor(h, from, to, AcceptMultiples, &modulus, &found));
                EXPECT_EQ(found, ModelFreeMultipleDown(free, from, to, modulus))
                    << from << ".." << to << " modulus " << modulus;
                break;
            }
            case 6: {  // whole-FAT answers
                std::uint32_t count = 0;
                ASSERT_TRUE(GetFreeDiskSpace(h, &count));
                std::uint32_t expected = 0;
                for (char f : free) expected += f ? 1 : 0;
                EXPECT_EQ(count, expected);
                CLUSTER last = 99;
                ASSERT_TRUE(FindLastFreeCluster(h, &last));
                EXPECT_EQ(last, ModelStateDown(free, 1, labels, true));
                const CLUSTER at = anyCluster();
                std::uint32_t run = 99;
                ASSERT_TRUE(CalculateFreeSpace(h, at, &run));
                EXPECT_EQ(run, ModelState(free, at, labels, false) - at) << at;
                // The free labels of the block that cluster lies in.
                CLUSTER first = 0;
                CLUSTER end = 0;
                std::uint32_t inblock = 99;
                ASSERT_TRUE(CountFreeInFatBlock(h, at / perblock, &first, &end, &inblock));
                EXPECT_EQ(first, at / perblock * perblock < 2 ? 2 : at / perblock * perblock);
                EXPECT_EQ(end, (at / perblock + 1) * perblock < labels
                                   ? (at / perblock + 1) * perblock
                                   : labels);
                std::uint32_t model = 0;
                for (CLUSTER n = first; n < end; n++) model += free[n] ? 1 : 0;
                EXPECT_EQ(inblock, model) << at;
                break;
            }
            default: {  // something else takes the FAT cache, or it is emptied
                if (random() % 2) {
                    CLUSTER label = 0;
                    ASSERT_TRUE(GetNthCluster(h, 2 + static_cast<CLUSTER>(random() % (labels - 2)),
                                              &label));
                } else {
                    InvalidateFatCache(h);
                }
                break;
            }
        }
        if (::testing::Test::HasFailure()) break;
    }
    // The model itself still matches the labels on disk.
    EXPECT_EQ(free, ReadModel(h));
}

// A predicate that fails ends the scan down with FALSE, after the clusters it refused.
class FatScanDownFor : public testing::EngineTest {};

TEST_F(FatScanDownFor, FailingPredicateFailsTheScan) {
    TestVolume volume(ImageBuilder(DefaultGeometry(FAT16)));
    RDWRHandle h = volume.Handle();
    const CLUSTER labels = GetLabelsInFat(h);
    std::vector<CLUSTER> asked;
    struct Context {
        std::vector<CLUSTER>* asked;
    } context{&asked};
    const auto failOnThird = [](void* raw, CLUSTER cluster) {
        auto* c = static_cast<Context*>(raw);
        c->asked->push_back(cluster);
        return c->asked->size() == 3 ? FAIL : FALSE;
    };
    CLUSTER found = 99;
    EXPECT_FALSE(ScanFreeDownFor(h, 2, labels, failOnThird, &context, &found));
    EXPECT_EQ(found, 0u);
    EXPECT_EQ(asked, (std::vector<CLUSTER>{labels - 1, labels - 2, labels - 3}));
}

INSTANTIATE_TEST_SUITE_P(AllTypes, FatScanDifferential, ::testing::Values(FAT12, FAT16, FAT32));

}  // namespace
}  // namespace tidyfat
