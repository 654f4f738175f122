// Fuzz target: arbitrary bytes opened as a volume and walked as a directory
// tree: every slot read, the chains of the entries followed, the root walked
// on its own, then the cluster maps the methods build (the fixed-cluster map,
// the fast-select and the not-fragmented maps) on the volume itself.

#include <cstddef>
#include <cstdint>

#include "engine/defrag/defrag_maps.h"
#include "engine/defrag/fixed_cluster_map.h"
#include "engine/directory/dir_entry.h"
#include "engine/directory/dir_traversal.h"
#include "engine/directory/tree_walk.h"
#include "engine/fat/chain_walk.h"
#include "engine/support/types.h"
#include "engine/volume/boot_sector.h"
#include "fuzz/support/fuzz_volume.h"

namespace {

using namespace tidyfat;
using fuzzing::Require;

struct WalkCount {
    CLUSTER labels = 0;
    unsigned long slots = 0;
    unsigned long entered = 0;
};

int SlotReader(RDWRHandle handle, DirectoryPosition* pos, void** structure) {
    auto* count = static_cast<WalkCount*>(*structure);
    count->slots++;
    Require(pos->offset >= 0 && pos->offset < static_cast<std::int16_t>(ENTRIES_PER_SECTOR),
            "a walk passed a slot index outside 0 to 15");
    DirectoryEntry entry{};
    if (!GetDirectory(handle, pos, &entry)) return FAIL;
    if (IsLFNEntry(entry) || IsDeletedLabel(entry) || IsLastLabel(entry)) return TRUE;
    const CLUSTER first = GetFirstCluster(&entry);
    // The walk enters exactly the subdirectories whose first cluster names a cluster.
    if (IsSubdirectoryEntry(entry) && first >= 2 && first < count->labels) count->entered++;
    if (first >= 2) {
        (void)CalculateFileSize(handle, first);
        (void)IsFileFragmented(handle, first);
    }
    return TRUE;
}

int RootSlotCounter(RDWRHandle, DirectoryPosition*, void** structure) {
    ++*static_cast<unsigned long*>(*structure);
    return TRUE;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (fuzzing::DeclaredSectors(data, size) > fuzzing::kMaxWalkedSectors) return 0;
    fuzzing::FuzzVolume volume(data, size);
    if (!volume.Opened()) return 0;
    RDWRHandle handle = volume.Handle();
    const CLUSTER labels = GetLabelsInFat(handle);
    if (labels == 0) return 0;

    WalkCount count;
    count.labels = labels;
    void* context = &count;
    if (WalkDirectoryTree(handle, SlotReader, &context) == TRUE)
        Require(count.entered <= labels - 2, "the walk entered more directories than clusters");

    for (const int exact : {0, 1}) {
        unsigned long slots = 0;
        void* counter = &slots;
        (void)TraverseSubdir(handle, 0, RootSlotCounter, &counter, exact);
    }
    DirectoryPosition position{};
    (void)GetRootDirVolumeLabel(handle, &position);
    for (std::uint32_t n = 0; n < 3; n++) (void)GetNthSubDirectoryPosition(handle, 0, n, &position);

    if (!CreateFixedClusterMap(handle)) return 0;
    unsigned long fixed = 0;
    for (CLUSTER cluster = 2; cluster < labels; cluster++) {
        int movable = 0;
        if (!IsClusterMovable(handle, cluster, &movable)) break;
        if (!movable) fixed++;
    }
    Require(fixed <= labels - 2, "more fixed clusters than clusters");
    if (CreateFastSelectMap(handle) != 1) return 0;
    (void)CreateNotFragmentedMap(handle);
    return 0;
}
