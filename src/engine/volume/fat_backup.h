#pragma once
// Bringing the other FAT copies up to date from the first FAT (the only one the
// engine writes), and the FAT32 backup boot sector.

#include <cstdint>

#include "engine/support/types.h"
#include "engine/volume/rdwr_handle.h"

namespace tidyfat {

// Copies every sector of the first FAT to every other FAT.
[[nodiscard]] int BackupFat(RDWRHandle handle);
// Copies the sectors marked as written, then drops the change record.
[[nodiscard]] int SynchronizeFATs(RDWRHandle handle);
// TRUE when `sector` is marked as written, or when there is no change record.
[[nodiscard]] int HasSectorChanged(RDWRHandle handle, SECTOR sector, unsigned long sectorsperfat);
// FAT32: writes the boot sector to the backup boot sector. TRUE on other types.
[[nodiscard]] int BackupBoot(RDWRHandle handle);
// FAT32: TRUE when boot sector and backup are equal, FALSE when not, FAIL on error.
[[nodiscard]] int MultipleBootCheck(RDWRHandle handle);

}  // namespace tidyfat
