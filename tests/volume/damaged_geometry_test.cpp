// Boot sectors whose geometry no sound volume has, as the fuzz targets in fuzz/
// produce them: the engine refuses to count clusters that no FAT has an entry
// for, so it never reads or writes entries past the end of the FAT.

#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "engine/fat/fat_access.h"
#include "engine/volume/boot_sector.h"
#include "tests/support/engine_state.h"
#include "tests/support/image_builder.h"

namespace tidyfat {
namespace {

using testing::DefaultGeometry;
using testing::ImageBuilder;
using testing::TestVolume;

struct GeometryCase {
    const char* name;
    int fatType;
    std::uint8_t fats;
    std::uint32_t sectorsPerFat;  // written to the field of the type
    std::uint32_t totalSectors;   // written to the 32-bit field
};

void PrintTo(const GeometryCase& c, std::ostream* os) {
    *os << c.name;
}

class DamagedGeometryTest : public testing::EngineTest,
                            public ::testing::WithParamInterface<GeometryCase> {};

INSTANTIATE_TEST_SUITE_P(
    Cases, DamagedGeometryTest,
    ::testing::Values(
        // A floppy whose boot sector counts no FAT copy at all.
        GeometryCase{"fat12_no_fat", FAT12, 0, 9, 2880},
        // 8 KiB of FAT16 entries (4096) for about 65000 clusters.
        GeometryCase{"fat16_fat_too_small", FAT16, 2, 16, 65535},
        // A FAT32 FAT of 520 sectors (66560 entries) for nearly 3 billion clusters.
        GeometryCase{"fat32_fat_too_small", FAT32, 2, 520, 2981790281u},
        // A FAT of 2^21 sectors holds 2^28 entries, but 28-bit entries number only
        // clusters up to 0x0FFFFFF6: 0x0FFFFFF7 is the bad-cluster label.
        GeometryCase{"fat32_beyond_28_bits", FAT32, 1, 1u << 21, 32 + (1u << 21) + 0x0FFFFFF6u}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_P(DamagedGeometryTest, HasNoClusters) {
    const GeometryCase& c = GetParam();
    ImageBuilder builder(DefaultGeometry(c.fatType));
    builder.Patch(0, 16, {c.fats});
    builder.PatchLE16(0, 19, 0);
    builder.PatchLE32(0, 32, c.totalSectors);
    if (c.fatType == FAT32)
        builder.PatchLE32(0, 36, c.sectorsPerFat);
    else
        builder.PatchLE16(0, 22, static_cast<std::uint16_t>(c.sectorsPerFat));
    TestVolume volume(builder);
    RDWRHandle h = volume.Handle();

    ASSERT_EQ(GetFatLabelSize(h), c.fatType);
    EXPECT_EQ(GetClustersInDataArea(h), 0u);
    EXPECT_EQ(GetLabelsInFat(h), 0u);
}

class SoundGeometryTest : public testing::EngineTest {};

// The same FAT32 volume one cluster smaller is sound: its last cluster is 0x0FFFFFF6.
TEST_F(SoundGeometryTest, Fat32VolumeWhoseLastClusterIs0FFFFFF6) {
    ImageBuilder builder(DefaultGeometry(FAT32));
    builder.Patch(0, 16, {1});
    builder.PatchLE32(0, 32, 32 + (1u << 21) + 0x0FFFFFF5u);
    builder.PatchLE32(0, 36, 1u << 21);
    TestVolume volume(builder);
    EXPECT_EQ(GetLabelsInFat(volume.Handle()), 0x0FFFFFF7u);
}

}  // namespace
}  // namespace tidyfat
