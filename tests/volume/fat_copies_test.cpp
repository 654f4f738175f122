/*
 * Checks the comparison of the two FATs, which answers TRUE, FALSE or, when a read fails, FAIL.
 * Images are built with chosen differences between the copies, and a CountingRoute shows that
 * comparing writes nothing and can make a chosen read fail. The geometry is read before the route
 * is laid where reads are counted or made to fail, so that they belong to the comparison alone.
 */
#include "engine/volume/fat_copies.h"

#include <gtest/gtest.h>

#include "engine/fat/fat_access.h"
#include "engine/fat/fat_layout.h"
#include "tests/support/counting_route.h"
#include "tests/support/engine_state.h"
#include "tests/support/image_builder.h"

namespace tidyfat {
namespace {

using testing::CountingRoute;
using testing::DefaultGeometry;
using testing::ImageBuilder;
using testing::TestVolume;

class FatCopiesTest : public testing::EngineTest, public ::testing::WithParamInterface<int> {};

INSTANTIATE_TEST_SUITE_P(AllTypes, FatCopiesTest, ::testing::Values(FAT12, FAT16, FAT32),
                         [](const auto& info) { return "FAT" + std::to_string(info.param); });

TEST_P(FatCopiesTest, AgreeUpToTheLastLabelAndReadOnly) {
    ImageBuilder builder(DefaultGeometry(GetParam()));
    builder.SetChain({3, 4, 5});
    struct Case {
        const char* name;
        bool differ;  // the copy differs in a label
        bool slack;   // the copy differs behind the last label
        int agree;
    };
    const Case cases[] = {
        {"equal", false, false, TRUE},
        {"a label differs", true, false, FALSE},
        {"only the bytes behind the labels differ", false, true, TRUE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testing::ResetEngineState();
        ImageBuilder variant = builder;
        const CLUSTER last = variant.LabelsInFat() - 1;
        // Changes the very last label, so a comparison that stopped early would wrongly answer
        // TRUE.
        if (c.differ) variant.SetLabelInCopy(1, last, variant.EndOfChain());
        const SECTOR lastOfCopy = variant.FatStart(1) + variant.SectorsPerFat() - 1;
        if (c.slack) variant.Patch(lastOfCopy, 511, {0xA5});
        TestVolume volume(variant);
        RDWRHandle h = volume.Handle();
        // Were the labels to fill the last sector, byte 511 would be part of a label and the
        // expected TRUE would be wrong.
        if (c.slack) {
            ASSERT_NE(GetBytesInFat(h) % 512, 0u) << "the labels fill the last sector";
        }
        CountingRoute route(h);
        EXPECT_EQ(FatCopiesAgree(h), c.agree);
        EXPECT_EQ(route.Writes(), 0u);
    }
}

TEST_P(FatCopiesTest, FailedReadIsFail) {
    ImageBuilder builder(DefaultGeometry(GetParam()));
    TestVolume volume(builder);
    RDWRHandle h = volume.Handle();
    ASSERT_GT(GetBytesInFat(h), 0u);  // the geometry read
    unsigned long reads = 0;
    {
        // A run without failures counts the reads that one comparison makes; the loop below then
        // fails each of them in turn.
        CountingRoute route(h);
        ASSERT_EQ(FatCopiesAgree(h), TRUE);
        reads = route.Reads();
    }
    for (unsigned long k = 1; k <= reads; k++) {
        // Each round starts from reset engine state and a newly opened volume, so nothing kept
        // from an earlier round can stand in for the read that should fail.
        testing::ResetEngineState();
        TestVolume fresh(builder);
        ASSERT_GT(GetBytesInFat(fresh.Handle()), 0u);
        CountingRoute route(fresh.Handle());
        route.FailReadAt(k);
        EXPECT_EQ(FatCopiesAgree(fresh.Handle()), FAIL) << k;
    }
}

TEST_F(FatCopiesTest, OneFatAgreesWithoutReading) {
    auto geometry = DefaultGeometry(FAT16);
    geometry.fats = 1;
    TestVolume volume(ImageBuilder{geometry});
    ASSERT_GT(GetBytesInFat(volume.Handle()), 0u);
    CountingRoute route(volume.Handle());
    EXPECT_EQ(FatCopiesAgree(volume.Handle()), TRUE);
    EXPECT_EQ(route.Log().size(), 0u);
}

}  // namespace
}  // namespace tidyfat
