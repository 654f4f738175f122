#include "tests/support/memory_route.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <vector>

#include "engine/support/error_trace.h"
#include "tests/support/engine_state.h"
#include "tests/support/scratch_files.h"

namespace tidyfat {
namespace {

using testing::MemoryRoute;

// An open handle on a file holding `sectors` sectors of 0xEE, its size word at offset 11
// saying 512: what the route serves must come from memory, never from this file.
class MemoryRouteTest : public testing::EngineTest {
  protected:
    void SetUp() override {
        EngineTest::SetUp();
        std::vector<std::uint8_t> bytes(4 * 512, 0xEE);
        bytes[11] = 0x00;
        bytes[12] = 0x02;
        std::ofstream(file_.Path(), std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()),
                   static_cast<std::streamsize>(bytes.size()));
        ASSERT_EQ(InitReadWriteSectors(file_.c_str(), &handle_), TRUE);
    }
    void TearDown() override {
        CloseReadWriteSectors(&handle_);
        EngineTest::TearDown();
    }
    // Two and a half sectors: sector n holds n + 1, the half sector 3.
    static std::vector<std::uint8_t> Image() {
        std::vector<std::uint8_t> image(512 * 2 + 256);
        for (std::size_t i = 0; i < image.size(); i++)
            image[i] = static_cast<std::uint8_t>(i / 512 + 1);
        return image;
    }

    testing::TempFile file_;
    RDWRHandle handle_ = nullptr;
};

TEST_F(MemoryRouteTest, ServesTheImageZerosBeyondItAndKeepsWritesEverywhere) {
    MemoryRoute route(handle_, Image());
    std::vector<std::uint8_t> buffer(4 * 512, 0xAA);
    ASSERT_EQ(ReadSectors(handle_, 4, 0, buffer.data()), 0);
    EXPECT_EQ(buffer[0], 1);
    EXPECT_EQ(buffer[1023], 2);
    EXPECT_EQ(buffer[1024 + 255], 3);
    EXPECT_EQ(buffer[1024 + 256], 0);  // the padding of the half sector
    EXPECT_EQ(buffer[3 * 512], 0);     // beyond the image

    std::vector<std::uint8_t> sector(512, 0x5A);
    ASSERT_EQ(WriteSectors(handle_, 1, 1, sector.data(), WR_DATA), 0);
    ASSERT_EQ(WriteSectors(handle_, 1, 1000, sector.data(), WR_DATA), 0);
    EXPECT_EQ(route.Bytes()[512], 0x5A);
    EXPECT_EQ(route.Bytes().size(), 3u * 512);
    EXPECT_EQ(route.Sector(1000)[511], 0x5A);
    ASSERT_EQ(ReadSectors(handle_, 1, 1000, buffer.data()), 0);
    EXPECT_EQ(buffer[0], 0x5A);
    EXPECT_EQ(route.Reads(), 2u);
    EXPECT_EQ(route.Writes(), 2u);
    EXPECT_EQ(route.SectorsRead(), 5u);
    EXPECT_EQ(route.SectorsWritten(), 2u);
    // The file the handle was opened on was not touched.
    EXPECT_EQ(testing::ReadFileBytes(file_.Path(), 512, 1)[0], 0xEE);
}

TEST_F(MemoryRouteTest, TransfersPastTheVolumeEndGoToTheHandlerAndFail) {
    MemoryRoute route(handle_, Image());
    std::vector<SECTOR> seen;
    route.SetVolumeEnd(3, [&](bool write, std::int16_t nsects, SECTOR lsect, SECTOR limit) {
        EXPECT_EQ(limit, 3u);
        EXPECT_EQ(nsects, 2);
        seen.push_back(write ? lsect + 100 : lsect);
    });
    std::vector<std::uint8_t> buffer(2 * 512, 0xAA);
    EXPECT_EQ(ReadSectors(handle_, 2, 1, buffer.data()), 0);  // sectors 1 and 2: inside
    EXPECT_EQ(ReadSectors(handle_, 2, 2, buffer.data()), -1);
    EXPECT_EQ(GetFTEerror(), FTE_READ_ERR);
    EXPECT_EQ(WriteSectors(handle_, 2, 2, buffer.data(), WR_DATA), -1);
    EXPECT_EQ(GetFTEerror(), FTE_WRITE_ERR);
    EXPECT_EQ(seen, (std::vector<SECTOR>{2, 102}));
    EXPECT_EQ(route.OutsideTransfers(), 2u);
    EXPECT_EQ(route.Bytes()[2 * 512], 3);  // the refused write wrote nothing
}

}  // namespace
}  // namespace tidyfat
