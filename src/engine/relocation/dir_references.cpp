#include "engine/relocation/dir_references.h"

#include "engine/directory/dir_traversal.h"
#include "engine/directory/root_dir.h"
#include "engine/directory/tree_walk.h"
#include "engine/fat/fat_access.h"
#include "engine/support/engine_alloc.h"
#include "engine/support/engine_assert.h"
#include "engine/support/error_trace.h"
#include "engine/support/le_bytes.h"
#include "engine/vfs/vfs_array.h"
#include "engine/vfs/vfs_bitfield.h"
#include "engine/volume/boot_sector.h"

namespace tidyfat {
namespace {

constexpr std::uint16_t kUnitSize = 6;  // 32-bit sector, 16-bit offset

VFSArray DirReferedTable{};
VirtualDirectoryEntry* ClustersInDirectoriesMap = nullptr;
std::int16_t initialised = FALSE;

int GetUnit(CLUSTER index, DirectoryPosition* pos) {
    char unit[kUnitSize];
    if (!GetVFSArray(&DirReferedTable, index, unit)) return FALSE;
    pos->sector = ReadLE32(unit);
    pos->offset = static_cast<std::int16_t>(ReadLE16(unit + 4));
    return TRUE;
}

int SetUnit(CLUSTER index, const DirectoryPosition& pos) {
    char unit[kUnitSize];
    WriteLE32(unit, pos.sector);
    WriteLE16(unit + 4, static_cast<std::uint16_t>(pos.offset));
    return SetVFSArray(&DirReferedTable, index, unit);
}

bool IsDotEntry(const DirectoryEntry& entry) {
    return entry.filename[0] == '.' && entry.filename[1] == ' ';
}

bool IsDotDotEntry(const DirectoryEntry& entry) {
    return entry.filename[0] == '.' && entry.filename[1] == '.' && entry.filename[2] == ' ';
}

int ClusterInDirectoryFinder(RDWRHandle handle, DirectoryPosition* pos, void** /*structure*/) {
    const int inroot = IsRootDirPosition(handle, pos);
    if (inroot == FAIL) return Traced(FAIL);
    if (inroot == FALSE) {
        const CLUSTER cluster = DataSectorToCluster(handle, pos->sector);
        if (cluster == 0 || !SetVFSBitfieldBit(ClustersInDirectoriesMap, cluster))
            return Traced(FAIL);
    }
    DirectoryEntryBuffer entry{AllocateDirectoryEntry()};
    if (!entry) return Traced(FAIL);
    if (!GetDirectory(handle, pos, entry.get())) return Traced(FAIL);
    if (entry->attribute == 0x0F || IsDotEntry(*entry) || IsDotDotEntry(*entry) ||
        static_cast<unsigned char>(entry->filename[0]) == 0xE5)
        return TRUE;
    const CLUSTER first = GetFirstCluster(entry.get());
    // A first cluster beyond the volume has no unit; such an entry refers to nothing here.
    if (first >= GetLabelsInFat(handle)) return TRUE;
    if (!SetUnit(first, *pos)) return FAIL;
    return TRUE;
}

void DestroyPieces() {
    if (DirReferedTable.entry) DestroyVFSArray(&DirReferedTable);
    DirReferedTable = VFSArray{};
    if (ClustersInDirectoriesMap) DestroyVFSBitfield(ClustersInDirectoriesMap);
    ClustersInDirectoriesMap = nullptr;
}

int CreateDirReferedTable(RDWRHandle handle) {
    const std::uint32_t labels = GetLabelsInFat(handle);
    if (labels == 0) return Traced(FALSE);
    if (!CreateVFSArray(handle, labels, kUnitSize, &DirReferedTable)) return Traced(FALSE);
    ClustersInDirectoriesMap = CreateVFSBitField(handle, labels);
    if (!ClustersInDirectoriesMap) {
        DestroyPieces();
        return Traced(FALSE);
    }
    if (!WalkDirectoryTree(handle, ClusterInDirectoryFinder, nullptr)) {
        DestroyPieces();
        return Traced(FALSE);
    }
    return TRUE;
}

}  // namespace

int FindClusterInDirectories(RDWRHandle handle, CLUSTER tofind, DirectoryPosition* result,
                             std::int16_t* found) {
    if (!initialised) {
        if (!CreateDirReferedTable(handle)) return Traced(FALSE);
        initialised = TRUE;
    }
    DirectoryPosition pos{};
    if (!GetUnit(tofind, &pos)) return Traced(FALSE);
    if (pos.sector == 0 && pos.offset == 0) {
        *found = FALSE;
        return TRUE;
    }
    *found = TRUE;
    *result = pos;
    return TRUE;
}

int IndicateDirEntryMoved(CLUSTER source, CLUSTER destination) {
    FTE_ASSERT(initialised);
    DirectoryPosition pos{};
    if (!GetUnit(source, &pos)) return FALSE;
    if (!SetUnit(destination, pos)) return FALSE;
    if (!SetUnit(source, DirectoryPosition{})) return FALSE;
    return TRUE;
}

int IndicateDirClusterMoved(RDWRHandle handle, CLUSTER source, CLUSTER destination) {
    if (!ClustersInDirectoriesMap) return TRUE;
    std::int16_t holdsEntries = 0;
    if (!GetVFSBitfieldBit(ClustersInDirectoriesMap, source, &holdsEntries)) return FALSE;
    if (!holdsEntries) return TRUE;

    const std::uint32_t spc = GetSectorsPerCluster(handle);
    const SECTOR s0 = ConvertToDataSector(handle, source);
    const SECTOR d0 = ConvertToDataSector(handle, destination);
    const std::uint32_t labels = GetLabelsInFat(handle);
    if (spc == 0 || s0 == 0 || d0 == 0 || labels == 0) return FALSE;
    for (CLUSTER i = 0; i < labels; i++) {
        DirectoryPosition pos{};
        if (!GetUnit(i, &pos)) return FALSE;
        if (pos.sector >= s0 && pos.sector < s0 + spc) {
            pos.sector = d0 + (pos.sector - s0);
            if (!SetUnit(i, pos)) return FALSE;
        }
    }
    if (!ClearVFSBitfieldBit(ClustersInDirectoriesMap, source)) return FALSE;
    if (!SetVFSBitfieldBit(ClustersInDirectoriesMap, destination)) return FALSE;
    return TRUE;
}

int IndicateDirClustersSwapped(RDWRHandle handle, CLUSTER cluster1, CLUSTER cluster2) {
    if (!initialised) return TRUE;
    DirectoryPosition named1{};
    DirectoryPosition named2{};
    if (!GetUnit(cluster1, &named1) || !GetUnit(cluster2, &named2)) return FALSE;
    if (!SetUnit(cluster1, named2) || !SetUnit(cluster2, named1)) return FALSE;

    std::int16_t holds1 = 0;
    std::int16_t holds2 = 0;
    if (!GetVFSBitfieldBit(ClustersInDirectoriesMap, cluster1, &holds1) ||
        !GetVFSBitfieldBit(ClustersInDirectoriesMap, cluster2, &holds2))
        return FALSE;
    if (!holds1 && !holds2) return TRUE;

    const std::uint32_t spc = GetSectorsPerCluster(handle);
    const SECTOR s1 = ConvertToDataSector(handle, cluster1);
    const SECTOR s2 = ConvertToDataSector(handle, cluster2);
    const std::uint32_t labels = GetLabelsInFat(handle);
    if (spc == 0 || s1 == 0 || s2 == 0 || labels == 0) return FALSE;
    for (CLUSTER i = 0; i < labels; i++) {
        DirectoryPosition pos{};
        if (!GetUnit(i, &pos)) return FALSE;
        if (pos.sector >= s1 && pos.sector < s1 + spc) {
            pos.sector = s2 + (pos.sector - s1);
        } else if (pos.sector >= s2 && pos.sector < s2 + spc) {
            pos.sector = s1 + (pos.sector - s2);
        } else {
            continue;
        }
        if (!SetUnit(i, pos)) return FALSE;
    }
    if (!SwapVFSBitfieldBits(ClustersInDirectoriesMap, cluster1, cluster2)) return FALSE;
    return TRUE;
}

void DestroyDirReferedTable() {
    if (initialised) DestroyPieces();
    initialised = FALSE;
}

}  // namespace tidyfat
