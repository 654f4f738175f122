#include "engine/volume/dirty_mark.h"

#include <gtest/gtest.h>

#include <vector>

#include "engine/fat/fat_access.h"
#include "engine/fat/fat_layout.h"
#include "engine/support/error_trace.h"
#include "tests/support/counting_route.h"
#include "tests/support/engine_state.h"
#include "tests/support/image_builder.h"

namespace tidyfat {
namespace {

using testing::CountingRoute;
using testing::DefaultGeometry;
using testing::ImageBuilder;
using testing::TestVolume;

using Bytes = std::vector<std::uint8_t>;

class DirtyMarkTest : public testing::EngineTest, public ::testing::WithParamInterface<int> {};

INSTANTIATE_TEST_SUITE_P(AllTypes, DirtyMarkTest, ::testing::Values(FAT12, FAT16, FAT32),
                         [](const auto& info) { return "FAT" + std::to_string(info.param); });

// The boot sector's state byte.
unsigned StateOffset(int fatType) {
    return fatType == FAT32 ? 65 : 37;
}

bool BootMarked(const TestVolume& volume, int fatType) {
    return (volume.ReadSectorBytes(0)[StateOffset(fatType)] & 0x01) != 0;
}

// FAT entry 1 of copy `copy` with its clean bit clear (FAT12 has none).
bool FatMarked(const TestVolume& volume, const ImageBuilder& builder, unsigned copy) {
    if (builder.FatType() == FAT12) return false;
    const Bytes sector = volume.ReadSectorBytes(builder.FatStart(copy));
    return builder.FatType() == FAT32 ? (sector[7] & 0x08) == 0 : (sector[3] & 0x80) == 0;
}

// A sector of the data area written as a run would write it.
int WriteData(RDWRHandle h, const ImageBuilder& builder) {
    std::vector<char> data(512, 'd');
    return WriteSectors(h, 1, builder.FirstSectorOfCluster(20), data.data(), WR_DATA);
}

TEST_P(DirtyMarkTest, ArmedMarkIsSetBeforeTheFirstWriteAndClearedAfterTheLast) {
    ImageBuilder builder(DefaultGeometry(GetParam()));
    TestVolume volume(builder);
    RDWRHandle h = volume.Handle();
    const Bytes boot = volume.ReadSectorBytes(0);
    const Bytes fat1 = volume.ReadSectorBytes(builder.FatStart(0));
    const Bytes fat2 = volume.ReadSectorBytes(builder.FatStart(1));
    const bool fatMark = GetParam() != FAT12;  // FAT12 has no clean bit

    CountingRoute route(h);
    ArmDirtyMark(h);
    EXPECT_FALSE(DirtyMarkSet(h));
    EXPECT_EQ(route.Writes(), 0u) << "arming writes nothing";
    ASSERT_EQ(WriteData(h, builder), 0);
    EXPECT_TRUE(DirtyMarkSet(h));
    EXPECT_TRUE(BootMarked(volume, GetParam()));
    EXPECT_EQ(FatMarked(volume, builder, 0), fatMark);
    EXPECT_EQ(FatMarked(volume, builder, 1), fatMark);
    // The boot sector first, then every FAT copy, then the write itself.
    std::vector<SECTOR> order;
    for (const testing::Transfer& t : route.Log())
        if (t.write) order.push_back(t.lsect);
    std::vector<SECTOR> expected{0};
    if (fatMark) expected.insert(expected.end(), {builder.FatStart(0), builder.FatStart(1)});
    expected.push_back(builder.FirstSectorOfCluster(20));
    EXPECT_EQ(order, expected);

    // Later writes do not mark again.
    route.ResetCounts();
    ASSERT_EQ(WriteData(h, builder), 0);
    EXPECT_EQ(route.Writes(), 1u);

    route.ResetCounts();
    ASSERT_EQ(ClearDirtyMark(h), TRUE);
    EXPECT_FALSE(DirtyMarkSet(h));
    EXPECT_EQ(volume.ReadSectorBytes(0), boot);
    EXPECT_EQ(volume.ReadSectorBytes(builder.FatStart(0)), fat1);
    EXPECT_EQ(volume.ReadSectorBytes(builder.FatStart(1)), fat2);
    ASSERT_FALSE(route.Log().empty());
    EXPECT_EQ(route.Log().back().lsect, 0u) << "the boot sector is cleared last";

    // Disarmed: the next write is only itself.
    route.ResetCounts();
    ASSERT_EQ(WriteData(h, builder), 0);
    EXPECT_EQ(route.Writes(), 1u);
    EXPECT_FALSE(BootMarked(volume, GetParam()));
}

TEST_P(DirtyMarkTest, RunThatWritesNothingMarksNothing) {
    ImageBuilder builder(DefaultGeometry(GetParam()));
    TestVolume volume(builder);
    RDWRHandle h = volume.Handle();
    CountingRoute route(h);
    ArmDirtyMark(h);
    ASSERT_EQ(ClearDirtyMark(h), TRUE);
    EXPECT_EQ(route.Log().size(), 0u);
}

// A label written into the FAT sector that holds entry 1 goes out with the
// mark, from whatever copy of the sector it was made.
TEST_P(DirtyMarkTest, WritesOverAMarkedSectorKeepTheMark) {
    ImageBuilder builder(DefaultGeometry(GetParam()));
    TestVolume volume(builder);
    RDWRHandle h = volume.Handle();
    CLUSTER before = 0;
    ASSERT_EQ(ReadFatLabel(h, 3, &before), TRUE);  // the FAT block is read before the mark
    ArmDirtyMark(h);
    ASSERT_EQ(WriteFatLabel(h, 3, 7), TRUE);  // the run's first write
    EXPECT_TRUE(BootMarked(volume, GetParam()));
    EXPECT_EQ(FatMarked(volume, builder, 0), GetParam() != FAT12);
    ASSERT_EQ(WriteFatLabel(h, 4, 9), TRUE);
    EXPECT_EQ(FatMarked(volume, builder, 0), GetParam() != FAT12);
    ASSERT_EQ(ClearDirtyMark(h), TRUE);
    EXPECT_FALSE(FatMarked(volume, builder, 0));
    EXPECT_FALSE(BootMarked(volume, GetParam()));
    CLUSTER label = 0;
    ASSERT_EQ(GetNthCluster(h, 3, &label), TRUE);
    EXPECT_EQ(label, 7u);
    ASSERT_EQ(GetNthCluster(h, 4, &label), TRUE);
    EXPECT_EQ(label, 9u);
}

// A mark that was there before the run is someone else's: it stays.
TEST_P(DirtyMarkTest, MarkFoundBeforeTheRunIsLeft) {
    ImageBuilder builder(DefaultGeometry(GetParam()));
    builder.Patch(0, StateOffset(GetParam()), {0x01});
    TestVolume volume(builder);
    RDWRHandle h = volume.Handle();
    ArmDirtyMark(h);
    ASSERT_EQ(WriteData(h, builder), 0);
    ASSERT_EQ(ClearDirtyMark(h), TRUE);
    EXPECT_TRUE(BootMarked(volume, GetParam()));
    EXPECT_FALSE(FatMarked(volume, builder, 1));
}

// The mark cannot be written: the write that needed it does not go out, and
// the next write tries the mark again.
TEST_P(DirtyMarkTest, FailedMarkHoldsBackTheWrite) {
    ImageBuilder builder(DefaultGeometry(GetParam()));
    const unsigned long places = GetParam() == FAT12 ? 1 : 3;
    for (unsigned long k = 1; k <= places; k++) {
        SCOPED_TRACE(k);
        testing::ResetEngineState();
        TestVolume volume(builder);
        RDWRHandle h = volume.Handle();
        const Bytes data = volume.ReadSectorBytes(builder.FirstSectorOfCluster(20));
        ArmDirtyMark(h);
        {
            CountingRoute route(h);
            route.FailWriteAt(k);
            ClearFTEerror();
            EXPECT_EQ(WriteData(h, builder), -1);
            EXPECT_EQ(GetFTEerror(), FTE_WRITE_ERR);
            EXPECT_EQ(volume.ReadSectorBytes(builder.FirstSectorOfCluster(20)), data);
            EXPECT_FALSE(DirtyMarkSet(h));
            ASSERT_EQ(WriteData(h, builder), 0);
            EXPECT_TRUE(DirtyMarkSet(h));
        }
        EXPECT_TRUE(BootMarked(volume, GetParam()));
        EXPECT_EQ(FatMarked(volume, builder, 1), GetParam() != FAT12);
        ASSERT_EQ(ClearDirtyMark(h), TRUE);
        EXPECT_FALSE(BootMarked(volume, GetParam()));
        EXPECT_FALSE(FatMarked(volume, builder, 0));
        EXPECT_FALSE(FatMarked(volume, builder, 1));
    }
}

}  // namespace
}  // namespace tidyfat
