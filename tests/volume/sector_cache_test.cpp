#include "engine/volume/sector_cache.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include "engine/support/error_trace.h"
#include "tests/support/counting_route.h"
#include "tests/support/engine_state.h"
#include "tests/support/scratch_files.h"

namespace tidyfat {
namespace {

using testing::CountingRoute;

// An image of 2 x SECTOR_CACHE_SLOTS + 8 sectors, byte 0 of sector n holding
// n mod 251 (the sector size word at offset 11 says 512).
class SectorCacheTest : public testing::EngineTest {
  protected:
    static constexpr SECTOR kSectors = 2 * SECTOR_CACHE_SLOTS + 8;

    void SetUp() override {
        EngineTest::SetUp();
        std::vector<std::uint8_t> image(std::size_t{kSectors} * 512, 0);
        for (SECTOR s = 0; s < kSectors; s++) image[std::size_t{s} * 512] = Mark(s);
        image[11] = 0x00;
        image[12] = 0x02;
        {
            std::ofstream out(file_.Path(), std::ios::binary);
            out.write(reinterpret_cast<const char*>(image.data()),
                      static_cast<std::streamsize>(image.size()));
        }
        ASSERT_EQ(InitReadWriteSectors(file_.Path().c_str(), &handle_), TRUE);
    }
    void TearDown() override {
        CloseReadWriteSectors(&handle_);
        CloseReadWriteSectors(&other_);
        EngineTest::TearDown();
    }
    static std::uint8_t Mark(SECTOR s) {
        return s == 0 ? 0xEB : static_cast<std::uint8_t>(s % 251);
    }
    // Byte 0 of the sector as the cache serves it.
    std::uint8_t Cached(RDWRHandle h, SECTOR s) {
        const char* bytes = ReadSectorsAddress(h, s);
        EXPECT_NE(bytes, nullptr) << s;
        return bytes ? static_cast<std::uint8_t>(bytes[0]) : 0;
    }
    std::uint8_t OnFile(SECTOR s) {
        return testing::ReadFileBytes(file_.Path(), std::uint64_t{s} * 512, 1).at(0);
    }

