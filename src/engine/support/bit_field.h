#pragma once
// Plain in-memory bit fields: ceil(size / 8) bytes and nothing else. Bit i lives
// in byte i / 8 at bit position i % 8, position 0 being the least significant.
// The field stores no size; the caller keeps it and stays below it.

#include <cstdint>

namespace tidyfat {

// The byte count is a 16-bit quantity, so a field holds at most this many bits.
inline constexpr unsigned long MAX_BITFIELD_BITS = 65535UL * 8;

// A field of `size` bits (1 to MAX_BITFIELD_BITS), every bit clear; null when
// memory runs out, with no error code and no trace entry.
[[nodiscard]] char* CreateBitField(unsigned long size);
// Releases a field; null is ignored.
void DestroyBitfield(char* bitfield);
// Sets bit `index` to 1.
void SetBitfieldBit(char* bitfield, unsigned long index);
// Sets bit `index` to 0, leaving the other bits of its byte alone.
void ClearBitfieldBit(char* bitfield, unsigned long index);
// Exchanges the values of two bits.
void SwapBitfieldBits(char* bitfield, unsigned long bitpos1, unsigned long bitpos2);

// 1 when bit `index` is set, else 0.
[[nodiscard]] inline int GetBitfieldBit(const char* bitfield, unsigned long index) {
    return (static_cast<unsigned char>(bitfield[index / 8]) >> (index % 8)) & 1;
}

// The first bit index in [from, to) of the bits in `bytes` (same layout) whose
// value is `wanted` (0 or 1), or `to` when there is none. Looks at 64 bits at a
// time; reads only the bytes that hold bits below `to`.
[[nodiscard]] std::uint32_t FindBitInBytes(const char* bytes, std::uint32_t from, std::uint32_t to,
                                           int wanted);

}  // namespace tidyfat
