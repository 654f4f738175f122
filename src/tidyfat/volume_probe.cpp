/*
 * Reads 512-byte sectors through an open descriptor and judges from their fields whether a FAT
 * volume starts there. BootSectorSectors takes a size from such a sector. WhyNoVolume runs its
 * tests in a fixed order, and the first that matches supplies the text for the user. Reading is by
 * pread, so the descriptor's own position is neither used nor moved.
 */
#include "tidyfat/volume_probe.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "tidyfat/byte_fields.h"

namespace tidyfat::cli {
namespace {

constexpr std::uint64_t kSectorBytes = 512;
// How far into a file without a partition table a boot sector is looked for:
// the old 63-sector track and the 1 MiB alignment of partitioning tools.
constexpr std::uint64_t kSearchSectors = 2048;

// pread may return less than was asked for, so the loop goes on behind what has arrived. End of
// file counts as failure: true means that all 512 bytes are filled.
bool ReadSector(int fd, std::uint64_t offset, SectorBytes* s) {
    std::size_t done = 0;
    while (done < s->size()) {
        const ssize_t got =
            pread(fd, s->data() + done, s->size() - done, static_cast<off_t>(offset + done));
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        done += static_cast<std::size_t>(got);
    }
    return true;
}

// Zero has to be ruled out apart, as 0 & (0 - 1) is 0 too.
bool IsPowerOfTwo(unsigned value) {
    return value != 0 && (value & (value - 1)) == 0;
}

// A boot sector the engine opens: 512 bytes per sector, a power of two sectors
// per cluster and a size.
bool IsUsableBootSector(const SectorBytes& s) {
    return LooksLikeBootSector(s) && ReadLE16(&s[11]) == kSectorBytes && IsPowerOfTwo(s[13]) &&
           (ReadLE16(&s[19]) != 0 || ReadLE32(&s[32]) != 0);
}

// The compressed formats a disk image is often kept in, by their magic bytes.
const char* CompressionOf(const SectorBytes& s) {
    static constexpr std::uint8_t kXz[] = {0xFD, '7', 'z', 'X', 'Z', 0x00};
    static constexpr std::uint8_t kZstd[] = {0x28, 0xB5, 0x2F, 0xFD};
    if (s[0] == 0x1F && s[1] == 0x8B) return "gzip";
    if (std::memcmp(s.data(), kXz, sizeof kXz) == 0) return "xz";
    if (std::memcmp(s.data(), kZstd, sizeof kZstd) == 0) return "zstd";
    if (s[0] == 'B' && s[1] == 'Z' && s[2] == 'h' && s[3] >= '1' && s[3] <= '9') return "bzip2";
    return nullptr;
}

}  // namespace

bool LooksLikeBootSector(const SectorBytes& s) {
    const bool jump = (s[0] == 0xEB && s[2] == 0x90) || s[0] == 0xE9;
    const unsigned bytesPerSector = ReadLE16(&s[11]);
    return jump && IsPowerOfTwo(bytesPerSector) && bytesPerSector >= 512 &&
           bytesPerSector <= 4096 && ReadLE16(&s[14]) != 0 && s[16] != 0;
}

std::uint64_t BootSectorSectors(int fd, std::uint64_t offset) {
    SectorBytes s{};
    if (!ReadSector(fd, offset, &s)) return 0;
    // The 16-bit count at byte 19 wins unless it is 0; then the 32-bit count at byte 32 holds the
    // size. Nothing here tests that the sector is a boot sector.
    const std::uint32_t total = ReadLE16(&s[19]) != 0 ? ReadLE16(&s[19]) : ReadLE32(&s[32]);
    return total;
}

std::string WhyNoVolume(int fd, std::uint64_t bytes, std::uint64_t offset, bool wholeFile) {
    if (bytes == 0) return "the file is empty";
    SectorBytes s{};
    if (offset >= bytes || bytes - offset < kSectorBytes || !ReadSector(fd, offset, &s))
        return "too small for a FAT volume (" + std::to_string(bytes - offset) + " bytes)";
    if (const char* format = CompressionOf(s))
        return std::string("compressed (") + format + "); decompress it first";
    // This has to come before the search, which reads other sectors into the same buffer.
    if (LooksLikeBootSector(s) && ReadLE16(&s[11]) != kSectorBytes)
        return "a FAT volume with " + std::to_string(ReadLE16(&s[11])) +
               "-byte sectors; tidyfat works on 512-byte sectors only";
    if (wholeFile) {
        // Sector 0 has been judged above. The bound is inclusive, so a volume at 1 MiB (n = 2048)
        // is found if the file has at least 2049 * 512 = 1049088 bytes.
        for (std::uint64_t n = 1; n <= kSearchSectors && (n + 1) * kSectorBytes <= bytes; n++) {
            if (!ReadSector(fd, n * kSectorBytes, &s)) break;
            if (IsUsableBootSector(s)) {
                const std::string at = std::to_string(n * kSectorBytes);
                return "no FAT boot sector at the start, but one at byte " + at +
                       " (try --offset " + at + ")";
            }
        }
    }
    return "no FAT file system (no boot sector)";
}

}  // namespace tidyfat::cli
