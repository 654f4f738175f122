#pragma once
// Sector routes over a window of a file: a volume that starts at a byte offset
// inside an image file or block device (a partition of a whole-disk image) and
// ends after a given number of sectors. Used by the opens that take an offset.

#include <cstdint>

#include "engine/support/types.h"
#include "engine/volume/rdwr_handle.h"

namespace tidyfat {

// Records the window of the open file `fd` (0 to INT16_MAX): the volume's sector
// n lies at byte offset + n * 512, and it has `sectors` sectors (not 0). A window
// recorded earlier for the same descriptor is replaced.
void SetVolumeWindow(std::int16_t fd, std::uint64_t offset, SECTOR sectors);

// Reads through the window of `handle`. A read that reaches past the window's
// last sector or the end of the file reads what lies inside, zero-fills the
// rest of the buffer and fails, as a read at the end of an image file does.
// 0, or -1 (FTE_READ_ERR).
[[nodiscard]] int ReadFromVolumeWindow(std::int16_t handle, std::int16_t nsects, SECTOR lsect,
                                       void* buffer);
// Writes through the window of `handle`. A write that would reach past the
// window's last sector writes nothing and fails: a volume never writes into
// what follows it. 0, or -1 (FTE_WRITE_ERR).
[[nodiscard]] int WriteToVolumeWindow(std::int16_t handle, std::int16_t nsects, SECTOR lsect,
                                      void* buffer, unsigned area);

}  // namespace tidyfat
