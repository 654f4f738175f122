#include "engine/support/bit_field.h"

#include <cstring>

#include "engine/support/engine_alloc.h"
#include "engine/support/engine_assert.h"

namespace tidyfat {
namespace {

unsigned char BitMask(unsigned long index) {
    return static_cast<unsigned char>(1U << (index % 8));
}

}  // namespace

char* CreateBitField(unsigned long size) {
    FTE_ASSERT(size != 0);
    FTE_ASSERT(size <= MAX_BITFIELD_BITS);
    const std::size_t bytes = size / 8 + (size % 8 != 0 ? 1 : 0);
    auto* bitfield = static_cast<char*>(PlainAlloc(bytes));
    if (bitfield) std::memset(bitfield, 0, bytes);
    return bitfield;
}

void DestroyBitfield(char* bitfield) {
    PlainFree(bitfield);
}

void SetBitfieldBit(char* bitfield, unsigned long index) {
    FTE_ASSERT(bitfield != nullptr);
    bitfield[index / 8] =
        static_cast<char>(static_cast<unsigned char>(bitfield[index / 8]) | BitMask(index));
}

void ClearBitfieldBit(char* bitfield, unsigned long index) {
    FTE_ASSERT(bitfield != nullptr);
    bitfield[index / 8] = static_cast<char>(static_cast<unsigned char>(bitfield[index / 8]) &
                                            static_cast<unsigned char>(~BitMask(index)));
}

void SwapBitfieldBits(char* bitfield, unsigned long bitpos1, unsigned long bitpos2) {
    FTE_ASSERT(bitfield != nullptr);
    const int bit1 = GetBitfieldBit(bitfield, bitpos1);
    const int bit2 = GetBitfieldBit(bitfield, bitpos2);
    if (bit1)
        SetBitfieldBit(bitfield, bitpos2);
    else
        ClearBitfieldBit(bitfield, bitpos2);
    if (bit2)
        SetBitfieldBit(bitfield, bitpos1);
    else
        ClearBitfieldBit(bitfield, bitpos1);
}

}  // namespace tidyfat
