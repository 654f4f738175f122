#include "engine/defrag/leftover_pass.h"

#include <algorithm>
#include <vector>

#include "engine/defrag/defrag_maps.h"
#include "engine/defrag/fixed_cluster_map.h"
#include "engine/defrag/full_defrag.h"
#include "engine/defrag/host_interface.h"
#include "engine/directory/dir_entry.h"
#include "engine/directory/dir_traversal.h"
#include "engine/directory/tree_walk.h"
#include "engine/fat/chain_walk.h"
#include "engine/fat/free_space.h"
#include "engine/support/error_trace.h"
#include "engine/vfs/keep_free.h"
#include "engine/volume/boot_sector.h"

namespace tidyfat {
namespace {

constexpr CLUSTER kSizeFailed = 0xFFFFFFFF;  // CalculateFileSize could not walk the chain

// Collects the first cluster of every entry the method places: a movable entry
// holding a cluster of the volume.
int CollectFirstCluster(RDWRHandle handle, DirectoryPosition* pos, void** structure) {
    CLUSTER first = 0;
    if (ConsideredFirstCluster(handle, pos, &first, BadFirstCluster::kPassOver) == FAIL)
        return FAIL;
    if (first == 0) return TRUE;
    static_cast<std::vector<CLUSTER>*>(*structure)->push_back(first);
    return TRUE;
}

// The first clusters of the movable chains that are fragmented now, each once
// ("." and ".." name chains that have entries of their own).
int FindFragmentedChains(RDWRHandle handle, std::vector<CLUSTER>* chains) {
    std::vector<CLUSTER> firsts;
    void* structure = &firsts;
    if (!WalkDirectoryTree(handle, CollectFirstCluster, &structure)) return Traced(FALSE);
    std::sort(firsts.begin(), firsts.end());
    firsts.erase(std::unique(firsts.begin(), firsts.end()), firsts.end());
    for (const CLUSTER first : firsts) {
        int movable = 0;
        if (!IsClusterMovable(handle, first, &movable)) return Traced(FALSE);
        if (!movable) continue;
        const int fragmented = IsFileFragmented(handle, first);
        if (fragmented == FAIL) return Traced(FALSE);
        if (fragmented == TRUE) chains->push_back(first);
    }
    return TRUE;
}

// Moves the chain at `first` into the first free run that holds it. TRUE moved,
// FALSE no run holds it (or no room is left to move anything), FAIL on error.
int MoveIntoFreeRun(RDWRHandle handle, CLUSTER first) {
    const CLUSTER filelen = CalculateFileSize(handle, first);
    if (filelen == kSizeFailed) return Traced(FAIL);
    // The working tables in the run must find room outside it; the room that
    // is not theirs bounds what can be moved at all.
    std::uint32_t room = 0;
    const int counted = GetMaxRelocatableSize(handle, &room);
    if (counted == FAIL) return Traced(FAIL);
    if (counted == FALSE || filelen > room) return FALSE;
    CLUSTER freeSpace = 0;
    const int fitting = FindFirstFittingFreeSpace(handle, filelen, &freeSpace);
    if (fitting != TRUE) return fitting == FAIL ? Traced(FAIL) : FALSE;
    CLUSTER stop = 0;
    const int placed = FullDefragPlace(handle, first, freeSpace, &stop);
    return placed == FAIL ? Traced(FAIL) : placed;
}

}  // namespace

int MoveLeftoversIntoFreeRuns(RDWRHandle handle) {
    std::vector<CLUSTER> chains;
    if (!FindFragmentedChains(handle, &chains)) return FALSE;
    // A chain moved frees its old clusters, which may make a run that holds
    // another chain; every chain moves at most once, so the sweeps end.
    for (bool moved = true; moved && !chains.empty();) {
        moved = false;
        std::vector<CLUSTER> left;
        for (const CLUSTER first : chains) {
            if (QuerySaveState()) return TRUE;
            const int result = MoveIntoFreeRun(handle, first);
            if (result == FAIL) return FALSE;
            if (result == TRUE)
                moved = true;
            else
                left.push_back(first);
        }
        chains.swap(left);
    }
    return TRUE;
}

}  // namespace tidyfat
