#include "engine/defrag/crunch.h"

#include "engine/defrag/cluster_scans.h"
#include "engine/defrag/fixed_cluster_map.h"
#include "engine/defrag/host_interface.h"
#include "engine/fat/fat_access.h"
#include "engine/relocation/relocate_sequence.h"
#include "engine/support/error_trace.h"
#include "engine/vfs/keep_free.h"
#include "engine/volume/boot_sector.h"

namespace tidyfat {
namespace {

// The first cluster of the free run that ends the FAT; the number of labels
// when the last cluster is in use.
int GetFirstClusterOfLastFreeSpace(RDWRHandle handle, CLUSTER* firstOfLastFree) {
    const std::uint32_t labels = GetLabelsInFat(handle);
    if (labels == 0) return Traced(FALSE);
    *firstOfLastFree = labels;
    for (CLUSTER c = labels - 1; c >= 2; c--) {
        CLUSTER label = 0;
        if (!GetNthCluster(handle, c, &label)) return Traced(FALSE);
        if (label != FREE_CLUSTER_LABEL) break;
        *firstOfLastFree = c;
    }
    return TRUE;
}

// Moves `size` clusters of the chain at the seeker down to the placer.
int MoveDown(RDWRHandle handle, CLUSTER seeker, CLUSTER placer, CLUSTER size, bool overlapping) {
    DrawMoreOnDriveMap(placer, DRIVEMAP_WRITING, size);
    DrawMoreOnDriveMap(seeker, DRIVEMAP_READING, size);
    if (!EnsureClustersFree(handle, placer, size)) return Traced(FALSE);
    const int moved = overlapping ? RelocateOverlapping(handle, seeker, placer, size)
                                  : RelocateClusterSequence(handle, seeker, placer, size);
    if (!moved) return Traced(FALSE);
    DrawMoreOnDriveMap(seeker, DRIVEMAP_FREED, size);
    DrawMoreOnDriveMap(placer, DRIVEMAP_OPTIMIZED, size);
    return TRUE;
}

}  // namespace

int CrunchVolume(RDWRHandle handle) {
    CLUSTER seeker = 2;
    CLUSTER placer = 2;
    CLUSTER firstOfLastFree = 0;
    if (!GetFirstClusterOfLastFreeSpace(handle, &firstOfLastFree)) return Traced(FALSE);
    std::uint32_t maxFreeSpace = 0;
    if (GetMaxRelocatableSize(handle, &maxFreeSpace) != TRUE) return Traced(FALSE);
    const std::uint32_t labels = GetLabelsInFat(handle);
    if (labels == 0) return Traced(FALSE);

    while (seeker < firstOfLastFree) {
        if (QuerySaveState()) return TRUE;
        IndicatePercentageDone(seeker, firstOfLastFree);
        CLUSTER label = 0;
        int seekerMovable = 0;
        int placerMovable = 0;
        if (!GetNthCluster(handle, seeker, &label) ||
            !IsClusterMovable(handle, seeker, &seekerMovable) ||
            !IsClusterMovable(handle, placer, &placerMovable))
            return Traced(FALSE);
        if (label == FREE_CLUSTER_LABEL || label == BAD_CLUSTER_LABEL || !seekerMovable) {
            seeker++;
            continue;
        }
        CLUSTER placerLabel = 0;
        if (!GetNthCluster(handle, placer, &placerLabel)) return Traced(FALSE);
        if (placerLabel == FREE_CLUSTER_LABEL) {
            const CLUSTER freeSpace = CountFreeSpace(handle, placer, maxFreeSpace);
            if (freeSpace == SCAN_FAILED) return Traced(FALSE);
            CLUSTER consecutiveSize = 0;
            if (!GetConsecutiveLength(handle, seeker, &consecutiveSize)) return Traced(FALSE);
            CLUSTER relocatingSize = consecutiveSize;
            bool overlapping = true;
            if (placer + freeSpace != seeker) {
                // The free run at the placer ends before the seeker, at a bad or
                // unmovable cluster or at the budget. An overlapping slide would
                // free the clusters between the runs, bad and unmovable ones
                // among them; so as much of the seeker's run as the free run
                // holds moves into it as a separate range, which frees only the
                // clusters it moved from.
                relocatingSize = freeSpace < consecutiveSize ? freeSpace : consecutiveSize;
                overlapping = false;
            }
            if (!MoveDown(handle, seeker, placer, relocatingSize, overlapping))
                return Traced(FALSE);
            seeker += relocatingSize;
            placer += relocatingSize;
        } else if (placerLabel == BAD_CLUSTER_LABEL || !placerMovable) {
            placer++;
        } else {
            DrawOnDriveMap(placer, DRIVEMAP_OPTIMIZED);
            placer++;
            seeker++;
        }
    }
    IndicatePercentageDone(labels, labels);
    return TRUE;
}

}  // namespace tidyfat
