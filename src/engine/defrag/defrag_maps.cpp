/*
 * Builds and maintains two per-cluster bitfields held in file-level pointers, so one pair serves
 * the whole process. A first directory walk sets a bit in FastSelectMap for the first cluster of
 * each movable entry. A second walk, which needs that map, takes the unfragmented files out of it
 * and records all their clusters in NotFragmentedMap. As clusters are placed or exchanged
 * afterwards, the marking and swapping functions keep the two maps in step. The maps go away
 * through the destroy functions or when their volume is released.
 */
#include "engine/defrag/defrag_maps.h"

#include "engine/defrag/fixed_cluster_map.h"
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

VirtualDirectoryEntry* FastSelectMap = nullptr;
VirtualDirectoryEntry* NotFragmentedMap = nullptr;

int FirstClusterMarker(RDWRHandle handle, DirectoryPosition* pos, void** /*structure*/) {
    CLUSTER first = 0;
    if (ConsideredFirstCluster(handle, pos, &first, BadFirstCluster::kFail) == FAIL) return FAIL;
    if (first == 0) return TRUE;
    int movable = 0;
    if (!IsClusterMovable(handle, first, &movable)) return Traced(FAIL);
    if (movable && !SetVFSBitfieldBit(FastSelectMap, first)) return Traced(FAIL);
    return TRUE;
}

// Called for each cluster of a chain already found to be unfragmented. A file on clusters 5, 6 and
// 7 gets bits 5 to 7 set here, and bit 5, set by the first walk, is cleared, which takes the file
// out of the selection.
int ContinousClusterMarker(RDWRHandle handle, CLUSTER /*label*/, SECTOR datasector,
                           void** /*structure*/) {
    const CLUSTER cluster = DataSectorToCluster(handle, datasector);
    if (cluster == 0) return Traced(FAIL);
    if (!SetVFSBitfieldBit(NotFragmentedMap, cluster)) return Traced(FAIL);
    if (!ClearVFSBitfieldBit(FastSelectMap, cluster)) return Traced(FAIL);
    return TRUE;
}

int ContinousFileMarker(RDWRHandle handle, DirectoryPosition* pos, void** /*structure*/) {
    CLUSTER first = 0;
    if (ConsideredFirstCluster(handle, pos, &first, BadFirstCluster::kFail) == FAIL) return FAIL;
    if (first == 0) return TRUE;
    int movable = 0;
    if (!IsClusterMovable(handle, first, &movable)) return Traced(FAIL);
    if (!movable) return TRUE;
    const int fragmented = IsFileFragmented(handle, first);
    if (fragmented == FAIL) return Traced(FAIL);
    // A fragmented file keeps its fast-select bit and gets no not-fragmented bits, so it stays
    // selectable.
    if (fragmented == TRUE) return TRUE;
    if (!FileTraverseFat(handle, first, ContinousClusterMarker, nullptr)) return Traced(FAIL);
    return TRUE;
}

}  // namespace

int ConsideredFirstCluster(RDWRHandle handle, DirectoryPosition* pos, CLUSTER* first,
                           BadFirstCluster bad) {
    DirectoryEntry entry{};
    if (!GetDirectory(handle, pos, &entry)) return Traced(FAIL);
    *first = 0;
    if (!IsMovableEntry(entry)) return TRUE;
    const CLUSTER cluster = GetFirstCluster(&entry);
    // Out-of-range values leave *first at 0 here, and so does a label count of 0, which no cluster
    // can be below.
    if (bad == BadFirstCluster::kPassOver) {
        const std::uint32_t labels = GetLabelsInFat(handle);
        if (cluster >= 2 && cluster < labels) *first = cluster;
        return TRUE;
    }
    // Tested before the range check, because an entry without data holds 0 legitimately and must
    // not be reported as damage.
    if (cluster == 0) return TRUE;
    // A first cluster that names no cluster of the volume is damage: the maps
    // would otherwise grow to an index far beyond the volume.
    const std::uint32_t labels = GetLabelsInFat(handle);
    if (labels == 0) return Traced(FAIL);
    // With 100 labels, clusters 2 to 99 pass and 100 is refused.
    if (cluster < 2 || cluster >= labels) return TracedError(FTE_FILESYSTEM_BAD, FAIL);
    *first = cluster;
    return TRUE;
}

