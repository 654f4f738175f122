#include "engine/defrag/unfragment.h"

#include "engine/defrag/cluster_scans.h"
#include "engine/defrag/defrag_loop.h"
#include "engine/defrag/defrag_maps.h"
#include "engine/defrag/fixed_cluster_map.h"
#include "engine/defrag/full_defrag.h"
#include "engine/defrag/host_interface.h"
#include "engine/defrag/leftover_pass.h"
#include "engine/fat/chain_walk.h"
#include "engine/fat/fat_access.h"
#include "engine/fat/free_space.h"
#include "engine/support/engine_assert.h"
#include "engine/support/error_trace.h"
#include "engine/vfs/vfs_bitfield.h"
#include "engine/volume/boot_sector.h"

namespace tidyfat {
namespace {

// The first cluster at or after `from` whose bit in `map` equals `wanted`; 0
// when there is none or on failure.
CLUSTER FindBit(RDWRHandle handle, VirtualDirectoryEntry* map, CLUSTER from, std::int16_t wanted) {
    CLUSTER found = 0;
    return FindMapBit(handle, map, from, wanted, &found) == TRUE ? found : 0;
}

// The first in-place cluster at or after `clustertoplace`.
CLUSTER GetNextContinousBlock(RDWRHandle handle, CLUSTER clustertoplace) {
    return FindBit(handle, GetNotFragmentedMap(), clustertoplace, 1);
}

// The first cluster at or after `start` that is not in place.
CLUSTER SkipNonMovables(RDWRHandle handle, CLUSTER start) {
    return FindBit(handle, GetNotFragmentedMap(), start, 0);
}

// Clusters of the gap from `clustertoplace` that are neither bad nor unmovable;
// FAIL on failure (a gap may hold none).
int CalculateWorkingSpace(RDWRHandle handle, CLUSTER clustertoplace, CLUSTER* space) {
    const std::uint32_t labels = GetLabelsInFat(handle);
    if (labels == 0) return Traced(FAIL);
    // The gap ends at the next in-place cluster, or at the end of the volume.
    CLUSTER gapend = labels;
    if (FindMapBit(handle, GetNotFragmentedMap(), clustertoplace, 1, &gapend) == FAIL)
        return Traced(FAIL);
    MovableClusterScan fixed(handle);
    CLUSTER count = 0;
    for (CLUSTER i = clustertoplace; i < gapend; i++) {
        CLUSTER label = 0;
        if (!GetNthCluster(handle, i, &label)) return Traced(FAIL);
        if (label == BAD_CLUSTER_LABEL) continue;
        int movable = 0;
        if (!fixed.IsMovable(i, &movable)) return Traced(FAIL);
        count += static_cast<CLUSTER>(movable);
    }
    *space = count;
    return TRUE;
}

// Draws the runs of in-place clusters, with one search of the map per run edge.
int MarkNotFragmentedFiles(RDWRHandle handle) {
    VirtualDirectoryEntry* map = GetNotFragmentedMap();
    FTE_ASSERT(map != nullptr);
    const std::uint32_t labels = GetLabelsInFat(handle);
    if (labels == 0) return Traced(FALSE);
    // From cluster 1 on: bits 0 and 1 are never set by a file, and a run
    // cannot start at 0.
    for (CLUSTER at = 1; at < labels;) {
        CLUSTER runStart = 0;
        const int start = FindMapBit(handle, map, at, 1, &runStart);
        if (start == FAIL) return Traced(FALSE);
        if (start == FALSE) break;
        CLUSTER runEnd = labels;
        if (FindMapBit(handle, map, runStart, 0, &runEnd) == FAIL) return Traced(FALSE);
        DrawMoreOnDriveMap(runStart, DRIVEMAP_OPTIMIZED, runEnd - runStart);
        at = runEnd;
    }
    return TRUE;
}

int SelectFile(RDWRHandle handle, CLUSTER startfrom, CLUSTER* clustertoplace) {
    return FindMapBit(handle, GetFastSelectMap(), startfrom, 1, clustertoplace);
}

// Steps the start position over the in-place block at `start`.
int StepOverBlock(RDWRHandle handle, CLUSTER start, CLUSTER* stop) {
    const CLUSTER next = SkipNonMovables(handle, start);
    if (next == 0) return Traced(FAIL);
    *stop = next;
    return TRUE;
}

int ConservativePlace(RDWRHandle handle, CLUSTER clustertoplace, CLUSTER clustertobereplaced,
                      CLUSTER* stop) {
    const CLUSTER next = SkipNonMovables(handle, clustertobereplaced);
    if (next == 0) return Traced(FAIL);
    if (next != clustertobereplaced) {
        *stop = next;
        return TRUE;
    }
    const std::uint32_t filelen = CalculateFileSize(handle, clustertoplace);
    if (filelen == 0xFFFFFFFF) return Traced(FAIL);
    CLUSTER workingspace = 0;
    if (CalculateWorkingSpace(handle, clustertobereplaced, &workingspace) == FAIL)
        return Traced(FAIL);
    if (workingspace == 0) {
        // A gap of bad clusters only holds nothing: step over it to the next
        // in-place block, or end the run when it reaches the end of the volume.
        const CLUSTER block = GetNextContinousBlock(handle, clustertobereplaced);
        if (block == 0) return FALSE;
        *stop = block;
        return TRUE;
    }
    if (filelen <= workingspace)
        return FullDefragPlace(handle, clustertoplace, clustertobereplaced, stop);

    CLUSTER freeSpace = 0;
    const int fitting = FindFirstFittingFreeSpace(handle, filelen, &freeSpace);
    FTE_ASSERT(fitting == FAIL || fitting == FALSE || fitting == TRUE);
    if (fitting == FAIL) return Traced(FAIL);
    if (fitting == TRUE) {
        const int placed = FullDefragPlace(handle, clustertoplace, freeSpace, stop);
        if (placed != TRUE) return placed;
        (void)MarkFileAsContinous(freeSpace, filelen);
        *stop = clustertobereplaced;
        return TRUE;
    }

    const CLUSTER block = GetNextContinousBlock(handle, clustertobereplaced);
    if (block == 0) {
        // The gap runs to the end of the volume, the file does not fit into it,
        // and no block lies above to move down: this file cannot be made
        // consecutive. It leaves the selection, and the others still get their turn.
        if (!ClearVFSBitfieldBit(GetFastSelectMap(), clustertoplace)) return Traced(FAIL);
        *stop = clustertobereplaced;
        return TRUE;
    }
    // The chain at the next in-place block moves down into the gap, freeing room
    // higher up, unless that block cannot move or no longer holds a chain
    // (in-place bits stay set where a block was moved away): then the gap is
    // left as it is and the start position steps over the block.
    CLUSTER label = 0;
    if (!GetNthCluster(handle, block, &label)) return Traced(FAIL);
    int movable = 0;
    if (!IsClusterMovable(handle, block, &movable)) return Traced(FAIL);
    if (label == FREE_CLUSTER_LABEL || label == BAD_CLUSTER_LABEL || !movable)
        return StepOverBlock(handle, block, stop);
    return FullDefragPlace(handle, block, clustertobereplaced, stop);
}

}  // namespace

int UnfragmentFiles(RDWRHandle handle) {
    if (CreateFastSelectMap(handle) != 1) {
        DestroyFastSelectMap();
        return Traced(FALSE);
    }
    if (CreateNotFragmentedMap(handle) != 1) {
        DestroyNotFragmentedMap();
        DestroyFastSelectMap();
        return Traced(FALSE);
    }
    int result = MarkNotFragmentedFiles(handle);
    if (result) result = DefragmentVolume(handle, SelectFile, ConservativePlace);
    // The loop hands over a file once; what it left fragmented may fit a free
    // run that its later moves made.
    if (result && !StopWasRequested()) result = MoveLeftoversIntoFreeRuns(handle);
    DestroyFastSelectMap();
    DestroyNotFragmentedMap();
    return result;
}

}  // namespace tidyfat
