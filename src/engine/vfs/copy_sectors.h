#pragma once
// Whole-sector copies inside the volume, for moving virtual-file clusters and
// for the cluster relocations.

#include <cstdint>

#include "engine/support/types.h"
#include "engine/volume/rdwr_handle.h"

namespace tidyfat {

// Copies `length` sectors from `source` to `dest` (area WR_DATA): in one read and
// one write when they fit one transfer and memory allows, else sector by sector
// in the order that keeps overlapping ranges intact. TRUE or FALSE.
[[nodiscard]] int CopySectors(RDWRHandle handle, SECTOR source, SECTOR dest, std::uint16_t length);

}  // namespace tidyfat
