#include "engine/vfs/copy_sectors.h"

#include <gtest/gtest.h>

#include <ostream>
#include <vector>

#include "engine/support/engine_alloc.h"
#include "engine/support/error_trace.h"
#include "engine/volume/rdwr_handle.h"
#include "tests/support/counting_route.h"
#include "tests/vfs/vfs_fixture.h"

namespace tidyfat::testing {
namespace {

class CopySectorsTest : public VfsTest {
  protected:
    // The usual volume, whose free data area starts here.
    SECTOR Base() const { return Builder().FirstSectorOfCluster(100); }

    void Fill(SECTOR at, unsigned count, unsigned seed) {
        std::vector<char> bytes = Pattern(count * 512, seed);
        ASSERT_EQ(WriteSectors(Handle(), static_cast<int>(count), at, bytes.data(), WR_DATA), 0);
    }
    std::vector<char> Sectors(SECTOR at, unsigned count) const {
        std::vector<char> bytes(count * 512);
        EXPECT_EQ(ReadSectors(Handle(), static_cast<int>(count), at, bytes.data()), 0);
        return bytes;
    }
    static int TraceEntries() {
        int line = 0;
        const char* file = nullptr;
        int count = 0;
        for (int more = GetFirstFTEError(&line, &file); more; more = GetNextFTEError(&line, &file))
            count++;
        return count;
    }
};

struct CopyCase {
    const char* name;
    std::uint16_t length;
    int destShift;  // dest = source + destShift
    unsigned long reads;
    unsigned long writes;
};

void PrintTo(const CopyCase& c, std::ostream* os) {
    *os << c.name;
}

class CopySectorsCases : public CopySectorsTest, public ::testing::WithParamInterface<CopyCase> {};

TEST_P(CopySectorsCases, CopiesEverySector) {
    OpenUsual();
    const CopyCase& c = GetParam();
    const SECTOR source = Base() + 10;
    const SECTOR dest = source + static_cast<SECTOR>(c.destShift);
    Fill(source, c.length, 7);
    const std::vector<char> original = Sectors(source, c.length);
    CountingRoute route(Handle());
    ASSERT_EQ(CopySectors(Handle(), source, dest, c.length), TRUE);
    EXPECT_EQ(route.Reads(), c.reads);
    EXPECT_EQ(route.Writes(), c.writes);
    for (const Transfer& t : route.Log()) {
        if (t.write) {
            EXPECT_EQ(t.area, WR_DATA);
        }
    }
    EXPECT_EQ(Sectors(dest, c.length), original);
}

INSTANTIATE_TEST_SUITE_P(Lengths, CopySectorsCases,
                         ::testing::Values(CopyCase{"One", 1, 150, 1, 1},
                                           CopyCase{"WholeTransfer", 127, 150, 1, 1},
                                           CopyCase{"TwoHalves", 128, 150, 2, 2},
                                           CopyCase{"OverlapUpwardsAtOnce", 100, 1, 1, 1},
                                           CopyCase{"OverlapUpwardsInPieces", 128, 1, 2, 2},
                                           CopyCase{"OverlapDownwardsInPieces", 128, -1, 2, 2}),
                         [](const auto& info) { return std::string(info.param.name); });

// A directory's sectors sit in the sector cache once read slot by slot. A copy
// of sectors the cache holds takes the copy into it too, and reads from it
// when it holds them all; a copy of other sectors (file data) leaves the cache
// as it was.
TEST_F(CopySectorsTest, CopiesOfCachedSectorsAreKeptInTheCache) {
    struct Case {
        const char* what;
        unsigned cachedBefore;  // sectors of the four read into the cache first
        unsigned long copyReads;
        unsigned long destReads;  // reading the four copied sectors one by one afterwards
    };
    const Case cases[] = {
        {"all of them", 4, 0, 0},
        {"some of them", 2, 1, 0},
        {"none", 0, 1, 4},
    };
    OpenUsual();
    SECTOR source = Base() + 20;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const SECTOR dest = source + 40;
        Fill(source, 4, 11);
        const std::vector<char> original = Sectors(source, 4);
        CountingRoute route(Handle());  // first: the cache serves only the route it read through
        for (unsigned i = 0; i < c.cachedBefore; i++)
            ASSERT_NE(ReadSectorsAddress(Handle(), source + i), nullptr);
        route.ResetCounts();
        ASSERT_EQ(CopySectors(Handle(), source, dest, 4), TRUE);
        EXPECT_EQ(route.Reads(), c.copyReads);
        EXPECT_EQ(route.Writes(), 1u);
        route.ResetCounts();
        for (unsigned i = 0; i < 4; i++) {
            const char* bytes = ReadSectorsAddress(Handle(), dest + i);
            ASSERT_NE(bytes, nullptr);
            EXPECT_EQ(
                std::vector<char>(bytes, bytes + 512),
                std::vector<char>(original.begin() + i * 512, original.begin() + (i + 1) * 512));
        }
        EXPECT_EQ(route.Reads(), c.destReads);
        source += 100;
    }
}

// Copies of every size a cluster or a run can have, on a volume with room for
// them, overlapping both ways: every transfer stays within the limit, reads and
// writes go in pairs of one piece, the destination ends up holding what the
// source held, and no sector outside the destination is written.
struct PieceCase {
    std::uint16_t length;
    int destShift;
};

void PrintTo(const PieceCase& c, std::ostream* os) {
    *os << "length " << c.length << " shift " << c.destShift;
}

class CopySectorsPieces : public CopySectorsTest,
                          public ::testing::WithParamInterface<PieceCase> {};

TEST_P(CopySectorsPieces, StayWithinTheTransferLimitAndKeepOverlapsIntact) {
    Open(SmallVolume(FAT16, 4, 5000, 2));
    const PieceCase& c = GetParam();
    const SECTOR area = Builder().FirstSectorOfCluster(10);
    const unsigned span = 3 * 1100;  // the source and both neighbourhoods
    Fill(area, span, 5);
    const std::vector<char> before = Sectors(area, span);
    const SECTOR source = area + 1100;
    const SECTOR dest = source + static_cast<SECTOR>(c.destShift);
    CountingRoute route(Handle());
    ASSERT_EQ(CopySectors(Handle(), source, dest, c.length), TRUE);

    const auto most = static_cast<std::int16_t>(MAX_SECTORS_PER_TRANSFER);
    const unsigned long pieces = (c.length + 126UL) / 127UL;
    EXPECT_EQ(route.Reads(), pieces);
    EXPECT_EQ(route.Writes(), pieces);
    const std::vector<Transfer>& log = route.Log();
    for (std::size_t i = 0; i + 1 < log.size(); i += 2) {
        EXPECT_FALSE(log[i].write);
        EXPECT_TRUE(log[i + 1].write);
        EXPECT_LE(log[i].nsects, most);
        EXPECT_EQ(log[i + 1].nsects, log[i].nsects);
        EXPECT_EQ(log[i + 1].lsect - dest, log[i].lsect - source);
    }

    const std::vector<char> after = Sectors(area, span);
    const std::size_t from = (dest - area) * 512;
    const std::size_t to = from + std::size_t{c.length} * 512;
    const std::size_t sourceAt = (source - area) * 512;
    for (std::size_t b = 0; b < after.size(); b += 512) {
        const std::vector<char> got(after.begin() + static_cast<std::ptrdiff_t>(b),
                                    after.begin() + static_cast<std::ptrdiff_t>(b + 512));
        const std::size_t origin = b >= from && b < to ? sourceAt + (b - from) : b;
        const std::vector<char> want(before.begin() + static_cast<std::ptrdiff_t>(origin),
                                     before.begin() + static_cast<std::ptrdiff_t>(origin + 512));
        ASSERT_EQ(got, want) << "sector " << b / 512 << " of the area";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Sizes, CopySectorsPieces,
    ::testing::Values(PieceCase{1, 1}, PieceCase{2, -1}, PieceCase{64, 64}, PieceCase{126, -1},
                      PieceCase{127, 1}, PieceCase{127, -126}, PieceCase{128, 1},
                      PieceCase{128, -1}, PieceCase{128, 64}, PieceCase{128, -64},
                      PieceCase{128, 127}, PieceCase{128, -127}, PieceCase{129, 500},
                      PieceCase{254, 3}, PieceCase{255, -128}, PieceCase{256, 200},
                      PieceCase{256, -255}, PieceCase{1000, 1}, PieceCase{1000, -1},
                      PieceCase{1000, 999}, PieceCase{1000, -999}, PieceCase{1000, 1050},
                      PieceCase{1000, 0}),
    [](const auto& info) {
        const int shift = info.param.destShift;
        return "Length" + std::to_string(info.param.length) + (shift < 0 ? "Down" : "Up") +
               std::to_string(shift < 0 ? -shift : shift);
    });

TEST_F(CopySectorsTest, WithoutMemoryForTheWholeRunCopiesSectorBySector) {
    OpenUsual();
    Fill(Base(), 8, 3);
    SetAllocationFaultCountdown(1);
    CountingRoute route(Handle());
    ASSERT_EQ(CopySectors(Handle(), Base(), Base() + 40, 8), TRUE);
    EXPECT_EQ(route.Reads(), 8u);
    EXPECT_EQ(GetFTEerror(), FTE_MEM_INSUFFICIENT);  // left by the failed allocation
    EXPECT_EQ(Sectors(Base() + 40, 8), Sectors(Base(), 8));
}

TEST_F(CopySectorsTest, WithoutMemoryForAPieceKeepsOverlapsIntactSectorBySector) {
    OpenUsual();
    for (int shift : {1, -1, 100, -100}) {
        const SECTOR source = Base() + 150;
        const SECTOR dest = source + static_cast<SECTOR>(shift);
        Fill(source, 128, static_cast<unsigned>(shift + 200));
        const std::vector<char> original = Sectors(source, 128);
        SetAllocationFaultCountdown(1);
        CountingRoute route(Handle());
        ASSERT_EQ(CopySectors(Handle(), source, dest, 128), TRUE) << shift;
        EXPECT_EQ(route.Reads(), 128u) << shift;
        EXPECT_EQ(Sectors(dest, 128), original) << shift;
    }
}

// A copy of more than one transfer first asks for a buffer of one piece; when
// that fails it goes on with one sector, and the trace holds only the
// allocator's entry.
TEST_F(CopySectorsTest, WithoutMemoryForAPieceTheTraceHoldsTheAllocatorsEntryOnly) {
    OpenUsual();
    Fill(Base(), 128, 9);
    SetAllocationFaultCountdown(1);
    CountingRoute route(Handle());
    EXPECT_EQ(CopySectors(Handle(), Base(), Base() + 200, 128), TRUE);
    EXPECT_EQ(route.Reads(), 128u);
    EXPECT_EQ(route.Writes(), 128u);
    EXPECT_EQ(TraceEntries(), 1);
    EXPECT_EQ(Sectors(Base() + 200, 128), Sectors(Base(), 128));
}

TEST_F(CopySectorsTest, FailedTransferIsTraced) {
    OpenUsual();
    for (std::uint16_t length : {std::uint16_t{4}, std::uint16_t{128}}) {
        for (int write = 0; write < 2; write++) {
            UntrackFTEErrors();
            CountingRoute route(Handle());
            const unsigned long k = length == 4 ? 1 : 2;  // a later sector of a long copy
            if (write) {
                route.FailWriteAt(k);
            } else {
                route.FailReadAt(k);
            }
            EXPECT_EQ(CopySectors(Handle(), Base(), Base() + 200, length), FALSE) << length;
            // The route's entry and the copy's own.
            EXPECT_EQ(TraceEntries(), 2) << length << " " << write;
        }
    }
}

}  // namespace
}  // namespace tidyfat::testing
