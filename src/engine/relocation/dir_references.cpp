#include "engine/relocation/dir_references.h"
#include "engine/directory/entry_filter.h"

#include <algorithm>
#include <new>
#include <unordered_map>
#include <vector>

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
#include "engine/volume/volume_release.h"

namespace tidyfat {
namespace {

constexpr std::uint16_t kUnitSize = 6;  // 32-bit sector, 16-bit offset

// The table starts all zero (a new VFS array) and is written by SetUnit alone.
VFSArray DirReferedTable{};
VirtualDirectoryEntry* ClustersInDirectoriesMap = nullptr;
std::int16_t initialised = FALSE;
std::uint64_t tableOwner = 0;  // identity of the volume the table was built for

// The reverse of the table, in memory: for a data cluster c, the units that were
// written with a position inside c. A moved directory cluster then costs the units
// that lay in it instead of a pass over all N units. Entries go stale when a unit
// is written again, so every candidate is read back and tested before it is
// followed; what keeps the answer equal to the full pass is that every unit whose
// position lies in data cluster c is listed under c. Positions before the data area
// (the fixed root directory of FAT12 and FAT16) are never listed: no moved cluster
// can hold them.
//
// Without memory for an entry the index is dropped and every later move of this
// table's life takes the full pass again: slower, but never a failure the pass
// itself would not have had.
struct ReverseIndex {
    bool usable = false;
    SECTOR dataStart = 0;  // GetDataAreaStart of the volume
    std::uint32_t sectorsPerCluster = 0;
    std::unordered_map<CLUSTER, std::vector<CLUSTER>> buckets;
};
ReverseIndex Index;

void DropIndex() {
    Index = ReverseIndex{};
}

// Starts an empty index for the table being built on `handle`'s volume. Without
// the geometry there is no index and moves take the full pass.
void StartIndex(RDWRHandle handle) {
    DropIndex();
    Index.sectorsPerCluster = GetSectorsPerCluster(handle);
    Index.dataStart = GetDataAreaStart(handle);
    Index.usable = Index.sectorsPerCluster != 0 && Index.dataStart != 0;
}

// The data cluster holding `sector` (at or after the data area start), as
// DataSectorToCluster computes it from the geometry kept at the build.
CLUSTER IndexKey(SECTOR sector) {
    return (sector - Index.dataStart) / Index.sectorsPerCluster + 2;
}

// Whether the index lists every unit lying in the cluster whose first sector is
// `first`: it starts a cluster of the data area of the indexed geometry.
bool IndexCovers(SECTOR first, std::uint32_t spc) {
    return Index.usable && spc == Index.sectorsPerCluster && first >= Index.dataStart &&
           (first - Index.dataStart) % spc == 0;
}

void AddToIndex(CLUSTER index, SECTOR sector) {
    if (!Index.usable || sector < Index.dataStart) return;
    try {
        Index.buckets[IndexKey(sector)].push_back(index);
    } catch (const std::bad_alloc&) {
        DropIndex();
    }
}

int GetUnit(CLUSTER index, DirectoryPosition* pos) {
    char unit[kUnitSize];
    if (!GetVFSArray(&DirReferedTable, index, unit)) return FALSE;
    pos->sector = ReadLE32(unit);
    pos->offset = static_cast<std::int16_t>(ReadLE16(unit + 4));
    return TRUE;
}

int SetUnit(CLUSTER index, const DirectoryPosition& pos) {
    // Listed before the write: should the write fail half done, the unit is
    // listed wherever its position may lie.
    if (pos.sector != 0 || pos.offset != 0) AddToIndex(index, pos.sector);
    char unit[kUnitSize];
    WriteLE32(unit, pos.sector);
    WriteLE16(unit + 4, static_cast<std::uint16_t>(pos.offset));
    return SetVFSArray(&DirReferedTable, index, unit);
}

// Unit `index` follows moved contents: a position in the cluster whose first
// sector is `first1` goes to the same place in the cluster at `first2`; with
// `exchange` also a position in `first2` goes to `first1`.
int FollowUnit(CLUSTER index, SECTOR first1, SECTOR first2, std::uint32_t spc, bool exchange) {
    DirectoryPosition pos{};
    if (!GetUnit(index, &pos)) return FALSE;
    if (pos.sector >= first1 && pos.sector < first1 + spc) {
        pos.sector = first2 + (pos.sector - first1);
    } else if (exchange && pos.sector >= first2 && pos.sector < first2 + spc) {
        pos.sector = first1 + (pos.sector - first2);
    } else {
        return TRUE;
    }
    return SetUnit(index, pos);
}

// FollowUnit over every unit of the table, in ascending order.
int FollowAllUnits(SECTOR first1, SECTOR first2, std::uint32_t spc, bool exchange,
                   std::uint32_t labels) {
    for (CLUSTER i = 0; i < labels; i++)
        if (!FollowUnit(i, first1, first2, spc, exchange)) return FALSE;
    return TRUE;
}

// FollowAllUnits restricted to the units the index lists for the cluster at
// `first1` (and at `first2` with `exchange`), in the same ascending order; every
// unit not listed there lies elsewhere and would be left alone by the full pass.
int FollowIndexedUnits(SECTOR first1, SECTOR first2, std::uint32_t spc, bool exchange,
                       std::uint32_t labels) {
    const CLUSTER key1 = IndexKey(first1);
    const CLUSTER key2 = IndexKey(first2);
    auto bucket1 = Index.buckets.find(key1);
    auto bucket2 = exchange && key2 != key1 ? Index.buckets.find(key2) : Index.buckets.end();
    const auto sizeOf = [](auto bucket) {
        return bucket == Index.buckets.end() ? std::size_t{0} : bucket->second.size();
    };
    std::vector<CLUSTER> candidates;
    try {
        candidates.reserve(sizeOf(bucket1) + sizeOf(bucket2));
    } catch (const std::bad_alloc&) {
        DropIndex();
        return FollowAllUnits(first1, first2, spc, exchange, labels);
    }
    // The lists are taken out before any unit is written: the writes list the
    // followed units afresh under the clusters they now lie in.
    for (auto bucket : {bucket1, bucket2}) {
        if (bucket == Index.buckets.end()) continue;
        candidates.insert(candidates.end(), bucket->second.begin(), bucket->second.end());
        Index.buckets.erase(bucket);
    }
    std::sort(candidates.begin(), candidates.end());
    candidates.erase(std::unique(candidates.begin(), candidates.end()), candidates.end());

    for (std::size_t k = 0; k < candidates.size(); k++) {
        if (FollowUnit(candidates[k], first1, first2, spc, exchange)) continue;
        // The units not followed yet may still lie in either cluster: list them
        // again so that a later move finds them.
        if (!Index.usable) return FALSE;
        try {
            for (std::size_t rest = k; rest < candidates.size(); rest++) {
                Index.buckets[key1].push_back(candidates[rest]);
                if (exchange) Index.buckets[key2].push_back(candidates[rest]);
            }
        } catch (const std::bad_alloc&) {
            DropIndex();
        }
        return FALSE;
    }
    return TRUE;
}

// The units lying in the cluster at `first1` (and `first2`, with `exchange`)
// follow their contents, through the index where it covers both clusters.
int FollowMovedUnits(SECTOR first1, SECTOR first2, std::uint32_t spc, bool exchange,
                     std::uint32_t labels) {
    if (IndexCovers(first1, spc) && (!exchange || IndexCovers(first2, spc)))
        return FollowIndexedUnits(first1, first2, spc, exchange, labels);
    return FollowAllUnits(first1, first2, spc, exchange, labels);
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
    if (!IsEntryConsidered(*entry, REFERRING_ENTRIES)) return TRUE;
    const CLUSTER first = GetFirstCluster(entry.get());
    // A first cluster beyond the volume has no unit; such an entry refers to nothing here.
    if (first >= GetLabelsInFat(handle)) return TRUE;
    if (!SetUnit(first, *pos)) return FAIL;
    return TRUE;
}

void DestroyPieces() {
    DropIndex();
    if (DirReferedTable.entry) DestroyVFSArray(&DirReferedTable);
    DirReferedTable = VFSArray{};
    if (ClustersInDirectoriesMap) DestroyVFSBitfield(ClustersInDirectoriesMap);
    ClustersInDirectoriesMap = nullptr;
}

int CreateDirReferedTable(RDWRHandle handle) {
    const std::uint32_t labels = GetLabelsInFat(handle);
    if (labels == 0) return Traced(FALSE);
    if (!CreateVFSArray(handle, labels, kUnitSize, &DirReferedTable)) return Traced(FALSE);
    StartIndex(handle);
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
    // A table built for another volume answers nothing here: it is built anew.
    if (initialised && tableOwner != VolumeIdentity(handle)) DestroyDirReferedTable();
    if (!initialised) {
        if (!CreateDirReferedTable(handle)) return Traced(FALSE);
        initialised = TRUE;
        tableOwner = VolumeIdentity(handle);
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
    if (!ClustersInDirectoriesMap || tableOwner != VolumeIdentity(handle)) return TRUE;
    std::int16_t holdsEntries = 0;
    if (!GetVFSBitfieldBit(ClustersInDirectoriesMap, source, &holdsEntries)) return FALSE;
    if (!holdsEntries) return TRUE;

    const std::uint32_t spc = GetSectorsPerCluster(handle);
    const SECTOR s0 = ConvertToDataSector(handle, source);
    const SECTOR d0 = ConvertToDataSector(handle, destination);
    const std::uint32_t labels = GetLabelsInFat(handle);
    if (spc == 0 || s0 == 0 || d0 == 0 || labels == 0) return FALSE;
    if (!FollowMovedUnits(s0, d0, spc, false, labels)) return FALSE;
    if (!ClearVFSBitfieldBit(ClustersInDirectoriesMap, source)) return FALSE;
    if (!SetVFSBitfieldBit(ClustersInDirectoriesMap, destination)) return FALSE;
    return TRUE;
}

int IndicateDirClustersSwapped(RDWRHandle handle, CLUSTER cluster1, CLUSTER cluster2) {
    if (!initialised || tableOwner != VolumeIdentity(handle)) return TRUE;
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
    if (!FollowMovedUnits(s1, s2, spc, true, labels)) return FALSE;
    if (!SwapVFSBitfieldBits(ClustersInDirectoriesMap, cluster1, cluster2)) return FALSE;
    return TRUE;
}

void DestroyDirReferedTable() {
    if (initialised) DestroyPieces();
    DropIndex();
    initialised = FALSE;
    tableOwner = 0;
}

VirtualDirectoryEntry* GetClustersInDirectoriesMap() {
    return ClustersInDirectoriesMap;
}

namespace {

void ReleaseVolumeReferences(RDWRHandle handle) {
    if (initialised && tableOwner == VolumeIdentity(handle)) DestroyDirReferedTable();
}

[[maybe_unused]] const bool kReferencesReleased =
    RegisterVolumeRelease(ReleaseStage::kTables, ReleaseVolumeReferences);

}  // namespace

}  // namespace tidyfat
