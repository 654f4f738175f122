#include "engine/support/bit_field.h"

#include <gtest/gtest.h>

#include <malloc.h>

#include <memory>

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
