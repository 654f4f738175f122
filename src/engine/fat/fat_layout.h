#pragma once
// FAT layout: the label size that doubles as the FAT type.

#include "engine/volume/rdwr_handle.h"

namespace tidyfat {

// FAT types, equal to the label size in bits.
inline constexpr int FAT12 = 12;
inline constexpr int FAT16 = 16;
inline constexpr int FAT32 = 32;

// FAT12, FAT16 or FAT32, determined once from the boot sector and cached in the
// handle; 0 on failure, after which the next call tries again.
[[nodiscard]] int GetFatLabelSize(RDWRHandle handle);

}  // namespace tidyfat
