/*
 * Fetches one label from raw FAT bytes and translates the encoding of each FAT type into the
 * engine's generic labels.
 */
#include "tests/support/raw_fat_labels.h"

#include "engine/fat/fat_access.h"
#include "engine/support/le_bytes.h"

namespace tidyfat::testing {

std::uint32_t RawFatLabel(const std::vector<std::uint8_t>& fat, int fatType, CLUSTER n) {
    if (fatType == FAT12) {
        // Two FAT12 labels share three bytes: label 3 starts at byte 4 and is the upper 12 bits of
        // the word there.
        const std::size_t at = std::size_t{n} + n / 2;
        if (at >= fat.size()) return 0;
        const unsigned word =
            fat[at] | (at + 1 < fat.size() ? static_cast<unsigned>(fat[at + 1]) << 8 : 0u);
        return n % 2 == 0 ? word & 0x0FFFu : word >> 4;
    }
    if (fatType == FAT16) {
        if (2 * std::size_t{n} + 1 >= fat.size()) return 0;
        return ReadLE16(&fat[2 * std::size_t{n}]);
    }
    if (4 * std::size_t{n} + 3 >= fat.size()) return 0;
    // A FAT32 label has 28 bits; the top four are reserved.
    return ReadLE32(&fat[4 * std::size_t{n}]) & 0x0FFFFFFFu;
}

CLUSTER GenericFatLabel(std::uint32_t raw, int fatType) {
    const std::uint32_t bad = fatType == FAT12 ? 0xFF7u : fatType == FAT16 ? 0xFFF7u : 0x0FFFFFF7u;
    if (raw == 0) return FREE_CLUSTER_LABEL;
    if (raw == bad) return BAD_CLUSTER_LABEL;
    if (raw > bad) return END_OF_CHAIN_LABEL;
    return raw;
}

}  // namespace tidyfat::testing
