#include "engine/vfs/copy_sectors.h"

#include <gtest/gtest.h>

#include <vector>

#include "engine/support/engine_alloc.h"
#include "engine/support/error_trace.h"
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

INSTANTIATE_TEST_SUITE_P(
    Lengths, CopySectorsCases,
    ::testing::Values(CopyCase{"One", 1, 150, 1, 1}, CopyCase{"WholeTransfer", 127, 150, 1, 1},
                      CopyCase{"SectorBySector", 128, 150, 128, 128},
                      CopyCase{"OverlapUpwardsAtOnce", 100, 1, 1, 1},
                      CopyCase{"OverlapUpwardsSectorBySector", 128, 1, 128, 128},
                      CopyCase{"OverlapDownwardsSectorBySector", 128, -1, 128, 128}),
    [](const auto& info) { return std::string(info.param.name); });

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

TEST_F(CopySectorsTest, WithoutASectorBufferFailsWithTheAllocatorsTraceOnly) {
    OpenUsual();
    SetAllocationFaultCountdown(1);
    CountingRoute route(Handle());
    EXPECT_EQ(CopySectors(Handle(), Base(), Base() + 200, 128), FALSE);
    EXPECT_EQ(route.Reads(), 0u);
    EXPECT_EQ(TraceEntries(), 1);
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
