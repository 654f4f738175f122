/*
 * Records which clusters of a volume must stay in place and answers whether a given cluster may
 * move. CreateFixedClusterMap enters a new bitfield in a table shared by all volumes, then walks
 * the directory tree while the two markers set a bit for each cluster in the chains of fixed
 * entries. The queries find the bitfield again by volume identity, so creation has to come first.
 * Table entries own their bitfields, which are destroyed on replacement, on request or when the
 * volume is released.
 */
#include "engine/defrag/fixed_cluster_map.h"

#include "engine/defrag/cluster_scans.h"
#include "engine/defrag/host_interface.h"
#include "engine/directory/dir_entry.h"
#include "engine/directory/dir_traversal.h"
#include "engine/directory/entry_filter.h"
#include "engine/directory/tree_walk.h"
#include "engine/fat/chain_walk.h"
#include "engine/fat/fat_access.h"
#include "engine/support/engine_assert.h"
#include "engine/support/error_trace.h"
#include "engine/vfs/vfs_bitfield.h"
#include "engine/volume/boot_sector.h"
#include "engine/volume/volume_release.h"

namespace tidyfat {
namespace {

// One map per open volume, keyed by the volume's identity; each lives in a
// virtual file of its volume, so there are never more than the slots.
struct OwnedMap {
    std::uint64_t owner = 0;  // 0: the entry is free
    VirtualDirectoryEntry* map = nullptr;
};
OwnedMap FixedClusterMaps[VIRTUAL_FILE_SLOTS];

// Asking for owner 0 gives the first unused entry, which is how a new map gets its place.
OwnedMap* FindOwnedMap(std::uint64_t owner) {
    for (OwnedMap& owned : FixedClusterMaps)
        if (owned.owner == owner) return &owned;
    return nullptr;
}

// The map of `handle`, or null when the volume has none.
VirtualDirectoryEntry* MapOf(RDWRHandle handle) {
    const OwnedMap* owned = FindOwnedMap(VolumeIdentity(handle));
    return owned ? owned->map : nullptr;
}

void DestroyOwnedMap(OwnedMap* owned) {
    if (owned->map) DestroyVFSBitfield(owned->map);
    *owned = OwnedMap{};
}

void ReleaseVolumeMap(RDWRHandle handle) {
    DestroyFixedClusterMap(handle);
}

[[maybe_unused]] const bool kMapReleased =
    RegisterVolumeRelease(ReleaseStage::kTables, ReleaseVolumeMap);

// The cluster is derived from the sector that the traversal passes; a result of 0 ends the marking
// as a failure.
int FixedClusterMarker(RDWRHandle handle, CLUSTER /*label*/, SECTOR sector, void** /*structure*/) {
    const CLUSTER cluster = DataSectorToCluster(handle, sector);
    if (cluster == 0) return Traced(FAIL);
    if (!SetVFSBitfieldBit(MapOf(handle), cluster)) return Traced(FAIL);
    return TRUE;
}

int FixedFileMarker(RDWRHandle handle, DirectoryPosition* pos, void** /*structure*/) {
    DirectoryEntry entry{};
    if (!GetDirectory(handle, pos, &entry)) return Traced(FAIL);
    if (!IsEntryConsidered(entry, FIXED_ENTRIES)) return TRUE;
    const CLUSTER first = GetFirstCluster(&entry);
    if (first == 0) return TRUE;
    if (!FileTraverseFat(handle, first, FixedClusterMarker, nullptr)) return Traced(FAIL);
    return TRUE;
}

}  // namespace

int CreateFixedClusterMap(RDWRHandle handle) {
    const std::uint32_t labels = GetLabelsInFat(handle);
    if (labels == 0) return Traced(FALSE);
    // A map made earlier for the volume is replaced.
    DestroyFixedClusterMap(handle);
    VirtualDirectoryEntry* map = CreateVFSBitField(handle, labels);
    if (!map) return Traced(FALSE);
    // Every map holds a slot, so an entry is free whenever a slot was.
    OwnedMap* owned = FindOwnedMap(0);
    if (!owned) {
        DestroyVFSBitfield(map);
        return Traced(FALSE);
    }
    *owned = OwnedMap{VolumeIdentity(handle), map};
    // The map must already be in the table here, because FixedClusterMarker looks it up through
    // MapOf.
    if (!WalkDirectoryTree(handle, FixedFileMarker, nullptr)) return Traced(FALSE);
    const int labelsize = GetFatLabelSize(handle);
    if (labelsize == 0) return Traced(FALSE);
    // On FAT32 the root directory is a cluster chain that no directory entry names, so it is
    // marked separately; on FAT12 and FAT16 it lies outside the data clusters.
    if (labelsize == FAT32) {
        const CLUSTER root = GetFAT32RootCluster(handle);
        if (root == 0) return Traced(FALSE);
        if (!FileTraverseFat(handle, root, FixedClusterMarker, nullptr)) return Traced(FALSE);
    }
    LogMessage("Fixed cluster map created.");
    return TRUE;
}

void DestroyFixedClusterMap() {
    for (OwnedMap& owned : FixedClusterMaps) DestroyOwnedMap(&owned);
}

void DestroyFixedClusterMap(RDWRHandle handle) {
    // Unused entries carry owner 0, so a lookup for identity 0 would match one of them; such a
    // match is left alone.
    if (OwnedMap* owned = FindOwnedMap(VolumeIdentity(handle)); owned && owned->owner != 0)
        DestroyOwnedMap(owned);
}

int IsClusterMovable(RDWRHandle handle, CLUSTER cluster, int* isMovable) {
    VirtualDirectoryEntry* map = MapOf(handle);
    FTE_ASSERT(map != nullptr);
    std::int16_t fixed = 0;
    if (!GetVFSBitfieldBit(map, cluster, &fixed)) return Traced(FALSE);
    *isMovable = fixed ? 0 : 1;
    return TRUE;
}

int MovableClusterScan::IsMovable(CLUSTER cluster, int* isMovable) {
    VirtualDirectoryEntry* map = MapOf(handle_);
    FTE_ASSERT(map != nullptr);
    // A new search is needed only once the scan has passed the remembered cluster. With clusters 5
    // and 9 fixed, asking for 2 finds 5, which also answers 3, 4 and 5; asking for 6 searches
    // again and finds 9.
    if (!searched_ || nextFixed_ < cluster) {
        CLUSTER found = 0;
        const int result = FindMapBit(handle_, map, cluster, 1, &found);
        if (result == FAIL) return Traced(FALSE);
        nextFixed_ = result == TRUE ? found : 0xFFFFFFFF;  // none: every cluster above moves
        searched_ = true;
    }
    *isMovable = nextFixed_ == cluster ? 0 : 1;
    return TRUE;
}

}  // namespace tidyfat