int CreateFastSelectMap(RDWRHandle handle) {
    const std::uint32_t labels = GetLabelsInFat(handle);
    if (labels == 0) return Traced(-1);
    FastSelectMap = CreateVFSBitField(handle, labels);
    if (!FastSelectMap) return Traced(-1);
    // If the walk fails, the partly filled map stays assigned until it is destroyed or the volume
    // is released.
    if (!WalkDirectoryTree(handle, FirstClusterMarker, nullptr)) return Traced(-1);
    return 1;
}

int CreateNotFragmentedMap(RDWRHandle handle) {
    FTE_ASSERT(FastSelectMap != nullptr);
    const std::uint32_t labels = GetLabelsInFat(handle);
    if (labels == 0) return Traced(-1);
    NotFragmentedMap = CreateVFSBitField(handle, labels);
    if (!NotFragmentedMap) return Traced(-1);
    if (!WalkDirectoryTree(handle, ContinousFileMarker, nullptr)) return Traced(-1);
    // Every unmovable cluster is in place.
    MovableClusterScan fixed(handle);
    for (CLUSTER i = 0; i < labels; i++) {
        int movable = 0;
        if (!fixed.IsMovable(i, &movable)) return Traced(-1);
        if (movable) continue;
        // ContinousFileMarker skips files whose first cluster is unmovable, so their fixed
        // clusters get marked here.
        if (!ClearVFSBitfieldBit(FastSelectMap, i) || !SetVFSBitfieldBit(NotFragmentedMap, i))
            return Traced(-1);
    }
    return 1;
}

void DestroyFastSelectMap() {
    if (FastSelectMap) DestroyVFSBitfield(FastSelectMap);
    FastSelectMap = nullptr;
}

void DestroyNotFragmentedMap() {
    if (NotFragmentedMap) DestroyVFSBitfield(NotFragmentedMap);
    NotFragmentedMap = nullptr;
}

VirtualDirectoryEntry* GetFastSelectMap() {
    return FastSelectMap;
}
VirtualDirectoryEntry* GetNotFragmentedMap() {
    return NotFragmentedMap;
}

// Place 10 with length 3 marks clusters 10, 11 and 12; length 0 changes nothing.
int MarkFileAsContinous(CLUSTER place, CLUSTER length) {
    for (CLUSTER c = place; c < place + length; c++) {
        if (!SetVFSBitfieldBit(NotFragmentedMap, c)) return Traced(FALSE);
        if (!ClearVFSBitfieldBit(FastSelectMap, c)) return Traced(FALSE);
    }
    return TRUE;
}

int SwapClustersInFastSelectMap(CLUSTER cluster1, CLUSTER cluster2) {
    if (!FastSelectMap) return Traced(FALSE);
    if (!SwapVFSBitfieldBits(FastSelectMap, cluster1, cluster2)) return Traced(FALSE);
    // The not-fragmented map is optional, so a method that built only the fast-select map can swap
    // too.
    if (NotFragmentedMap && !SwapVFSBitfieldBits(NotFragmentedMap, cluster1, cluster2))
        return Traced(FALSE);
    return TRUE;
}

namespace {

// The handle comparison keeps maps that belong to another volume alive.
void ReleaseVolumeMaps(RDWRHandle handle) {
    if (NotFragmentedMap && NotFragmentedMap->handle == handle) DestroyNotFragmentedMap();
    if (FastSelectMap && FastSelectMap->handle == handle) DestroyFastSelectMap();
}

// The constant exists for its initializer, which registers the release function during static
// initialization.
[[maybe_unused]] const bool kMapsReleased =
    RegisterVolumeRelease(ReleaseStage::kTables, ReleaseVolumeMaps);

}  // namespace

}  // namespace tidyfat
