#include "engine/volume/dry_run_route.h"

#include <gtest/gtest.h>

#include <vector>

#include "engine/support/error_trace.h"
#include "engine/volume/rdwr_handle.h"
#include "tests/support/engine_state.h"
#include "tests/support/image_builder.h"

namespace tidyfat {
namespace {

using testing::DefaultGeometry;
using testing::ImageBuilder;
using testing::TestVolume;

class DryRunRouteTest : public testing::EngineTest {
  protected:
    static std::vector<std::uint8_t> Read(RDWRHandle h, SECTOR sector) {
        std::vector<std::uint8_t> bytes(BYTES_PER_SECTOR);
        EXPECT_EQ(ReadSectors(h, 1, sector, bytes.data()), 0);
        return bytes;
    }
    static int Write(RDWRHandle h, SECTOR sector, std::vector<std::uint8_t> bytes) {
        return WriteSectors(h, 1, sector, bytes.data(), WR_DATA);
    }
};

// Writes land in the overlay: the volume reads them back, the file keeps its
// bytes, and only sectors written with other contents count as changed.
TEST_F(DryRunRouteTest, WritesStayInMemoryAndAreCounted) {
    ImageBuilder builder(DefaultGeometry(FAT16));
    TestVolume volume(builder, /*readOnly=*/true);
    RDWRHandle h = volume.Handle();
    const SECTOR data = builder.FirstSectorOfCluster(2);
    const std::vector<std::uint8_t> fileBefore = volume.ReadSectorBytes(data, 2);
    ASSERT_EQ(InstallDryRunRoute(h, 100000), TRUE);
    EXPECT_EQ(GetReadWriteModus(h), RW_READWRITE);
    EXPECT_EQ(DryRunChangedSectors(h), 0u);

    const std::vector<std::uint8_t> same = Read(h, data + 1);
    ASSERT_EQ(Write(h, data, std::vector<std::uint8_t>(BYTES_PER_SECTOR, 0xA5)), 0);
    ASSERT_EQ(Write(h, data + 1, same), 0);  // written, but with what it holds
    EXPECT_EQ(Read(h, data), std::vector<std::uint8_t>(BYTES_PER_SECTOR, 0xA5));
    EXPECT_EQ(DryRunChangedSectors(h), 1u);
    EXPECT_EQ(volume.ReadSectorBytes(data, 2), fileBefore);
}

// A write that reaches past the volume's end fails and keeps nothing.
TEST_F(DryRunRouteTest, WritesPastTheEndFail) {
    ImageBuilder builder(DefaultGeometry(FAT12));
    TestVolume volume(builder, /*readOnly=*/true);
    RDWRHandle h = volume.Handle();
    ASSERT_EQ(InstallDryRunRoute(h, 50), TRUE);
    std::vector<std::uint8_t> two(2 * BYTES_PER_SECTOR, 1);
    ClearFTEerror();
    EXPECT_EQ(WriteSectors(h, 2, 49, two.data(), WR_DATA), -1);
    EXPECT_EQ(GetFTEerror(), FTE_WRITE_ERR);
    EXPECT_EQ(Write(h, 50, two), -1);
    EXPECT_EQ(DryRunChangedSectors(h), 0u);
    EXPECT_EQ(Write(h, 49, two), 0);
    EXPECT_EQ(DryRunChangedSectors(h), 1u);
}

// Two volumes in dry runs at once keep their overlays apart; laying the overlay
// again starts it empty; a volume opened after the close has none.
TEST_F(DryRunRouteTest, EachVolumeHasItsOwnOverlay) {
    ImageBuilder builder(DefaultGeometry(FAT16));
    TestVolume first(builder, /*readOnly=*/true);
    TestVolume second(builder, /*readOnly=*/true);
    const SECTOR data = builder.FirstSectorOfCluster(3);
    const std::vector<std::uint8_t> original = Read(second.Handle(), data);
    ASSERT_EQ(InstallDryRunRoute(first.Handle(), 100000), TRUE);
    ASSERT_EQ(InstallDryRunRoute(second.Handle(), 100000), TRUE);
    ASSERT_EQ(Write(first.Handle(), data, std::vector<std::uint8_t>(BYTES_PER_SECTOR, 7)), 0);
    EXPECT_EQ(Read(second.Handle(), data), original);
    EXPECT_EQ(DryRunChangedSectors(first.Handle()), 1u);
    EXPECT_EQ(DryRunChangedSectors(second.Handle()), 0u);

    ASSERT_EQ(InstallDryRunRoute(first.Handle(), 100000), TRUE);
    EXPECT_EQ(DryRunChangedSectors(first.Handle()), 0u);
    EXPECT_EQ(Read(first.Handle(), data), original);

    ASSERT_EQ(Write(first.Handle(), data, std::vector<std::uint8_t>(BYTES_PER_SECTOR, 7)), 0);
    first.Reopen(/*readOnly=*/true);
    EXPECT_EQ(DryRunChangedSectors(first.Handle()), 0u);
    EXPECT_EQ(Read(first.Handle(), data), original);
}

}  // namespace
}  // namespace tidyfat
