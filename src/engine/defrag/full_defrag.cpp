#include "engine/defrag/full_defrag.h"

#include "engine/defrag/cluster_scans.h"
#include "engine/defrag/defrag_loop.h"
#include "engine/defrag/defrag_maps.h"
#include "engine/defrag/fixed_cluster_map.h"
#include "engine/defrag/host_interface.h"
#include "engine/fat/chain_walk.h"
#include "engine/fat/fat_access.h"
#include "engine/fat/fat_scan.h"
#include "engine/fat/free_space.h"
#include "engine/relocation/relocate_sequence.h"
#include "engine/support/error_trace.h"
#include "engine/vfs/keep_free.h"
#include "engine/vfs/vfs_bitfield.h"
#include "engine/volume/boot_sector.h"

namespace tidyfat {
namespace {

constexpr CLUSTER kSizeFailed = 0xFFFFFFFF;  // CalculateFileSize could not walk the chain

// The lowest cluster at or after `startfrom` set in the fast-select map.
int SelectFile(RDWRHandle handle, CLUSTER startfrom, CLUSTER* clustertoplace) {
    return FindMapBit(handle, GetFastSelectMap(), startfrom, 1, clustertoplace);
}

// Walks the run from *cluster while each label names the physically next cluster.
int SkipConsecutiveClusters(RDWRHandle handle, CLUSTER* cluster, CLUSTER* spaceSkipped) {
    const std::uint32_t labels = GetLabelsInFat(handle);
    CLUSTER skipped = 0;
    for (;;) {
        CLUSTER label = 0;
        if (!GetNthCluster(handle, *cluster, &label)) return Traced(FALSE);
        ++*cluster;
        ++skipped;
        if (label != *cluster || *cluster >= labels) break;
    }
    *spaceSkipped = skipped;
    return TRUE;
}

// TRUE when the first non-free cluster at or after `start` is `totest`.
int NextNonFreeEquals(RDWRHandle handle, CLUSTER start, CLUSTER totest) {
    const std::uint32_t labels = GetLabelsInFat(handle);
    if (labels == 0) return Traced(FAIL);
    CLUSTER used = labels;
    if (!ScanFreeState(handle, start, labels, false, &used)) return Traced(FAIL);
    if (used >= labels) return FALSE;
    return used == totest ? TRUE : FALSE;
}

// The chain's cluster that follows a run placed up to `last`: the label of
// `last`. (Counting from the run's start instead would need a walk of the run.)
int ClusterAfterRun(RDWRHandle handle, CLUSTER last, CLUSTER* next) {
    if (!GetNthCluster(handle, last, next)) return Traced(FALSE);
    if (*next == FREE_CLUSTER_LABEL || *next == BAD_CLUSTER_LABEL || *next == END_OF_CHAIN_LABEL)
        return TracedError(FTE_FILESYSTEM_BAD, FALSE);
    return TRUE;
}

void DrawMove(CLUSTER from, CLUSTER to, CLUSTER n) {
    DrawMoreOnDriveMap(from, DRIVEMAP_READING, n);
    DrawMoreOnDriveMap(to, DRIVEMAP_WRITING, n);
}

// Moves the chain that blocks `clustertobereplaced` out of the way.
int PushAside(RDWRHandle handle, VirtualDirectoryEntry* map, CLUSTER clustertobereplaced,
              CLUSTER maxFreeSpace) {
    CLUSTER blocking = CalculateFileSize(handle, clustertobereplaced);
    if (blocking == kSizeFailed) return Traced(FAIL);
    if (blocking > maxFreeSpace) blocking = maxFreeSpace;
    CLUSTER spaceFree = 0;
    const int fitting = FindFirstFittingFreeSpace(handle, blocking, &spaceFree);
    if (fitting == FAIL) return Traced(FAIL);
    if (fitting == FALSE) {
        std::uint32_t freeLength = 0;
        if (!FindFirstFreeSpace(handle, &spaceFree, &freeLength)) return Traced(FAIL);
        // With no free cluster at all nothing can be pushed aside.
        if (spaceFree == 0 || freeLength == 0) return TracedError(FTE_FILESYSTEM_BAD, FAIL);
        blocking = freeLength < maxFreeSpace ? freeLength : maxFreeSpace;
    }
    DrawMove(clustertobereplaced, spaceFree, blocking);
    if (!EnsureClustersFree(handle, spaceFree, blocking)) return Traced(FAIL);
    if (!RelocateClusterSequence(handle, clustertobereplaced, spaceFree, blocking))
        return Traced(FAIL);
    if (map) {
        std::int16_t selectable = 0;
        if (!GetVFSBitfieldBit(map, clustertobereplaced, &selectable)) return Traced(FAIL);
        // A moved first cluster stays selectable at its new place.
        if (selectable && !SetVFSBitfieldBit(map, spaceFree) && fitting == FALSE)
            return Traced(FAIL);
    }
    DrawMoreOnDriveMap(clustertobereplaced, DRIVEMAP_FREED, blocking);
    DrawMoreOnDriveMap(spaceFree, DRIVEMAP_USED, blocking);
    return TRUE;
}

}  // namespace

int FullyDefragmentVolume(RDWRHandle handle) {
    if (CreateFastSelectMap(handle) == -1) {
        DestroyFastSelectMap();
        return Traced(FALSE);
    }
    const int result = DefragmentVolume(handle, SelectFile, FullDefragPlace);
    DestroyFastSelectMap();
    return result;
}

int FullDefragPlace(RDWRHandle handle, CLUSTER clustertoplace, CLUSTER clustertobereplaced,
                    CLUSTER* stop) {
    VirtualDirectoryEntry* map = GetFastSelectMap();
    const std::uint32_t labels = GetLabelsInFat(handle);
    if (labels == 0) return Traced(FAIL);
    const CLUSTER filesize = CalculateFileSize(handle, clustertoplace);
    if (filesize == kSizeFailed) return Traced(FAIL);
    *stop = clustertobereplaced + filesize;
    std::uint32_t maxFreeSpace = 0;
    // No room at all ends the run without moving anything; a failed count of
    // the room is an error like any other.
    const int room = GetMaxRelocatableSize(handle, &maxFreeSpace);
    if (room == FAIL) return Traced(FAIL);
    if (room == FALSE || maxFreeSpace == 0) return FALSE;

    CLUSTER relocatedSize = 0;
    while (relocatedSize != filesize) {
        if (clustertoplace == clustertobereplaced) {  // case 1: already in place
            const CLUSTER runStart = clustertobereplaced;
            CLUSTER spaceSkipped = 0;
            if (!SkipConsecutiveClusters(handle, &clustertobereplaced, &spaceSkipped))
                return Traced(FAIL);
            DrawMoreOnDriveMap(runStart, DRIVEMAP_OPTIMIZED, spaceSkipped);
            relocatedSize += spaceSkipped;
            if (relocatedSize < filesize &&
                !ClusterAfterRun(handle, clustertobereplaced - 1, &clustertoplace))
                return Traced(FAIL);
            continue;
        }
        if (clustertobereplaced >= labels) return TracedError(FTE_FILESYSTEM_BAD, FAIL);

        CLUSTER freespace = CountFreeSpace(handle, clustertobereplaced, filesize - relocatedSize);
        if (freespace == SCAN_FAILED) return Traced(FAIL);
        if (freespace > maxFreeSpace) freespace = maxFreeSpace;

        if (freespace > 0) {
            const int follows = NextNonFreeEquals(handle, clustertobereplaced, clustertoplace);
            if (follows == FAIL) return Traced(FAIL);
            CLUSTER length = freespace;
            if (follows == TRUE) {  // case 2: slide the run down into the free space
                if (!GetConsecutiveLength(handle, clustertoplace, &length)) return Traced(FAIL);
                if (length > maxFreeSpace) length = maxFreeSpace;
                DrawMove(clustertoplace, clustertobereplaced, length);
                if (!EnsureClustersFree(handle, clustertobereplaced, length)) return Traced(FAIL);
                if (!RelocateOverlapping(handle, clustertoplace, clustertobereplaced, length))
                    return Traced(FAIL);
            } else {  // case 3: fill the free space from the chain
                DrawMove(clustertoplace, clustertobereplaced, length);
                if (!EnsureClustersFree(handle, clustertobereplaced, length)) return Traced(FAIL);
                if (!RelocateClusterSequence(handle, clustertoplace, clustertobereplaced, length))
                    return Traced(FAIL);
            }
            if (map) (void)ClearVFSBitfieldBit(map, clustertoplace);
            DrawMoreOnDriveMap(clustertoplace, DRIVEMAP_FREED, length);
            DrawMoreOnDriveMap(clustertobereplaced, DRIVEMAP_OPTIMIZED, length);
            relocatedSize += length;
            clustertobereplaced += length;
            if (relocatedSize < filesize &&
                !ClusterAfterRun(handle, clustertobereplaced - 1, &clustertoplace))
                return Traced(FAIL);
            continue;
        }

        // Case 4: step over bad and unmovable clusters at the destination.
        bool stepped = false;
        while (clustertobereplaced < labels) {
            CLUSTER label = 0;
            if (!GetNthCluster(handle, clustertobereplaced, &label)) return Traced(FAIL);
            int movable = 1;
            if (label != BAD_CLUSTER_LABEL &&
                !IsClusterMovable(handle, clustertobereplaced, &movable))
                return Traced(FAIL);
            if (label != BAD_CLUSTER_LABEL && movable) break;
            ++*stop;
            ++clustertobereplaced;
            stepped = true;
        }
        if (stepped) continue;

        // Case 5: another movable chain takes the destination: push it aside.
        if (PushAside(handle, map, clustertobereplaced, maxFreeSpace) == FAIL) return Traced(FAIL);
    }
    return TRUE;
}

}  // namespace tidyfat
