/*
 * Checks arrays of fixed-size units and bit fields that live in virtual files, which take their
 * room from the free clusters of a small test volume. Each test opens the volume first, because
 * creation needs its handle, then creates a structure and works on it through the get, set and
 * search calls. Indices are chosen around the ends of the 17408-byte cache blocks, where one
 * access can touch two blocks or a search must step into the next. Failures are brought about by
 * asking for too much, by using up the file slots, by a route that fails a chosen transfer, and by
 * a failed allocation that leaves a field without its cache.
 */
#include "engine/vfs/vfs_array.h"

#include <gtest/gtest.h>

#include <array>
#include <ostream>
#include <vector>

#include "engine/support/engine_alloc.h"
#include "engine/vfs/vfs_bitfield.h"
#include "engine/vfs/virtual_file_io.h"
#include "tests/support/counting_route.h"
#include "tests/vfs/vfs_fixture.h"

namespace tidyfat::testing {
namespace {

class VfsArrayTest : public VfsTest {
  protected:
    // Bytes count up from index * 6 + 1 and wrap at 256: unit 0 is 1 to 6, unit 1 is 7 to 12. The
    // pattern repeats only after 128 units, and the indices written below all differ modulo 128,
    // so a unit read from another written place shows as a mismatch.
    static std::array<char, 6> Unit(std::uint32_t index) {
        std::array<char, 6> unit{};
        for (unsigned i = 0; i < 6; i++) unit[i] = static_cast<char>(index * 6 + i + 1);
        return unit;
    }
};

TEST_F(VfsArrayTest, NewArrayReadsAsZeroUnits) {
    OpenUsual();
    VFSArray array{};
    ASSERT_TRUE(CreateVFSArray(Handle(), 1000, 6, &array));
    EXPECT_EQ(array.unitSize, 6);
    EXPECT_EQ(array.entry->length, 6000u);
    for (std::uint32_t i = 0; i < 1000; i++) {
        // Starts as ones so that a read which succeeds without filling the buffer is noticed.
        std::array<char, 6> unit{1, 1, 1, 1, 1, 1};
        ASSERT_TRUE(GetVFSArray(&array, i, unit.data()));
        ASSERT_EQ(unit, (std::array<char, 6>{})) << i;
    }
    DestroyVFSArray(&array);
    EXPECT_EQ(FreeSlots(), VIRTUAL_FILE_SLOTS);
}

// Unit 2901 occupies file bytes 17406-17411, across the end of cache block 0.
TEST_F(VfsArrayTest, UnitsAcrossTheEndOfACacheBlockReadBackIntact) {
    OpenUsual();
    VFSArray array{};
    // 6000 units of 6 bytes make 36000 bytes, which spread over three cache blocks.
    ASSERT_TRUE(CreateVFSArray(Handle(), 6000, 6, &array));
    // Unit 5802 crosses the second block end: it starts at byte 34812, so four bytes lie before
    // 34816 and two after. The other units are neighbours of the two crossings, the first and last
    // units, and one in the middle of a block.
    const std::vector<std::uint32_t> indices = {0, 2900, 2901, 2902, 5802, 5803, 5999, 3000};
    for (std::uint32_t i : indices) {
        std::array<char, 6> unit = Unit(i);
        ASSERT_TRUE(SetVFSArray(&array, i, unit.data())) << i;
    }
    // The order jumps between the blocks, and 2901 is read twice, so data must survive the cache
    // moving away and back.
    for (std::uint32_t i : {2901U, 5999U, 0U, 5802U, 2901U, 5803U}) {
        std::array<char, 6> unit{};
        ASSERT_TRUE(GetVFSArray(&array, i, unit.data()));
        EXPECT_EQ(unit, Unit(i)) << i;
    }
    // Only the first byte starts as 1; the read has to clear it. Unit 2903 was never written,
    // though 2902 just before it was.
    std::array<char, 6> untouched{1};
    ASSERT_TRUE(GetVFSArray(&array, 2903, untouched.data()));
    EXPECT_EQ(untouched, (std::array<char, 6>{}));
}

TEST_F(VfsArrayTest, CreationThatFailsLeavesNoSlotInUse) {
    OpenUsual();
    VFSArray array{};
    // More than the 102 free clusters hold; a size whose byte count does not fit 32 bits.
    EXPECT_EQ(CreateVFSArray(Handle(), 102 * kClusterData / 4 + 1, 4, &array), FALSE);
    // 0x40000000 * 6 is 6442450944, above the 32-bit limit of 4294967295.
    EXPECT_EQ(CreateVFSArray(Handle(), 0x40000000, 6, &array), FALSE);
    EXPECT_EQ(CreateVFSArray(Handle(), 0, 6, &array), FALSE);
    // One bit more than the free clusters hold rounds up to one byte more, which would need a
    // 103rd cluster.
    EXPECT_EQ(CreateVFSBitField(Handle(), 102 * kClusterData * 8 + 1), nullptr);
    EXPECT_EQ(FreeSlots(), VIRTUAL_FILE_SLOTS);
    {
        CountingRoute route(Handle());
        route.FailWriteAt(2);  // the end link after the zeroed cluster
        // 400 bytes fit in one cluster, so the first write zeroes it and the second links it.
        // Failing there tests that a file already partly prepared gives its slot back.
        EXPECT_EQ(CreateVFSArray(Handle(), 100, 4, &array), FALSE);
        route.FailReadAt(1);
        EXPECT_EQ(CreateVFSBitField(Handle(), 100000), nullptr);
    }
    EXPECT_EQ(FreeSlots(), VIRTUAL_FILE_SLOTS);

    // With every slot taken, creation must fail although the volume still has room for these small
    // sizes.
    for (int i = 0; i < VIRTUAL_FILE_SLOTS; i++) ASSERT_NE(CreateVirtualFile(Handle()), nullptr);
    EXPECT_EQ(CreateVFSArray(Handle(), 10, 4, &array), FALSE);
    EXPECT_EQ(CreateVFSBitField(Handle(), 10), nullptr);
}

class VfsBitfieldTest : public VfsTest {
  protected:
    std::int16_t Bit(VirtualDirectoryEntry* field, std::uint32_t index) {
        // Neither bit value, so a call that reports success without storing a result is not
        // mistaken for a clear bit.
        std::int16_t value = -1;
        EXPECT_TRUE(GetVFSBitfieldBit(field, index, &value));
        return value;
    }
    // Reads the byte past the bit functions, which shows the order of bits within it and any
    // change to its neighbours.
    std::uint8_t Byte(VirtualDirectoryEntry* field, std::uint32_t index) {
        char byte = 0;
        EXPECT_TRUE(ReadVirtualFile(field, index, &byte, 1));
        return static_cast<std::uint8_t>(byte);
    }
};

TEST_F(VfsBitfieldTest, SizeRoundsUpToWholeBytes) {
    OpenUsual();
    // The length is (bits + 7) / 8: 17 bits give 24 / 8 = 3 bytes, while 16 give exactly 2.
    for (auto [bits, bytes] : {std::pair{17U, 3U}, std::pair{16U, 2U}, std::pair{1U, 1U}}) {
        VirtualDirectoryEntry* field = CreateVFSBitField(Handle(), bits);
        ASSERT_NE(field, nullptr);
        EXPECT_EQ(field->length, bytes) << bits;
        DestroyVFSBitfield(field);
    }
}

TEST_F(VfsBitfieldTest, BitsAreSetAndClearedInTheirByteAlone) {
    OpenUsual();
    VirtualDirectoryEntry* field = CreateVFSBitField(Handle(), 200000);  // across two blocks
    ASSERT_NE(field, nullptr);
    for (std::uint32_t i : {0U, 8U, 9U, 10U, 139263U, 139264U, 199999U})
        EXPECT_EQ(Bit(field, i), 0);
    ASSERT_TRUE(SetVFSBitfieldBit(field, 9));
    // Bits count from the least significant: bit 9 is bit 1 of byte 1, hence the value 2.
    EXPECT_EQ(Byte(field, 1), 2);
    EXPECT_EQ(Bit(field, 8), 0);
    EXPECT_EQ(Bit(field, 9), 1);
    EXPECT_EQ(Bit(field, 10), 0);
    ASSERT_TRUE(SetVFSBitfieldBit(field, 8));
    ASSERT_TRUE(SetVFSBitfieldBit(field, 10));
    ASSERT_TRUE(ClearVFSBitfieldBit(field, 9));
    // Bits 8 and 10 remain, 1 + 4 = 5.
    EXPECT_EQ(Byte(field, 1), 5);
    ASSERT_TRUE(SetVFSBitfieldBit(field, 139264));  // first bit of block 1
    ASSERT_TRUE(SetVFSBitfieldBit(field, 199999));
    EXPECT_EQ(Bit(field, 8), 1);
    EXPECT_EQ(Bit(field, 139263), 0);
    EXPECT_EQ(Bit(field, 139264), 1);
    EXPECT_EQ(Bit(field, 199999), 1);
    // Read again after the accesses to block 1, so the changes in block 0 must have outlived them.
    EXPECT_EQ(Byte(field, 1), 5);
}

TEST_F(VfsBitfieldTest, SearchFindsTheNextBitOfEitherValue) {
    OpenUsual();
    constexpr std::uint32_t kBits = 300000;  // three cache blocks
    VirtualDirectoryEntry* field = CreateVFSBitField(Handle(), kBits);
    ASSERT_NE(field, nullptr);
    // Must stay ascending: the loop below takes the first element not less than the start as the
    // expected answer.
    const std::vector<std::uint32_t> set = {3, 9, 10, 139263, 139264, 278600, kBits - 1};
    for (std::uint32_t i : set) ASSERT_TRUE(SetVFSBitfieldBit(field, i));
    std::uint32_t found = 0;
    // The start itself is part of the search: from 10 finds 10, from 11 finds 139263.
    for (std::uint32_t from : {0U, 4U, 10U, 11U, 139263U, 139265U, 278601U, kBits - 1}) {
        std::uint32_t expected = kBits;
        for (std::uint32_t i : set) {
            if (i >= from) {
                expected = i;
                break;
            }
        }
        ASSERT_TRUE(FindVFSBitfieldBit(field, from, kBits, 1, &found));
        EXPECT_EQ(found, expected) << from;
    }
    // A range that ends before the next set bit finds none.
    ASSERT_TRUE(FindVFSBitfieldBit(field, 11, 139263, 1, &found));
    // The end is exclusive and doubles as the answer for nothing found, so the set bit at 139263
    // plays no part here.
    EXPECT_EQ(found, 139263u);
    ASSERT_TRUE(FindVFSBitfieldBit(field, 11, 11, 1, &found));
    EXPECT_EQ(found, 11u);

    // Zeros: set a whole stretch so that the next zero lies past it.
    for (std::uint32_t i = 16; i < 200; i++) ASSERT_TRUE(SetVFSBitfieldBit(field, i));
    ASSERT_TRUE(FindVFSBitfieldBit(field, 9, kBits, 0, &found));
    EXPECT_EQ(found, 11u);
    ASSERT_TRUE(FindVFSBitfieldBit(field, 16, kBits, 0, &found));
    EXPECT_EQ(found, 200u);
    // The last bit is set, so no zero is left and the end comes back.
    ASSERT_TRUE(FindVFSBitfieldBit(field, kBits - 1, kBits, 0, &found));
    EXPECT_EQ(found, kBits);
    DestroyVFSBitfield(field);
}

// Searches across the pieces a scan reads (4 KiB, 32768 bits) and the cache
// blocks (17408 bytes, 139264 bits) give the answers of a bit-at-a-time scan.
TEST_F(VfsBitfieldTest, SearchAgreesWithABitAtATimeScanAcrossPiecesAndBlocks) {
    OpenUsual();
    constexpr std::uint32_t kBits = 300001;  // not a multiple of a byte or a word
    VirtualDirectoryEntry* field = CreateVFSBitField(Handle(), kBits);
    ASSERT_NE(field, nullptr);
    // Ones on bits 0 to 32767 (the first piece of a search from bit 0), then
    // single ones at the starts of pieces and blocks of searches from the bit
    // after the one before: a search that mishandles the step from one piece to
    // the next misses them.
    for (std::uint32_t i = 0; i < 32768; i++) ASSERT_TRUE(SetVFSBitfieldBit(field, i));
    // From 65601 the next one is 139264, the start of block 1; from 139265 it is 172032, one piece
    // of 32768 bits further; from 172033 it is 278528, the start of block 2.
    const std::vector<std::uint32_t> set = {65536, 65600, 139264, 172032, 278528, kBits - 1};
    for (std::uint32_t i : set) ASSERT_TRUE(SetVFSBitfieldBit(field, i));
    std::vector<int> bits(kBits);
    for (std::uint32_t i = 0; i < kBits; i++) {
        std::int16_t bit = 0;
        ASSERT_TRUE(GetVFSBitfieldBit(field, i, &bit));
        bits[i] = bit;
    }
    // The reference answer, with the same convention as the search: the end when nothing matches
    // or the range is empty.
    auto oneByOne = [&](std::uint32_t from, std::uint32_t to, int wanted) {
        for (std::uint32_t i = from; i < to; i++)
            if (bits[i] == wanted) return i;
        return to;
    };
    // Positions just before, at and just after the boundaries. As kBits - 1 is the only used bit
    // of the last byte, a search for a zero from there must return kBits and not one of the seven
    // spare bits.
    const std::vector<std::uint32_t> edges = {
        0,      1,      7,      32767,  32768,  32769,  65536,  65537,  65601,     139263, 139264,
        139265, 172031, 172032, 172033, 278527, 278528, 278529, 299999, kBits - 1, kBits};
    for (std::uint32_t from : edges) {
        for (std::uint32_t to : edges) {
            if (from > to) continue;
            for (std::int16_t wanted : {std::int16_t{0}, std::int16_t{1}}) {
                std::uint32_t found = 0;
                ASSERT_TRUE(FindVFSBitfieldBit(field, from, to, wanted, &found));
                ASSERT_EQ(found, oneByOne(from, to, wanted))
                    << "from " << from << " to " << to << " wanted " << wanted;
            }
        }
    }
    DestroyVFSBitfield(field);
}

struct SwapCase {
    // Values of bits 3 and 40 before the swap; they lie in different bytes, 0 and 5.
    int first;
    int second;
};

void PrintTo(const SwapCase& c, std::ostream* os) {
    *os << c.first << " and " << c.second;
}

class VfsBitfieldSwap : public VfsBitfieldTest, public ::testing::WithParamInterface<SwapCase> {};

TEST_P(VfsBitfieldSwap, ExchangesTheTwoBits) {
    OpenUsual();
    VirtualDirectoryEntry* field = CreateVFSBitField(Handle(), 64);
    ASSERT_NE(field, nullptr);
    ASSERT_TRUE(SetVFSBitfieldBit(field, 4));  // a neighbour that must survive
    if (GetParam().first) {
        ASSERT_TRUE(SetVFSBitfieldBit(field, 3));
    }
    if (GetParam().second) {
        ASSERT_TRUE(SetVFSBitfieldBit(field, 40));
    }
    ASSERT_TRUE(SwapVFSBitfieldBits(field, 3, 40));
    EXPECT_EQ(Bit(field, 3), GetParam().second);
    EXPECT_EQ(Bit(field, 40), GetParam().first);
    // Swapping a bit with itself must leave it as it was, set or clear.
    ASSERT_TRUE(SwapVFSBitfieldBits(field, 3, 3));
    EXPECT_EQ(Bit(field, 3), GetParam().second);
    EXPECT_EQ(Bit(field, 4), 1);
}

INSTANTIATE_TEST_SUITE_P(Values, VfsBitfieldSwap,
                         ::testing::Values(SwapCase{1, 0}, SwapCase{0, 1}, SwapCase{1, 1},
                                           SwapCase{0, 0}));

// Without a cache every bit access goes to the disk, so its failures show.
TEST_F(VfsBitfieldTest, FailedTransfersAreReported) {
    OpenUsual();
    // The next allocation, that of the cache, fails; the field is still created and works without
    // one.
    SetAllocationFaultCountdown(1);
    VirtualDirectoryEntry* field = CreateVFSBitField(Handle(), 64);
    ASSERT_NE(field, nullptr);
    ASSERT_FALSE(field->hasCache);
    std::int16_t value = 0;
    {
        CountingRoute route(Handle());
        route.FailReadAt(1);
        EXPECT_EQ(SetVFSBitfieldBit(field, 5), FALSE);
        // Clearing reads the byte and writes it back even though the bit is already 0, so a failed
        // write is reported here too.
        route.FailWriteAt(1);
        EXPECT_EQ(ClearVFSBitfieldBit(field, 5), FALSE);
        route.FailReadAt(1);
        EXPECT_EQ(GetVFSBitfieldBit(field, 5, &value), FALSE);
        // The first read succeeds and the second fails, so the swap stops partway and must still
        // report it.
        route.FailReadAt(2);
        EXPECT_EQ(SwapVFSBitfieldBits(field, 5, 6), FALSE);
    }
    EXPECT_EQ(Bit(field, 5), 0);
    EXPECT_EQ(Bit(field, 6), 0);
}

}  // namespace
}  // namespace tidyfat::testing
