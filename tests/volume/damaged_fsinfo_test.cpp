// A FAT32 boot sector whose FSInfo sector number lies beyond the reserved area
// (the fuzz targets in fuzz/ found reads past the end of the volume through it):
// the engine refuses it as damage and never reads or writes the sector it names,
// which holds FAT entries, file data or another volume's data.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "engine/fat/fat_layout.h"
#include "engine/fat/free_space.h"
#include "engine/support/error_trace.h"
#include "engine/volume/fsinfo.h"
#include "tests/support/counting_route.h"
#include "tests/support/engine_state.h"
#include "tests/support/image_builder.h"

namespace tidyfat {
namespace {

using testing::DefaultGeometry;
using testing::ImageBuilder;
using testing::TestVolume;

class DamagedFSInfoTest : public testing::EngineTest,
                          public ::testing::WithParamInterface<std::uint16_t> {};

// 32: the first FAT sector (32 reserved sectors); 0xFFFF: a sector of the data area.
INSTANTIATE_TEST_SUITE_P(Sectors, DamagedFSInfoTest, ::testing::Values(32, 0xFFFF),
                         [](const auto& info) { return "sector" + std::to_string(info.param); });

TEST_P(DamagedFSInfoTest, IsNeitherReadNorWritten) {
    ImageBuilder builder(DefaultGeometry(FAT32));
    builder.PatchLE16(0, 48, GetParam());
    TestVolume volume(builder);
    RDWRHandle h = volume.Handle();
    ASSERT_EQ(GetFatLabelSize(h), FAT32);
    const std::vector<std::uint8_t> before = volume.ReadSectorBytes(GetParam());

    testing::CountingRoute route(h);
    FSInfoStruct info{};
    EXPECT_EQ(ReadFSInfo(h, &info), FALSE);
    EXPECT_EQ(GetFTEerror(), FTE_FILESYSTEM_BAD);
    EXPECT_EQ(WriteFSInfo(h, &info), FALSE);
    CLUSTER start = 0;
    EXPECT_EQ(GetFreeClusterSearchStart(h, &start), FALSE);
    EXPECT_EQ(route.Reads() + route.Writes(), 0u);

    // The free-space search, which stores its hint there, fails instead.
    CLUSTER space = 0;
    std::uint32_t length = 0;
    EXPECT_EQ(FindFirstFreeSpace(h, &space, &length), FALSE);
    EXPECT_EQ(route.Writes(), 0u);
    EXPECT_EQ(volume.ReadSectorBytes(GetParam()), before);
}

}  // namespace
}  // namespace tidyfat
