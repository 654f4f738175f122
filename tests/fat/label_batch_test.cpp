#include "engine/fat/label_batch.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "engine/fat/fat_access.h"
#include "engine/support/memory_budget.h"
#include "engine/volume/write_guard.h"
#include "tests/support/budget_scope.h"
#include "tests/support/counting_route.h"
#include "tests/support/engine_state.h"
#include "tests/support/image_builder.h"
#include "tests/support/raw_fat_labels.h"

namespace tidyfat {
namespace {

using testing::BudgetScope;
using testing::CountingRoute;
using testing::DefaultGeometry;
using testing::ImageBuilder;
using testing::TestVolume;

class LabelBatchTest : public testing::EngineTest, public ::testing::WithParamInterface<int> {
  protected:
    int Type() const { return GetParam(); }
};

INSTANTIATE_TEST_SUITE_P(AllTypes, LabelBatchTest, ::testing::Values(FAT12, FAT16, FAT32),
                         [](const auto& info) { return "FAT" + std::to_string(info.param); });

// The first sector, from the FAT start, that holds label n.
std::uint32_t SectorOf(int type, CLUSTER n) {
    std::uint32_t first = 0;
    std::uint32_t count = 0;
    FatLabelSectors(type, n, &first, &count);
    return first;
}

// A run of labels written from the last to the first, as a move links its new
// run: one write per FAT sector, in the order of the labels, and afterwards the
// FAT on the medium holds every label, the same bytes as label-by-label writes
// leave.
TEST_P(LabelBatchTest, OneWritePerSectorInTheOrderOfTheLabels) {
    const CLUSTER perblock = LabelsPerFatBlock(Type());
    // From inside block 0 across its sector ends into block 1.
    const CLUSTER low = 300;
    const CLUSTER high = perblock + 200;
    for (const std::uint64_t budgetBytes : {DEFAULT_MEMORY_BUDGET, std::uint64_t{0}}) {
        SCOPED_TRACE(budgetBytes == 0 ? "no budget" : "FAT held in memory");
        BudgetScope budget(budgetBytes);
        ImageBuilder builder(DefaultGeometry(Type()));
        TestVolume batched(builder);
        TestVolume single(builder);
        RDWRHandle h = batched.Handle();
        ASSERT_EQ(GetFatLabelSize(h), Type());
        CountingRoute route(h);
        {
            FatLabelBatch batch(h);
            ASSERT_EQ(batch.Write(high, END_OF_CHAIN_LABEL), TRUE);
            for (CLUSTER n = high; n-- > low;) ASSERT_EQ(batch.Write(n, n + 1), TRUE);
            ASSERT_EQ(batch.Flush(), TRUE);
        }
        // The writes: descending sectors, each once, or twice where a FAT12
        // label straddles (then both sectors in one write).
        std::vector<testing::Transfer> writes;
        for (const testing::Transfer& t : route.Log())
            if (t.write) writes.push_back(t);
        const SECTOR fatstart = builder.FatStart();
        std::vector<SECTOR> expected;
        std::vector<std::int16_t> sizes;
        for (CLUSTER n = high + 1; n-- > low;) {
            std::uint32_t first = 0;
            std::uint32_t count = 0;
            FatLabelSectors(Type(), n, &first, &count);
            if (!expected.empty() && fatstart + first >= expected.back() &&
                fatstart + first + count <= expected.back() + static_cast<SECTOR>(sizes.back()))
                continue;  // within the write being gathered
            if (!expected.empty() && count == 2 && fatstart + first + 1 == expected.back() &&
                sizes.back() == 1) {
                expected.back() = fatstart + first;  // the straddling label widens it
                sizes.back() = 2;
                continue;
            }
            expected.push_back(fatstart + first);
            sizes.push_back(static_cast<std::int16_t>(count));
        }
        ASSERT_EQ(writes.size(), expected.size());
        for (std::size_t i = 0; i < writes.size(); i++) {
            EXPECT_EQ(writes[i].lsect, expected[i]) << "write " << i;
            EXPECT_EQ(writes[i].nsects, sizes[i]) << "write " << i;
            EXPECT_EQ(writes[i].area, WR_FAT);
        }
        EXPECT_LE(writes.size(), SectorOf(Type(), high) - SectorOf(Type(), low) + 2);

        ASSERT_EQ(WriteFatLabel(single.Handle(), high, END_OF_CHAIN_LABEL), TRUE);
        for (CLUSTER n = high; n-- > low;)
            ASSERT_EQ(WriteFatLabel(single.Handle(), n, n + 1), TRUE);
        const std::uint32_t spf = builder.SectorsPerFat();
        EXPECT_EQ(batched.ReadSectorBytes(fatstart, spf), single.ReadSectorBytes(fatstart, spf));
        const auto fat = batched.ReadSectorBytes(fatstart, spf);
        for (CLUSTER n = low; n < high; n++)
            ASSERT_EQ(testing::GenericFatLabel(testing::RawFatLabel(fat, Type(), n), Type()), n + 1)
                << n;
    }
}

// A FAT12 label across a sector end goes out in one write of both sectors,
// with the labels of either sector pending beside it.
class LabelBatchFat12Test : public testing::EngineTest {};

TEST_F(LabelBatchFat12Test, LabelAcrossSectorsWritesBoth) {
    ImageBuilder builder(DefaultGeometry(FAT12));
    TestVolume volume(builder);
    RDWRHandle h = volume.Handle();
    ASSERT_EQ(GetFatLabelSize(h), FAT12);
    CountingRoute route(h);
    {
        FatLabelBatch batch(h);
        ASSERT_EQ(batch.Write(343, 0x100), TRUE);  // sector 1
        ASSERT_EQ(batch.Write(341, 0x200), TRUE);  // bytes 511-512: sectors 0 and 1
        ASSERT_EQ(batch.Write(340, 0x300), TRUE);  // sector 0
        EXPECT_EQ(route.Writes(), 0u);
        ASSERT_EQ(batch.Write(2, 0x400), TRUE);  // sector 0 still
        ASSERT_EQ(batch.Flush(), TRUE);
    }
    ASSERT_EQ(route.Writes(), 1u);
    EXPECT_EQ(route.Log().back().lsect, builder.FatStart());
    EXPECT_EQ(route.Log().back().nsects, 2);
    const auto fat = volume.ReadSectorBytes(builder.FatStart(), 2);
    for (auto [n, v] : {std::pair<CLUSTER, std::uint32_t>{343, 0x100},
                        {341, 0x200},
                        {340, 0x300},
                        {2, 0x400},
                        {342, 0}}) {
        EXPECT_EQ(testing::RawFatLabel(fat, FAT12, n), v) << n;
    }
}

// Reads through the batch see the labels pending; a label of another sector
// writes them out first; the end of the batch writes what is left.
TEST_P(LabelBatchTest, PendingLabelsAreSeenAndWrittenAtTheLatestAtTheEnd) {
    ImageBuilder builder(DefaultGeometry(Type()));
    builder.SetChain({5, 6, 7});
    TestVolume volume(builder);
    RDWRHandle h = volume.Handle();
    ASSERT_EQ(GetFatLabelSize(h), Type());
    const CLUSTER other = LabelsPerFatBlock(Type()) + 3;  // another sector
    CountingRoute route(h);
    {
        FatLabelBatch batch(h);
        ASSERT_EQ(batch.Write(6, FREE_CLUSTER_LABEL), TRUE);
        CLUSTER label = 99;
        ASSERT_EQ(batch.GetNthCluster(6, &label), TRUE);
        EXPECT_EQ(label, FREE_CLUSTER_LABEL);
        ASSERT_EQ(batch.GetNthCluster(5, &label), TRUE);
        EXPECT_EQ(label, 6u);
        ASSERT_EQ(GetNthCluster(h, 6, &label), TRUE);  // not written yet
        EXPECT_EQ(label, 7u);
        EXPECT_EQ(route.Writes(), 0u);
        ASSERT_EQ(batch.Write(other, END_OF_CHAIN_LABEL), TRUE);
        EXPECT_EQ(route.Writes(), 1u);
        ASSERT_EQ(GetNthCluster(h, 6, &label), TRUE);
        EXPECT_EQ(label, FREE_CLUSTER_LABEL);
    }
    EXPECT_EQ(route.Writes(), 2u);
    CLUSTER label = 0;
    ASSERT_EQ(GetNthCluster(h, other, &label), TRUE);
    EXPECT_EQ(label, END_OF_CHAIN_LABEL);
}

// The debug guard sees every label that is not free, once; a failed write is
// not tried again.
std::multiset<CLUSTER> guarded;
void RecordLabel(RDWRHandle, CLUSTER cluster) {
    guarded.insert(cluster);
}

TEST_P(LabelBatchTest, EveryLabelPassesTheWriteGuardAndAFailedWriteIsNotRepeated) {
    if (!WRITE_GUARDS) GTEST_SKIP() << "write guards exist in debug builds only";
    ImageBuilder builder(DefaultGeometry(Type()));
    TestVolume volume(builder);
    RDWRHandle h = volume.Handle();
    ASSERT_EQ(GetFatLabelSize(h), Type());
    guarded.clear();
    InstallWriteGuards(nullptr, RecordLabel);
    CountingRoute route(h);
    route.FailWriteAt(1);
    {
        FatLabelBatch batch(h);
        ASSERT_EQ(batch.Write(20, 21), TRUE);
        ASSERT_EQ(batch.Write(19, FREE_CLUSTER_LABEL), TRUE);
        ASSERT_EQ(batch.Write(18, 19), TRUE);
        EXPECT_EQ(batch.Flush(), FALSE);
    }
    InstallWriteGuards(nullptr, nullptr);
    EXPECT_EQ(guarded, (std::multiset<CLUSTER>{18, 20}));
    EXPECT_EQ(route.Writes(), 1u);
    EXPECT_EQ(h->FatLabelsChanged, TRUE);
}

}  // namespace
}  // namespace tidyfat
