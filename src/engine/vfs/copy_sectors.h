#pragma once
// Whole-sector copies inside the volume, for moving virtual-file clusters and
// for the cluster relocations.

#include <cstdint>

#include "engine/support/types.h"
#include "engine/volume/rdwr_handle.h"

namespace tidyfat {

// Copies `length` sectors from `source` to `dest` (area WR_DATA) in as few
// transfers of at most MAX_SECTORS_PER_TRANSFER sectors as memory allows, else
// sector by sector, in the order that keeps overlapping ranges intact. TRUE or
// FALSE.
[[nodiscard]] int CopySectors(RDWRHandle handle, SECTOR source, SECTOR dest, std::uint16_t length);

}  // namespace tidyfat
