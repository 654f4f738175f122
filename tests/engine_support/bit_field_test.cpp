#include "engine/support/bit_field.h"

#include <gtest/gtest.h>

#include <malloc.h>

#include <memory>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "engine/support/engine_alloc.h"
#include "engine/support/error_trace.h"
#include "engine/support/types.h"
#include "tests/support/engine_state.h"

namespace tidyfat {
namespace {

using BitFieldTest = testing::EngineTest;

struct BitFieldDeleter {
    void operator()(char* p) const { DestroyBitfield(p); }
};
using BitField = std::unique_ptr<char[], BitFieldDeleter>;

unsigned char Byte(const BitField& field, std::size_t i) {
    return static_cast<unsigned char>(field[i]);
}

TEST_F(BitFieldTest, CreateAllocatesRoundedUpBytesAllClear) {
    const struct {
        unsigned long bits;
        std::size_t bytes;
    } cases[] = {{1, 1}, {8, 1}, {9, 2}, {16, 2}, {17, 3}, {MAX_BITFIELD_BITS, 65535}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bits);
        BitField field{CreateBitField(c.bits)};
        ASSERT_TRUE(field);
#if defined(__SANITIZE_ADDRESS__)
        // AddressSanitizer reports the size asked for, not a rounded block size.
        EXPECT_EQ(malloc_usable_size(field.get()), c.bytes);
#else
        EXPECT_GE(malloc_usable_size(field.get()), c.bytes);
#endif
        for (unsigned long bit = 0; bit < c.bits; bit++) {
            if (GetBitfieldBit(field.get(), bit) != 0) {
                ADD_FAILURE() << "bit " << bit << " is set in a new field";
                break;
            }
        }
    }
}

TEST_F(BitFieldTest, CreateFailsSilentlyWhenMemoryRunsOut) {
    SetAllocationFaultCountdown(1);
    char* field = CreateBitField(100);
    EXPECT_EQ(field, nullptr);
    DestroyBitfield(field);  // the null a failed creation gives is safe to destroy
    EXPECT_EQ(GetFTEerror(), FTE_NO_ERROR);
    int line = 0;
    const char* file = nullptr;
    EXPECT_EQ(GetFirstFTEError(&line, &file), FALSE);
}

TEST_F(BitFieldTest, BitsMapToBytesLeastSignificantFirst) {
    BitField field{CreateBitField(24)};
    ASSERT_TRUE(field);
    SetBitfieldBit(field.get(), 0);
    EXPECT_EQ(Byte(field, 0), 0x01);
    SetBitfieldBit(field.get(), 7);
    EXPECT_EQ(Byte(field, 0), 0x81);
    SetBitfieldBit(field.get(), 8);
    EXPECT_EQ(Byte(field, 1), 0x01);
    SetBitfieldBit(field.get(), 21);
    EXPECT_EQ(Byte(field, 2), 0x20);
    EXPECT_EQ(GetBitfieldBit(field.get(), 21), 1);
    EXPECT_EQ(GetBitfieldBit(field.get(), 20), 0);
    EXPECT_EQ(GetBitfieldBit(field.get(), 7), 1);
    SetBitfieldBit(field.get(), 7);  // setting a set bit keeps it set
    EXPECT_EQ(Byte(field, 0), 0x81);
}

TEST_F(BitFieldTest, ClearLeavesTheOtherBitsOfItsByte) {
    BitField field{CreateBitField(16)};
    ASSERT_TRUE(field);
    for (unsigned long bit = 0; bit < 16; bit++) SetBitfieldBit(field.get(), bit);
    ClearBitfieldBit(field.get(), 10);
    EXPECT_EQ(Byte(field, 0), 0xFF);
    EXPECT_EQ(Byte(field, 1), 0xFB);
    ClearBitfieldBit(field.get(), 10);  // clearing a clear bit keeps it clear
    EXPECT_EQ(Byte(field, 1), 0xFB);
    ClearBitfieldBit(field.get(), 15);
    EXPECT_EQ(Byte(field, 1), 0x7B);
}

TEST_F(BitFieldTest, SwapExchangesTwoBits) {
    BitField field{CreateBitField(16)};
    ASSERT_TRUE(field);
    SetBitfieldBit(field.get(), 3);
    SetBitfieldBit(field.get(), 12);

    SwapBitfieldBits(field.get(), 3, 12);  // both set
    EXPECT_EQ(Byte(field, 0), 0x08);
    EXPECT_EQ(Byte(field, 1), 0x10);
    SwapBitfieldBits(field.get(), 0, 9);  // both clear
    EXPECT_EQ(Byte(field, 0), 0x08);
    EXPECT_EQ(Byte(field, 1), 0x10);

    SwapBitfieldBits(field.get(), 3, 9);  // set with clear
    EXPECT_EQ(Byte(field, 0), 0x00);
    EXPECT_EQ(Byte(field, 1), 0x12);
    SwapBitfieldBits(field.get(), 0, 12);  // clear with set
    EXPECT_EQ(Byte(field, 0), 0x01);
    EXPECT_EQ(Byte(field, 1), 0x02);

    SwapBitfieldBits(field.get(), 0, 0);  // a set bit with itself
    SwapBitfieldBits(field.get(), 5, 5);  // a clear bit with itself
    EXPECT_EQ(Byte(field, 0), 0x01);
    EXPECT_EQ(Byte(field, 1), 0x02);
}

// The answer of a scan that looks at one bit at a time.
std::uint32_t FindBitOneByOne(const std::vector<char>& bytes, std::uint32_t from, std::uint32_t to,
                              int wanted) {
    for (std::uint32_t i = from; i < to; i++)
        if (GetBitfieldBit(bytes.data(), i) == wanted) return i;
    return to;
}

// Bit patterns that put the answer on every kind of boundary: the first and
// the last bit, both sides of byte and word boundaries, runs longer than a
// word, and fields whose length is not a multiple of a word or of a byte.
struct ScanCase {
    const char* name;
    std::uint32_t bits;
    std::vector<std::uint32_t> set;  // the set bits, or with allBut the only clear ones
    bool allBut;
};

void PrintTo(const ScanCase& c, std::ostream* os) {
    *os << c.name;
}

std::vector<char> Pattern(const ScanCase& c) {
    std::vector<char> bytes((c.bits + 7) / 8, c.allBut ? static_cast<char>(0xFF) : 0);
    for (std::uint32_t i : c.set) {
        if (c.allBut)
            ClearBitfieldBit(bytes.data(), i);
        else
            SetBitfieldBit(bytes.data(), i);
    }
    return bytes;
}

class FindBitInBytesCases : public BitFieldTest, public ::testing::WithParamInterface<ScanCase> {};

TEST_P(FindBitInBytesCases, AgreesWithABitAtATimeScan) {
    const ScanCase& c = GetParam();
    const std::vector<char> pattern = Pattern(c);
    std::vector<std::uint32_t> edges = {0,   1,   7,   8,   9,   63,  64,  65,  127,
                                        128, 129, 200, 255, 256, 257, 511, 512, 513};
    for (std::uint32_t i : c.set) edges.insert(edges.end(), {i ? i - 1 : 0, i, i + 1});
    edges.insert(edges.end(), {c.bits - 1, c.bits});
    for (std::uint32_t to : edges) {
        if (to == 0 || to > c.bits) continue;
        // Only the bytes that hold bits below `to`: AddressSanitizer reports
        // a read past them.
        const std::vector<char> bytes(pattern.begin(), pattern.begin() + (to + 7) / 8);
        for (std::uint32_t from : edges) {
            if (from > to) continue;
            for (int wanted : {0, 1}) {
                ASSERT_EQ(FindBitInBytes(bytes.data(), from, to, wanted),
                          FindBitOneByOne(bytes, from, to, wanted))
                    << "from " << from << " to " << to << " wanted " << wanted;
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Patterns, FindBitInBytesCases,
    ::testing::Values(ScanCase{"Empty", 300, {}, false}, ScanCase{"Full", 300, {}, true},
                      ScanCase{"FirstBit", 64, {0}, false}, ScanCase{"LastBit", 64, {63}, false},
                      ScanCase{"FirstClear", 64, {0}, true}, ScanCase{"LastClear", 64, {63}, true},
                      ScanCase{"ByteBoundaries", 130, {7, 8, 15, 16}, false},
                      ScanCase{"WordBoundaries", 200, {63, 64, 127, 128}, false},
                      ScanCase{"ClearAtWordBoundaries", 200, {63, 64, 127, 128}, true},
                      ScanCase{"OneBitField", 1, {0}, false}, ScanCase{"OneBitClear", 1, {}, false},
                      ScanCase{"NotAByteMultiple", 13, {12}, false},
                      ScanCase{"NotAWordMultiple", 203, {70, 202}, false},
                      ScanCase{"NotAWordMultipleClear", 203, {70, 202}, true},
                      ScanCase{"Sparse", 1000, {3, 64, 321, 512, 999}, false},
                      ScanCase{"SparseClear", 1000, {3, 64, 321, 512, 999}, true},
                      ScanCase{"LongStretches", 3001, {1, 700, 2999, 3000}, false},
                      ScanCase{"LongStretchesClear", 3001, {1, 700, 2999, 3000}, true}),
    [](const auto& info) { return std::string(info.param.name); });

// Random fields of every length from 1 to 3 words and a little over, and
// longer ones past the four-word stretches, from every start to many ends.
TEST_F(BitFieldTest, FindBitInBytesAgreesOnRandomFields) {
    std::mt19937 random(17);
    for (std::uint32_t bits = 1; bits <= 1200; bits += bits < 200 ? 1 : 97) {
        std::vector<char> bytes((bits + 7) / 8);
        // Sparse, full and nearly full fields (chances of a set bit in 4096);
        // the long ones with few exceptions, so that they hold long stretches.
        const bool longField = bits >= 200;
        const std::uint32_t chance = bits % 3 == 0   ? (longField ? 4 : 512)
                                     : bits % 3 == 1 ? 4096
                                                     : (longField ? 4092 : 3840);
        for (std::uint32_t i = 0; i < bits; i++)
            if (random() % 4096 < chance) SetBitfieldBit(bytes.data(), i);
        for (std::uint32_t from = 0; from <= bits; from += longField ? 1 + from % 11 : 1) {
            for (std::uint32_t to = from; to <= bits; to += 1 + to % 5) {
                const std::vector<char> part(bytes.begin(), bytes.begin() + (to + 7) / 8);
                for (int wanted : {0, 1}) {
                    ASSERT_EQ(FindBitInBytes(part.data(), from, to, wanted),
                              FindBitOneByOne(part, from, to, wanted))
                        << bits << " bits, from " << from << " to " << to << " wanted " << wanted;
                }
            }
        }
    }
}

using BitFieldDeathTest = BitFieldTest;

TEST_F(BitFieldDeathTest, BrokenPreconditionsAssert) {
    EXPECT_DEATH((void)CreateBitField(0), "Assertion failed: size != 0, file .*bit_field.cpp");
    EXPECT_DEATH((void)CreateBitField(MAX_BITFIELD_BITS + 1), "Assertion failed: size <= ");
    EXPECT_DEATH(SetBitfieldBit(nullptr, 1), "Assertion failed: bitfield != nullptr");
    EXPECT_DEATH(ClearBitfieldBit(nullptr, 1), "Assertion failed: bitfield != nullptr");
    EXPECT_DEATH(SwapBitfieldBits(nullptr, 1, 2), "Assertion failed: bitfield != nullptr");
}

}  // namespace
}  // namespace tidyfat
