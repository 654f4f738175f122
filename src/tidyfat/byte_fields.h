#pragma once
// Little-endian fields of the sectors the command line reads itself (partition
// tables, boot sectors it probes before the engine opens the volume).

#include <cstdint>

namespace tidyfat::cli {

inline std::uint16_t ReadLE16(const void* at) {
    const auto* p = static_cast<const unsigned char*>(at);
    return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}

inline std::uint32_t ReadLE32(const void* at) {
    const auto* p = static_cast<const unsigned char*>(at);
    return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
           (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

}  // namespace tidyfat::cli
