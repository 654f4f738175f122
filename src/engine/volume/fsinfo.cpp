#include "engine/volume/fsinfo.h"

#include <cstring>

#include "engine/fat/fat_layout.h"
#include "engine/support/engine_alloc.h"
#include "engine/support/engine_assert.h"
#include "engine/support/error_trace.h"
#include "engine/volume/boot_sector.h"
#include "engine/volume/sector_cache.h"

namespace tidyfat {
namespace {

// The FSInfo sector's number; 0 (traced) when there is none. The sector lies in
// the reserved area, inside the volume: a number beyond it (0xFFFF, say) would
// name a sector of the FAT, the data or the next volume, and writing the hint
// there would overwrite it, so it counts as damage (FTE_FILESYSTEM_BAD).
SECTOR FSInfoSectorNumber(RDWRHandle handle) {
    const SECTOR sector = GetFSInfoSector(handle);
    if (sector == 0) return Traced(SECTOR{0});
    if (sector >= GetReservedSectors(handle) || sector >= GetNumberOfSectors(handle))
        return TracedError(FTE_FILESYSTEM_BAD, SECTOR{0});
    return sector;
}

}  // namespace

int ReadFSInfo(RDWRHandle handle, FSInfoStruct* info) {
    FTE_ASSERT(info != nullptr);
    const SECTOR sector = FSInfoSectorNumber(handle);
    if (sector == 0) return Traced(FALSE);
    // Through the write-through sector cache: the hint is read at every move.
    const char* cached = CachedSectorAddress(handle, sector);
    if (cached == nullptr) return FALSE;
    std::memcpy(info, cached, sizeof *info);
    return TRUE;
}

int WriteFSInfo(RDWRHandle handle, FSInfoStruct* info) {
    FTE_ASSERT(info != nullptr);
    const SECTOR sector = FSInfoSectorNumber(handle);
    if (sector == 0) return Traced(FALSE);
    return WriteSectors(handle, 1, sector, info, WR_UNSPECIFIED) == 0 ? TRUE : FALSE;
}

int CheckFSInfo(RDWRHandle handle, int* isfaulty) {
    FTE_ASSERT(isfaulty != nullptr);
    FSInfoBuffer info{AllocateFSInfo()};
    if (!info) return Traced(FALSE);
    if (!ReadFSInfo(handle, info.get())) return Traced(FALSE);
    const bool valid = info->LeadSignature == FSINFO_LEAD_SIGNATURE &&
                       info->StructSignature == FSINFO_STRUCT_SIGNATURE &&
                       info->TailSignature == FSINFO_TAIL_SIGNATURE;
    *isfaulty = valid ? 0 : 1;
    return TRUE;
}

int GetFreeClusterSearchStart(RDWRHandle handle, CLUSTER* startfrom) {
    FTE_ASSERT(startfrom != nullptr);
    switch (GetFatLabelSize(handle)) {
        case FAT12:
        case FAT16:
            *startfrom = 2;
            return TRUE;
        case FAT32: {
            FSInfoBuffer info{AllocateFSInfo()};
            if (!info) return Traced(FALSE);
            if (!ReadFSInfo(handle, info.get())) return FALSE;
            const CLUSTER hint = info->FreeSearchStart;
            *startfrom = hint == 0 || hint == 0xFFFFFFFF ? 2 : hint;
            return TRUE;
        }
        default:
            return Traced(FALSE);
    }
}

int GetNumberOfFreeClusters(RDWRHandle handle, unsigned long* freeclustercount) {
    FTE_ASSERT(freeclustercount != nullptr);
    FSInfoBuffer info{AllocateFSInfo()};
    if (!info) return Traced(FALSE);
    if (!ReadFSInfo(handle, info.get())) return FALSE;
    *freeclustercount = info->FreeClusterCount;
    return TRUE;
}

void WriteFreeClusterStart(FSInfoStruct* info, CLUSTER startfrom) {
    info->FreeSearchStart = startfrom;
}

void WriteFreeClusterCount(FSInfoStruct* info, unsigned long count) {
    info->FreeClusterCount = static_cast<std::uint32_t>(count);
}

}  // namespace tidyfat
