#include "engine/volume/fat_backup.h"

#include <cstring>
#include <memory>

#include "engine/fat/fat_access.h"
#include "engine/fat/fat_layout.h"
#include "engine/support/bit_field.h"
#include "engine/support/engine_alloc.h"
#include "engine/support/error_trace.h"
#include "engine/volume/boot_sector.h"
#include "engine/volume/fat_memory.h"

namespace tidyfat {
namespace {

using Buffer = std::unique_ptr<char[], FTEFreeDeleter>;

// Copies `n` sectors from `from` to `to` (n at most the buffer's sectors); the
// sectors of the first FAT come from the FAT held in memory where it is held.
int CopySectors(RDWRHandle handle, SECTOR from, SECTOR to, std::uint32_t n, char* buffer) {
    const auto count = static_cast<int>(n);
    if (ReadFatSectors(handle, count, from, buffer) == -1) return Traced(FALSE);
    if (WriteSectors(handle, count, to, buffer, WR_FAT) == -1) return Traced(FALSE);
    return TRUE;
}

// The last FAT sector holds labels only in its first `m` bytes; the rest of the
// copy's last sector keeps what it held.
int CopyLastSector(RDWRHandle handle, SECTOR from, SECTOR to, std::uint32_t m, char* a, char* b) {
    if (ReadFatSectors(handle, 1, from, a) == -1) return Traced(FALSE);
    if (ReadSectors(handle, 1, to, b) == -1) return Traced(FALSE);
    std::memcpy(b, a, m);
    if (WriteSectors(handle, 1, to, b, WR_FAT) == -1) return Traced(FALSE);
    return TRUE;
}

int PrivateBackupFat(RDWRHandle handle, int all) {
    const std::uint32_t bytes = GetBytesInFat(handle);
    const SECTOR fatstart = GetFatStart(handle);
    const std::uint32_t fats = GetNumberOfFats(handle);
    const std::uint32_t spf = GetSectorsPerFat(handle);
    if (bytes == 0 || fatstart == 0 || fats == 0 || spf == 0) return Traced(FALSE);

    // Runs of sectors to copy go in transfers of up to 127 sectors; without the
    // memory for that, one sector at a time as the copy always could.
    std::uint32_t piece = MAX_SECTORS_PER_TRANSFER;
    Buffer a{static_cast<char*>(PlainAlloc(piece * BYTES_PER_SECTOR))};
    if (!a) {
        piece = 1;
        a.reset(static_cast<char*>(FTEAlloc(BYTES_PER_SECTOR)));
    }
    if (!a) return Traced(FALSE);
    Buffer b{static_cast<char*>(FTEAlloc(BYTES_PER_SECTOR))};
    if (!b) return Traced(FALSE);

    // The first FAT is on the medium before a copy of it can land, and the
    // copies are before the run is reported done.
    if (SyncSectors(handle) == -1) return Traced(FALSE);
    const std::uint32_t m =
        bytes % BYTES_PER_SECTOR == 0 ? BYTES_PER_SECTOR : bytes % BYTES_PER_SECTOR;
    const SECTOR last = fatstart + spf - 1;
    for (std::uint32_t k = 1; k < fats; k++) {
        for (SECTOR s = fatstart; s < last;) {
            if (!all && !HasSectorChanged(handle, s, spf)) {
                s++;
                continue;
            }
            std::uint32_t n = 1;
            while (n < piece && s + n < last && (all || HasSectorChanged(handle, s + n, spf))) n++;
            if (!CopySectors(handle, s, s + k * spf, n, a.get())) return Traced(FALSE);
            s += n;
        }
        if (!all && !HasSectorChanged(handle, last, spf)) continue;
        if (!CopyLastSector(handle, last, last + k * spf, m, a.get(), b.get()))
            return Traced(FALSE);
    }
    if (SyncSectors(handle) == -1) return Traced(FALSE);
    return TRUE;
}

}  // namespace

int BackupFat(RDWRHandle handle) {
    if (PrivateBackupFat(handle, TRUE) != TRUE) return Traced(FALSE);
    return TRUE;
}

int SynchronizeFATs(RDWRHandle handle) {
    if (!handle->FatLabelsChanged) return TRUE;
    // A failed copy keeps the record, so that the next synchronisation copies
    // the written sectors again rather than call stale copies in step.
    if (PrivateBackupFat(handle, FALSE) != TRUE) return Traced(FALSE);
    DestroyBitfield(handle->FatChangeField);
    handle->FatChangeField = nullptr;
    handle->FatLabelsChanged = FALSE;
    return TRUE;
}

int HasSectorChanged(RDWRHandle handle, SECTOR sector, unsigned long sectorsperfat) {
    if (!handle->FatChangeField) return TRUE;
    return GetBitfieldBit(handle->FatChangeField,
                          FatChangeBit(static_cast<std::uint32_t>(sectorsperfat), sector));
}

int BackupBoot(RDWRHandle handle) {
    if (GetFatLabelSize(handle) != FAT32) return TRUE;
    const SECTOR backup = GetFAT32BackupBootSector(handle);
    if (backup == 0) return Traced(FALSE);
    BootSectorBuffer boot{AllocateBootSector()};
    if (!boot) return Traced(FALSE);
    if (!ReadBootSector(handle, boot.get())) return Traced(FALSE);
    if (WriteSectors(handle, 1, backup, boot.get(), WR_UNSPECIFIED) == -1) return Traced(FALSE);
    return TRUE;
}

int MultipleBootCheck(RDWRHandle handle) {
    const int labelsize = GetFatLabelSize(handle);
    if (labelsize == 0) return Traced(FAIL);
    if (labelsize != FAT32) return TRUE;
    const SECTOR backup = GetFAT32BackupBootSector(handle);
    if (backup == 0) return Traced(FAIL);
    BootSectorBuffer boot{AllocateBootSector()};
    if (!boot) return Traced(FAIL);
    BootSectorBuffer copy{AllocateBootSector()};
    if (!copy) return Traced(FAIL);
    if (!ReadBootSector(handle, boot.get())) return Traced(FAIL);
    if (ReadSectors(handle, 1, backup, copy.get()) == -1) return Traced(FAIL);
    return std::memcmp(boot.get(), copy.get(), BYTES_PER_SECTOR) == 0 ? TRUE : FALSE;
}

}  // namespace tidyfat
