/*
 * Works out the FAT type from the boot sector and caches it in the handle; GetFatType repeats that
 * only while the cached value is 0.
 */
#include "engine/fat/fat_layout.h"

#include <cstdint>

#include "engine/support/engine_alloc.h"
#include "engine/support/error_trace.h"
#include "engine/volume/boot_sector.h"

namespace tidyfat {

int DetermineFatLabelSize(RDWRHandle handle) {
    BootSectorBuffer boot{AllocateBootSector()};
    if (!boot) return Traced(0);
    if (!ReadBootSector(handle, boot.get())) return Traced(0);
    // Stored only after a successful read, so the early returns above leave FATtype unchanged.
    handle->FATtype = static_cast<std::int16_t>(DetermineFATType(boot.get()));
    return handle->FATtype;
}

int GetFatType(RDWRHandle handle) {
    return GetFatLabelSize(handle);
}

}  // namespace tidyfat
