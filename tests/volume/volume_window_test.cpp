// Opening a volume at a byte offset inside a file (a partition of a whole-disk
// image): sectors counted from the offset, the sector size read there, writes
// held inside the window; and laying write routes over a read-only handle.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include "engine/support/error_trace.h"
#include "engine/volume/rdwr_handle.h"
#include "tests/support/engine_state.h"
#include "tests/support/scratch_files.h"

namespace tidyfat {
namespace {

using testing::ReadFileBytes;
using testing::TempFile;
using testing::WriteFileBytes;

constexpr std::uint64_t kOffset = 3 * 512;  // the volume starts at sector 3 of the file
constexpr SECTOR kWindow = 6;               // and spans 6 sectors; 4 more follow it
constexpr unsigned kFileSectors = 3 + 6 + 4;

// Byte i of file sector n holds (n * 13 + i) mod 253; the volume's first sector
// says 512 bytes per sector at its offset 11, the file's first sector does not.
std::vector<std::uint8_t> DiskBytes() {
    std::vector<std::uint8_t> bytes(kFileSectors * 512);
    for (std::size_t i = 0; i < bytes.size(); i++)
        bytes[i] = static_cast<std::uint8_t>(((i / 512) * 13 + i % 512) % 253);
    bytes[11] = 0x00, bytes[12] = 0x10;
    bytes[kOffset + 11] = 0x00, bytes[kOffset + 12] = 0x02;
    return bytes;
}

class VolumeWindowTest : public testing::EngineTest {
  protected:
    void SetUp() override {
        EngineTest::SetUp();
        std::ofstream{file_.Path()};  // creates the file
        ASSERT_TRUE(WriteFileBytes(file_.Path(), 0, DiskBytes()));
    }
    void TearDown() override {
        CloseReadWriteSectors(&handle_);
        EngineTest::TearDown();
    }
    std::vector<std::uint8_t> FileNow() const {
        return ReadFileBytes(file_.Path(), 0, kFileSectors * 512);
    }

