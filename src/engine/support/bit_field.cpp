#include "engine/support/bit_field.h"

#include <bit>
#include <cstring>

#include "engine/support/engine_alloc.h"
#include "engine/support/engine_assert.h"
#include "engine/support/types.h"

namespace tidyfat {
namespace {

unsigned char BitMask(unsigned long index) {
    return static_cast<unsigned char>(1U << (index % 8));
}

// Up to eight bytes as one little-endian word; the bytes past `count` read as 0.
std::uint64_t LoadWord(const char* at, std::uint32_t count) {
    std::uint64_t word = 0;
    std::memcpy(&word, at, count < 8 ? count : 8);  // the host is little-endian (types.h)
    return word;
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

std::uint32_t FindBitInBytes(const char* bytes, std::uint32_t from, std::uint32_t to, int wanted) {
    // The words are turned so that a wanted bit reads 1 whatever `wanted` is.
    const std::uint64_t flip = wanted != 0 ? 0 : ~std::uint64_t{0};
    const std::uint32_t endbyte = to / 8 + (to % 8 != 0 ? 1 : 0);
    for (std::uint32_t at = from; at < to;) {
        std::uint32_t byte = at / 8;
        if (at % 8 == 0) {
            // Long stretches without a wanted bit go four words at a time.
            while (endbyte - byte >= 32) {
                const char* p = bytes + byte;
                if (((LoadWord(p, 8) ^ flip) | (LoadWord(p + 8, 8) ^ flip) |
                     (LoadWord(p + 16, 8) ^ flip) | (LoadWord(p + 24, 8) ^ flip)) != 0)
                    break;
                byte += 32;
            }
            at = byte * 8;
            if (at >= to) return to;
        }
        const std::uint32_t count = endbyte - byte < 8 ? endbyte - byte : 8;
        const std::uint64_t word = (LoadWord(bytes + byte, count) ^ flip) >> (at % 8);
        if (word != 0) {
            // A bit found at or past `to` (in the last byte, or in the bytes
            // not loaded) means there is none before it.
            const std::uint32_t found = at + static_cast<std::uint32_t>(std::countr_zero(word));
            return found < to ? found : to;
        }
        at = (byte + count) * 8;
    }
    return to;
}

}  // namespace tidyfat
