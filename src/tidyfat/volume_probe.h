#pragma once
// What lies where a volume was looked for, when it is no FAT volume the engine
// can open: an empty or compressed file, data without a boot sector, a FAT boot
// sector further into the file, a FAT volume with another sector size. Also the
// test, before sector 0 is read as a partition table, that it is a boot sector.

#include <array>
#include <cstdint>
#include <string>

namespace tidyfat::cli {

using SectorBytes = std::array<std::uint8_t, 512>;

// True when `s` starts as a FAT boot sector does: a jump instruction and a BPB
// with a power of two from 512 to 4096 bytes per sector, reserved sectors and
// one FAT or more. Its other fields may be damaged; an MBR's boot code does not
// pass.
[[nodiscard]] bool LooksLikeBootSector(const SectorBytes& s);

// The boot sector's size of the volume at `offset` of the open file `fd` in
// 512-byte sectors; 0 when none can be read there.
[[nodiscard]] std::uint64_t BootSectorSectors(int fd, std::uint64_t offset);

// Why the engine finds no FAT volume with 512-byte sectors at byte `offset` of
// the open file `fd` (`bytes` long): the words for the user. `wholeFile` is
// true when no partition table or --offset placed the volume, so that a boot
// sector further into the file may be suggested.
[[nodiscard]] std::string WhyNoVolume(int fd, std::uint64_t bytes, std::uint64_t offset,
                                      bool wholeFile);

}  // namespace tidyfat::cli
