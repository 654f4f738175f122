#pragma once
// FAT layout: the label size that doubles as the FAT type.

#include "engine/volume/rdwr_handle.h"
#include "tidyfat/engine/layout.h"

namespace tidyfat {

// Determines the FAT type from the boot sector and caches it in the handle; 0 on
// failure.
[[nodiscard]] int DetermineFatLabelSize(RDWRHandle handle);
// FAT12, FAT16 or FAT32, determined once and cached in the handle; 0 on failure,
// after which the next call tries again. Inline: every label access asks it.
[[nodiscard]] inline int GetFatLabelSize(RDWRHandle handle) {
    return handle->FATtype != 0 ? handle->FATtype : DetermineFatLabelSize(handle);
}

}  // namespace tidyfat