    TempFile file_{"disk.img"};
    RDWRHandle handle_ = nullptr;
};

TEST_F(VolumeWindowTest, SectorsCountFromTheOffset) {
    // The plain open sees the file's own first sector and refuses it.
    EXPECT_EQ(InitReadSectors(file_.c_str(), &handle_), FALSE);
    EXPECT_EQ(GetFTEerror(), FTE_INVALID_BYTESPERSECTOR);

    ASSERT_EQ(InitReadWriteSectorsAt(file_.c_str(), kOffset, kWindow, &handle_), TRUE);
    EXPECT_EQ(GetReadWriteModus(handle_), RW_READWRITE);
    EXPECT_EQ(IsWorkingOnImageFile(handle_), 1);
    const auto disk = DiskBytes();
    std::vector<std::uint8_t> buffer(2 * 512);
    ASSERT_EQ(ReadSectors(handle_, 2, 1, buffer.data()), 0);
    EXPECT_TRUE(std::equal(buffer.begin(), buffer.end(), disk.begin() + kOffset + 512));

    std::vector<std::uint8_t> data(512, 0x77);
    ASSERT_EQ(WriteSectors(handle_, 1, 2, data.data(), WR_DATA), 0);
    auto expected = disk;
    std::fill_n(expected.begin() + kOffset + 2 * 512, 512, 0x77);
    EXPECT_EQ(FileNow(), expected);
}

TEST_F(VolumeWindowTest, WritesNeverLeaveTheWindow) {
    ASSERT_EQ(InitReadWriteSectorsAt(file_.c_str(), kOffset, kWindow, &handle_), TRUE);
    auto expected = DiskBytes();
    std::vector<std::uint8_t> data(3 * 512, 0x5A);

    // The last sector may be written; one more is refused whole.
    ASSERT_EQ(WriteSectors(handle_, 1, kWindow - 1, data.data(), WR_DATA), 0);
    std::fill_n(expected.begin() + kOffset + (kWindow - 1) * 512, 512, 0x5A);
    struct Case {
        int nsects;
        SECTOR lsect;
    };
    for (const Case c : {Case{2, kWindow - 1}, Case{3, kWindow - 2}, Case{1, kWindow},
                         Case{1, 0xFFFFFFFF}, Case{3, 0xFFFFFFFE}}) {
        ClearFTEerror();
        EXPECT_EQ(WriteSectors(handle_, c.nsects, c.lsect, data.data(), WR_DATA), -1)
            << c.nsects << " sectors at " << c.lsect;
        EXPECT_EQ(GetFTEerror(), FTE_WRITE_ERR);
    }
    EXPECT_EQ(FileNow(), expected);
}

TEST_F(VolumeWindowTest, ReadsPastTheWindowSeeNothingBehindIt) {
    // The part past the window is zero-filled, never what follows the volume
    // nor what the buffer held, and the read fails as one past the volume.
    ASSERT_EQ(InitReadSectorsAt(file_.c_str(), kOffset, kWindow, &handle_), TRUE);
    const auto disk = DiskBytes();
    std::vector<std::uint8_t> buffer(2 * 512, 0xEE);
    EXPECT_EQ(ReadSectors(handle_, 2, kWindow - 1, buffer.data()), -1);
    EXPECT_EQ(GetFTEerror(), FTE_READ_ERR);
    EXPECT_TRUE(std::equal(buffer.begin(), buffer.begin() + 512,
                           disk.begin() + kOffset + (kWindow - 1) * 512));
    EXPECT_TRUE(std::all_of(buffer.begin() + 512, buffer.end(), [](auto b) { return b == 0; }));
}

TEST_F(VolumeWindowTest, OpenFailuresLeaveNoHandle) {
    struct Case {
        const char* name;
        std::string path;
        std::uint64_t offset;
        int error;
    };
    const Case cases[] = {
        {"missing file", file_.Path() + ".none", kOffset, FTE_READ_ERR},
        {"no 512 at the offset", file_.Path(), 2 * 512, FTE_INVALID_BYTESPERSECTOR},
        {"offset past the end", file_.Path(), 100 * 512, FTE_INVALID_BYTESPERSECTOR},
        {"offset beyond any file", file_.Path(), UINT64_MAX - 512, FTE_READ_ERR},
    };
    for (const Case& c : cases) {
        for (auto open : {InitReadWriteSectorsAt, InitReadSectorsAt}) {
            ClearFTEerror();
            handle_ = reinterpret_cast<RDWRHandle>(0x1);
            EXPECT_EQ(open(c.path.c_str(), c.offset, kWindow, &handle_), FALSE) << c.name;
            EXPECT_EQ(handle_, nullptr) << c.name;
            EXPECT_EQ(GetFTEerror(), c.error) << c.name;
        }
    }
}

// Routes that keep the last write in memory and read it back.
std::vector<std::uint8_t> kept;
SECTOR keptAt = 0;

int KeepingWrite(std::int16_t, std::int16_t nsects, SECTOR lsect, void* buffer, unsigned) {
    const auto* bytes = static_cast<const std::uint8_t*>(buffer);
    kept.assign(bytes, bytes + nsects * 512);
    keptAt = lsect;
    return 0;
}

int KeptRead(std::int16_t, std::int16_t nsects, SECTOR lsect, void* buffer) {
    if (lsect != keptAt || static_cast<std::size_t>(nsects) * 512 != kept.size()) return -1;
    std::copy(kept.begin(), kept.end(), static_cast<std::uint8_t*>(buffer));
    return 0;
}

TEST_F(VolumeWindowTest, OverlayRoutesTakeWritesOfAReadOnlyHandle) {
    ASSERT_EQ(InitReadSectorsAt(file_.c_str(), kOffset, kWindow, &handle_), TRUE);
    std::vector<std::uint8_t> data(512, 0x33);
    EXPECT_EQ(WriteSectors(handle_, 1, 1, data.data(), WR_DATA), -1);
    EXPECT_EQ(GetFTEerror(), FTE_WRITE_ON_READONLY);

    // The cached sector must not outlive the change of routes.
    const char* cached = ReadSectorsAddress(handle_, 1);
    ASSERT_NE(cached, nullptr);
    EXPECT_EQ(static_cast<std::uint8_t>(cached[0]), DiskBytes()[kOffset + 512]);
    kept.assign(512, 0x44);
    keptAt = 1;
    InstallSectorOverlay(handle_, KeptRead, KeepingWrite);
    EXPECT_EQ(GetReadWriteModus(handle_), RW_READWRITE);
    cached = ReadSectorsAddress(handle_, 1);
    ASSERT_NE(cached, nullptr);
    EXPECT_EQ(static_cast<std::uint8_t>(cached[0]), 0x44);

    ASSERT_EQ(WriteSectors(handle_, 1, 1, data.data(), WR_DATA), 0);
    EXPECT_EQ(kept, data);
    EXPECT_EQ(FileNow(), DiskBytes());
}

}  // namespace
}  // namespace tidyfat