    testing::TempFile file_{"sector-cache"};
    RDWRHandle handle_ = nullptr;
    RDWRHandle other_ = nullptr;
};

// Reads of a cached sector, by the cached route or ReadSectors, cost no
// transfer; every write over it, of any kind and length, puts its bytes there.
TEST_F(SectorCacheTest, WritesOfEveryKindGoThroughTheCache) {
    struct Case {
        const char* what;
        int nsects;
        SECTOR lsect;  // the cached sector is 20
        unsigned area;
    };
    const Case cases[] = {
        {"the directory sector itself", 1, 20, WR_DIRECTORY},
        {"a cluster copied over it", 8, 16, WR_DATA},
        {"a long transfer", 127, 2, WR_DATA},
        {"more sectors than the cache has slots", static_cast<int>(SECTOR_CACHE_SLOTS) + 4, 18,
         WR_DATA},
    };
    CountingRoute route(handle_);
    std::uint8_t fill = 0x30;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(Cached(handle_, 20), OnFile(20));
        route.ResetCounts();
        std::vector<char> sector(512);
        ASSERT_EQ(ReadSectors(handle_, 1, 20, sector.data()), 0);
        EXPECT_EQ(static_cast<std::uint8_t>(sector[0]), OnFile(20));
        std::vector<std::uint8_t> data(std::size_t(c.nsects) * 512, ++fill);
        ASSERT_EQ(WriteSectors(handle_, c.nsects, c.lsect, data.data(), c.area), 0);
        EXPECT_EQ(OnFile(20), fill);
        EXPECT_EQ(Cached(handle_, 20), fill);
        EXPECT_EQ(route.Reads(), 0u);
    }
}

// A failed write leaves the volume's bytes unknown: the sector is read again.
TEST_F(SectorCacheTest, FailedWriteEmptiesTheSlot) {
    CountingRoute route(handle_);
    ASSERT_EQ(Cached(handle_, 30), Mark(30));
    route.FailWriteAt(1);
    std::vector<std::uint8_t> data(3 * 512, 0x44);
    EXPECT_EQ(WriteSectors(handle_, 3, 29, data.data(), WR_DATA), -1);
    route.ResetCounts();
    EXPECT_EQ(Cached(handle_, 30), Mark(30));
    EXPECT_EQ(route.Reads(), 1u);
}

// Sectors sharing a slot and a second handle on the same file: each read
// serves its own sector of its own handle, and a write through one handle is
// seen by the other.
TEST_F(SectorCacheTest, ServesOnlyItsOwnSectorHandleAndRoute) {
    const SECTOR a = 5;
    const SECTOR b = a + SECTOR_CACHE_SLOTS;  // the same slot
    EXPECT_EQ(Cached(handle_, a), Mark(a));
    EXPECT_EQ(Cached(handle_, b), Mark(b));
    EXPECT_EQ(Cached(handle_, a), Mark(a));

    ASSERT_EQ(InitReadWriteSectors(file_.Path().c_str(), &other_), TRUE);
    EXPECT_EQ(Cached(handle_, a), Mark(a));
    std::vector<std::uint8_t> data(512, 0x99);
    ASSERT_EQ(WriteSectors(other_, 1, a, data.data(), WR_DIRECTORY), 0);
    EXPECT_EQ(Cached(handle_, a), 0x99);

    // A route put in place without a word to the cache is not served from it.
    CountingRoute route(handle_);
    EXPECT_EQ(Cached(handle_, a), 0x99);
    const ReadRoutine counting = handle_->ReadFunc;
    handle_->ReadFunc = [](std::int16_t, std::int16_t, SECTOR, void* buffer) {
        static_cast<char*>(buffer)[0] = 0x11;
        return 0;
    };
    EXPECT_EQ(Cached(handle_, a), 0x11);
    handle_->ReadFunc = counting;
}

// Sectors taken into the cache are served from it, several at a time only when
// it holds every one; a later write over them passes its bytes on as usual.
TEST_F(SectorCacheTest, KeptSectorsAreServedUntilWrittenOver) {
    std::vector<std::uint8_t> bytes(4 * 512);
    for (std::size_t i = 0; i < bytes.size(); i += 512)
        bytes[i] = static_cast<std::uint8_t>(0x60 + i / 512);
    ASSERT_EQ(WriteSectors(handle_, 4, 100, bytes.data(), WR_DATA), 0);
    CountingRoute route(handle_);
    EXPECT_EQ(CachedSectorCount(handle_, 100, 4), 0u);
    KeepSectorsInCache(handle_, 101, 3, bytes.data() + 512);
    EXPECT_EQ(CachedSectorCount(handle_, 100, 4), 3u);

    std::vector<char> got(4 * 512, 0);
    EXPECT_FALSE(ReadSectorsFromCache(handle_, 100, 4, got.data()));  // 100 is not held
    ASSERT_TRUE(ReadSectorsFromCache(handle_, 101, 3, got.data()));
    for (unsigned i = 0; i < 3; i++) EXPECT_EQ(static_cast<std::uint8_t>(got[i * 512]), 0x61 + i);
    EXPECT_EQ(Cached(handle_, 103), 0x63);
    EXPECT_EQ(route.Reads(), 0u);

    std::vector<std::uint8_t> over(512, 0x77);
    ASSERT_EQ(WriteSectors(handle_, 1, 102, over.data(), WR_DATA), 0);
    EXPECT_EQ(Cached(handle_, 102), 0x77);
    EXPECT_EQ(OnFile(102), 0x77);
    EXPECT_EQ(route.Reads(), 0u);

    // Another sector of the same slot takes it over.
    EXPECT_EQ(Cached(handle_, 102 + SECTOR_CACHE_SLOTS), Mark(102 + SECTOR_CACHE_SLOTS));
    EXPECT_EQ(CachedSectorCount(handle_, 101, 3), 2u);
}

// A read that fails fills nothing: the next one reads again.
TEST_F(SectorCacheTest, FailedReadFillsNothing) {
    CountingRoute route(handle_);
    route.FailReadAt(1);
    EXPECT_EQ(ReadSectorsAddress(handle_, 40), nullptr);
    EXPECT_EQ(GetFTEerror(), FTE_READ_ERR);
    std::vector<char> sector(512);
    ASSERT_EQ(ReadSectors(handle_, 1, 40, sector.data()), 0);
    EXPECT_EQ(route.Reads(), 2u);
    EXPECT_EQ(Cached(handle_, 40), Mark(40));
    EXPECT_EQ(route.Reads(), 3u);
}

}  // namespace
}  // namespace tidyfat
