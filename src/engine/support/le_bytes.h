/*
 * Builds and splits 16- and 32-bit values one byte at a time, so the address needs no alignment
 * and the host's byte order plays no part.
 */
#pragma once
// Little-endian values inside byte buffers, without pointer casts.

#include <cstdint>
#include <cstring>

namespace tidyfat {

inline std::uint16_t ReadLE16(const void* at) {
    const auto* p = static_cast<const unsigned char*>(at);
    return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}

inline std::uint32_t ReadLE32(const void* at) {
    const auto* p = static_cast<const unsigned char*>(at);
    // Each byte is widened before its shift; as an int, a top byte of 0x80 or more would not fit
    // after 24 places.
    return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
           (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

inline void WriteLE16(void* at, std::uint16_t value) {
    auto* p = static_cast<unsigned char*>(at);
    p[0] = static_cast<unsigned char>(value);
    p[1] = static_cast<unsigned char>(value >> 8);
}

inline void WriteLE32(void* at, std::uint32_t value) {
    auto* p = static_cast<unsigned char*>(at);
    for (int i = 0; i < 4; i++) p[i] = static_cast<unsigned char>(value >> (8 * i));
}

}  // namespace tidyfat
