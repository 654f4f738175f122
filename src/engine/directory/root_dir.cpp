#include "engine/directory/root_dir.h"

#include <cstring>

#include "engine/directory/dir_traversal.h"
#include "engine/fat/fat_access.h"
#include "engine/support/engine_alloc.h"
#include "engine/support/engine_assert.h"
#include "engine/support/error_trace.h"
#include "engine/volume/boot_sector.h"

namespace tidyfat {
namespace {

constexpr CLUSTER kNoParent = 0xFFFFFFFF;

// A root index may name only an entry of the fixed root: anything beyond it is
// the data area, whose contents must not be read or written as root entries.
int IsRootIndexInRange(RDWRHandle handle, std::uint16_t index) {
    const std::uint16_t entries = GetRootDirEntryCount(handle);
    if (entries == 0) return Traced(FALSE);
    if (index >= entries) return Traced(FALSE);
    return TRUE;
}

}  // namespace

SECTOR GetDirectoryStart(RDWRHandle handle) {
    if (handle->dirbegin != 0) return handle->dirbegin;
    const std::uint64_t reserved = GetReservedSectors(handle);
    if (reserved == 0) return Traced(SECTOR{0});
    const std::uint64_t fats = GetNumberOfFats(handle);
    if (fats == 0) return Traced(SECTOR{0});
    const std::uint64_t sectorsperfat = GetSectorsPerFat(handle);
    if (sectorsperfat == 0) return Traced(SECTOR{0});
    // A boot sector whose FATs reach past the end of the volume names no start.
    const std::uint64_t start = reserved + fats * sectorsperfat;
    if (start >= GetNumberOfSectors(handle)) return Traced(SECTOR{0});
    handle->dirbegin = static_cast<SECTOR>(start);
    return handle->dirbegin;
}

std::uint16_t GetRootDirEntryCount(RDWRHandle handle) {
    const int labelsize = GetFatLabelSize(handle);
    if (labelsize == 0) return Traced<std::uint16_t>(0);
    if (labelsize == FAT32) return 0;
    // The data area exists only when the reserved area, the FATs and the root
    // directory all end inside the volume.
    if (GetLabelsInFat(handle) == 0) return Traced<std::uint16_t>(0);
    const std::uint16_t entries = GetNumberOfRootEntries(handle);
    if (entries == 0) return Traced<std::uint16_t>(0);
    return entries;
}

int GetRootDirPosition(RDWRHandle handle, std::uint16_t index, DirectoryPosition* pos) {
    FTE_ASSERT(pos != nullptr);
    const SECTOR start = GetDirectoryStart(handle);
    if (start == 0) return Traced(FALSE);
    pos->sector = start + index / ENTRIES_PER_SECTOR;
    pos->offset = static_cast<std::int16_t>(index % ENTRIES_PER_SECTOR);
    return TRUE;
}

int ReadDirEntry(RDWRHandle handle, std::uint16_t index, DirectoryEntry* entry) {
    FTE_ASSERT(entry != nullptr);
    if (!IsRootIndexInRange(handle, index)) return Traced(FALSE);
    DirectoryPosition pos{};
    if (!GetRootDirPosition(handle, index, &pos)) return Traced(FALSE);
    if (!GetDirectory(handle, &pos, entry)) return Traced(FALSE);
    return TRUE;
}

int WriteDirEntry(RDWRHandle handle, std::uint16_t index, const DirectoryEntry* entry) {
    FTE_ASSERT(entry != nullptr);
    if (!IsRootIndexInRange(handle, index)) return Traced(FALSE);
    DirectoryPosition pos{};
    if (!GetRootDirPosition(handle, index, &pos)) return Traced(FALSE);
    if (!WriteDirectory(handle, &pos, entry)) return Traced(FALSE);
    return TRUE;
}

int IsRootDirPosition(RDWRHandle handle, const DirectoryPosition* pos) {
    FTE_ASSERT(pos != nullptr);
    FTE_ASSERT(pos->sector != 0);
    FTE_ASSERT(pos->offset >= 0 && pos->offset < static_cast<std::int16_t>(ENTRIES_PER_SECTOR));
    const int labelsize = GetFatLabelSize(handle);
    if (labelsize == 0) return Traced(FAIL);
    // The FAT32 root is a cluster chain like any other directory.
    if (labelsize == FAT32) return FALSE;
    const std::uint16_t entries = GetNumberOfRootEntries(handle);
    if (entries == 0) return Traced(FAIL);
    DirectoryPosition first{};
    DirectoryPosition last{};
    if (!GetRootDirPosition(handle, 0, &first)) return Traced(FAIL);
    if (!GetRootDirPosition(handle, static_cast<std::uint16_t>(entries - 1), &last))
        return Traced(FAIL);
    if (pos->sector < first.sector) return FALSE;
    if (pos->sector < last.sector) return TRUE;
    return pos->sector == last.sector && pos->offset <= last.offset ? TRUE : FALSE;
}

CLUSTER LocatePreviousDir(RDWRHandle handle, CLUSTER firstdircluster) {
    FTE_ASSERT(firstdircluster != 0);
    const std::uint32_t labels = GetLabelsInFat(handle);
    if (labels == 0) return Traced(kNoParent);
    // The cluster usually comes from an entry on disk: one outside the volume
    // names no directory, and reading it would read outside the volume.
    if (firstdircluster < 2 || firstdircluster >= labels)
        return TracedError(FTE_FILESYSTEM_BAD, kNoParent);
    const SECTOR first = ConvertToDataSector(handle, firstdircluster);
    if (first == 0) return Traced(kNoParent);
    // Read as every entry is read, so that FAT12/16 ignore bytes 20-21 here too.
    const DirectoryPosition second{first, 1};
    DirectoryEntry dotdot;
    if (!GetDirectory(handle, &second, &dotdot)) return Traced(kNoParent);
    if (!IsPreviousDir(dotdot)) return TracedError(FTE_FILESYSTEM_BAD, kNoParent);
    return GetFirstCluster(&dotdot);
}

}  // namespace tidyfat
