#include "engine/volume/fat_memory.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "engine/fat/fat_access.h"
#include "engine/support/memory_budget.h"
#include "engine/volume/boot_sector.h"
#include "tests/support/budget_scope.h"
#include "tests/support/counting_route.h"
#include "tests/support/engine_state.h"
#include "tests/support/image_builder.h"
#include "tests/support/memory_route.h"
#include "tests/support/raw_fat_labels.h"

namespace tidyfat {
namespace {

using testing::BudgetScope;
using testing::CountingRoute;
using testing::DefaultGeometry;
using testing::ImageBuilder;
using testing::TestVolume;

class FatMemoryTest : public testing::EngineTest, public ::testing::WithParamInterface<int> {
  protected:
    int Type() const { return GetParam(); }
    // The label of cluster n in generic form, as the engine reads it.
    static CLUSTER Label(RDWRHandle h, CLUSTER n) {
        CLUSTER label = 0xDEAD;
        EXPECT_EQ(GetNthCluster(h, n, &label), TRUE) << n;
        return label;
    }
    // Label n as the first FAT on the medium holds it, in generic form.
    CLUSTER OnMedium(const TestVolume& volume, const ImageBuilder& builder, CLUSTER n) const {
        const auto fat = volume.ReadSectorBytes(builder.FatStart(), builder.SectorsPerFat());
        return testing::GenericFatLabel(testing::RawFatLabel(fat, Type(), n), Type());
    }
};

INSTANTIATE_TEST_SUITE_P(AllTypes, FatMemoryTest, ::testing::Values(FAT12, FAT16, FAT32),
                         [](const auto& info) { return "FAT" + std::to_string(info.param); });

// The budget share is taken at the first label read and given back at close;
// a budget too small for the FAT leaves it unheld and the labels as right.
TEST_P(FatMemoryTest, HeldAtFirstUseWithinTheBudgetAndGivenBackAtClose) {
    ImageBuilder builder(DefaultGeometry(Type()));
    builder.SetChain({2, 9, 3});
    const std::uint32_t blocks = (builder.SectorsPerFat() + 2) / 3;
    const std::uint64_t share = std::uint64_t{blocks} * (FAT_CACHE_BYTES + 1);
    struct Case {
        const char* what;
        std::uint64_t budget;
        bool held;
    };
    const Case cases[] = {{"room for it", share, true}, {"one byte short", share - 1, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        BudgetScope budget(c.budget);
        {
            TestVolume volume(builder);
            RDWRHandle h = volume.Handle();
            ASSERT_EQ(GetFatLabelSize(h), Type());
            EXPECT_EQ(GetMemoryBudgetInUse(), 0u);
            EXPECT_EQ(Label(h, 2), 9u);
            EXPECT_EQ(Label(h, 9), 3u);
            EXPECT_EQ(Label(h, 3), END_OF_CHAIN_LABEL);
            EXPECT_EQ(h->HeldFat != nullptr, c.held);
            EXPECT_EQ(GetMemoryBudgetInUse(), c.held ? share : 0u);
            ASSERT_EQ(WriteFatLabel(h, 3, 4), TRUE);
            ASSERT_EQ(WriteFatLabel(h, 4, END_OF_CHAIN_LABEL), TRUE);
            EXPECT_EQ(Label(h, 3), 4u);
        }
        EXPECT_EQ(GetMemoryBudgetInUse(), 0u);
    }
}

// Sector writes that are no label writes (a test poking bytes, a copy of FAT
// sectors) go into the held FAT or the FAT cache as they reach the volume; a
// write that fails makes the next read go to the volume for what it holds.
TEST_P(FatMemoryTest, SectorWritesOverTheFatKeepTheCopiesInStep) {
    for (const std::uint64_t budgetBytes : {DEFAULT_MEMORY_BUDGET, std::uint64_t{0}}) {
        SCOPED_TRACE(budgetBytes == 0 ? "FAT cache" : "FAT held in memory");
        BudgetScope budget(budgetBytes);
        ImageBuilder builder(DefaultGeometry(Type()));
        builder.SetChain({2, 3});
        TestVolume volume(builder);
        RDWRHandle h = volume.Handle();
        ASSERT_EQ(GetFatLabelSize(h), Type());
        const SECTOR fatstart = builder.FatStart();
        // A label held whole in FAT sector 2 (the last sector of block 0).
        const CLUSTER n = Type() == FAT12 ? 700 : Type() == FAT16 ? 520 : 260;
        EXPECT_EQ(Label(h, n), FREE_CLUSTER_LABEL);
        CountingRoute route(h);
        EXPECT_EQ(Label(h, 2), 3u);
        route.ResetCounts();

        // Two sectors from sector 2 on: the end of block 0 and the start of block 1.
        std::vector<std::uint8_t> two(1024, 0x77);
        ASSERT_EQ(WriteSectors(h, 2, fatstart + 2, two.data(), WR_FAT), 0);
        EXPECT_NE(OnMedium(volume, builder, n), FREE_CLUSTER_LABEL);
        EXPECT_EQ(Label(h, n), OnMedium(volume, builder, n));
        EXPECT_EQ(Label(h, 3), END_OF_CHAIN_LABEL);  // sector 0 untouched
        EXPECT_EQ(route.Reads(), 0u);

        route.FailWriteAt(1);
        std::vector<std::uint8_t> other(512, 0x55);
        ASSERT_EQ(WriteSectors(h, 1, fatstart + 2, other.data(), WR_FAT), -1);
        EXPECT_EQ(Label(h, n), OnMedium(volume, builder, n));  // what the volume holds
        EXPECT_EQ(route.Reads(), 1u);
    }
}

// Blocks read through one route are not served once another route reads the
// volume: an image in memory laid over the handle shows its own labels.
TEST_P(FatMemoryTest, AnotherRouteReadsTheFatAgain) {
    ImageBuilder builder(DefaultGeometry(Type()));
    builder.SetChain({2, 3});
    ImageBuilder otherBuilder(DefaultGeometry(Type()));
    otherBuilder.SetChain({2, 5});
    std::vector<std::uint8_t> other(std::size_t{otherBuilder.Geometry().totalSectors} * 512, 0);
    for (const auto& [sector, bytes] : otherBuilder.Sectors())
        std::memcpy(&other[std::size_t{sector} * 512], bytes.data(), 512);
    TestVolume volume(builder);
    RDWRHandle h = volume.Handle();
    EXPECT_EQ(Label(h, 2), 3u);
    ASSERT_NE(h->HeldFat, nullptr);
    {
        testing::MemoryRoute route(h, other);
        EXPECT_EQ(Label(h, 2), 5u);
        ASSERT_EQ(WriteFatLabel(h, 5, 6), TRUE);
        EXPECT_EQ(Label(h, 5), 6u);
    }
    EXPECT_EQ(Label(h, 2), 3u);
    EXPECT_EQ(Label(h, 5), FREE_CLUSTER_LABEL);
}

// The overlay of a dry run takes every write; the labels read back are those
// written, the file keeps its own.
std::map<SECTOR, std::array<char, 512>> overlaid;
ReadRoutine underneath = nullptr;

int OverlayRead(std::int16_t handle, std::int16_t nsects, SECTOR lsect, void* buffer) {
    if (underneath(handle, nsects, lsect, buffer) == -1) return -1;
    for (std::int16_t i = 0; i < nsects; i++)
        if (auto found = overlaid.find(lsect + static_cast<SECTOR>(i)); found != overlaid.end())
            std::memcpy(static_cast<char*>(buffer) + 512 * i, found->second.data(), 512);
    return 0;
}

int OverlayWrite(std::int16_t, std::int16_t nsects, SECTOR lsect, void* buffer, unsigned) {
    for (std::int16_t i = 0; i < nsects; i++)
        std::memcpy(overlaid[lsect + static_cast<SECTOR>(i)].data(),
                    static_cast<const char*>(buffer) + 512 * i, 512);
    return 0;
}

TEST_P(FatMemoryTest, DryRunOverlayServesWhatWasWritten) {
    ImageBuilder builder(DefaultGeometry(Type()));
    builder.SetChain({2, 3});
    TestVolume volume(builder, /*readOnly=*/true);
    RDWRHandle h = volume.Handle();
    EXPECT_EQ(Label(h, 2), 3u);
    const auto fileBefore = volume.ReadSectorBytes(builder.FatStart(), 3);
    overlaid.clear();
    underneath = h->ReadFunc;
    InstallSectorOverlay(h, OverlayRead, OverlayWrite);
    ASSERT_EQ(WriteFatLabel(h, 3, 4), TRUE);
    ASSERT_EQ(WriteFatLabel(h, 4, END_OF_CHAIN_LABEL), TRUE);
    EXPECT_EQ(Label(h, 3), 4u);
    EXPECT_EQ(Label(h, 4), END_OF_CHAIN_LABEL);
    EXPECT_FALSE(overlaid.empty());
    EXPECT_EQ(volume.ReadSectorBytes(builder.FatStart(), 3), fileBefore);
}

// Sectors of the first FAT come from memory once held; others through the route.
TEST_P(FatMemoryTest, FatSectorsAreReadFromMemory) {
    ImageBuilder builder(DefaultGeometry(Type()));
    builder.SetChain({2, 3, 4});
    TestVolume volume(builder);
    RDWRHandle h = volume.Handle();
    EXPECT_EQ(Label(h, 2), 3u);  // holds the FAT, reads block 0
    CountingRoute route(h);
    EXPECT_EQ(Label(h, 2), 3u);  // block 0 read again through the counting route
    route.ResetCounts();
    std::vector<std::uint8_t> sector(512);
    ASSERT_EQ(ReadFatSectors(h, 1, builder.FatStart() + 1, sector.data()), 0);
    EXPECT_EQ(route.Reads(), 0u);
    EXPECT_EQ(sector, volume.ReadSectorBytes(builder.FatStart() + 1));
    ASSERT_EQ(ReadFatSectors(h, 1, builder.FatStart(1), sector.data()), 0);  // the second FAT
    EXPECT_EQ(route.Reads(), 1u);
    EXPECT_EQ(sector, volume.ReadSectorBytes(builder.FatStart(1)));
}

// Bytes changed beneath the handle are seen once the FAT cache is invalidated.
TEST_P(FatMemoryTest, InvalidatedFatIsReadAgain) {
    ImageBuilder builder(DefaultGeometry(Type()));
    builder.SetChain({2, 3});
    TestVolume volume(builder);
    RDWRHandle h = volume.Handle();
    EXPECT_EQ(Label(h, 2), 3u);
    ImageBuilder changed = builder;
    changed.SetChain({2, 8});
    const auto sectors = changed.Sectors();
    {
        std::fstream file(volume.Path(), std::ios::in | std::ios::out | std::ios::binary);
        file.seekp(static_cast<std::streamoff>(builder.FatStart()) * 512);
        file.write(reinterpret_cast<const char*>(sectors.at(builder.FatStart()).data()), 512);
    }
    EXPECT_EQ(Label(h, 2), 3u);  // still the copy in memory
    InvalidateFatCache(h);
    EXPECT_EQ(Label(h, 2), 8u);
}

}  // namespace
}  // namespace tidyfat
