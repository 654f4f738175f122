#include "engine/defrag/defrag_loop.h"

#include "engine/defrag/fixed_cluster_map.h"
#include "engine/defrag/host_interface.h"
#include "engine/fat/fat_access.h"
#include "engine/support/error_trace.h"
#include "engine/volume/boot_sector.h"

namespace tidyfat {
namespace {

// The cluster just past where all movable data would end if it were packed from
// cluster 2 up, the clusters that cannot move staying where they are.
CLUSTER CalculateProgressEnd(RDWRHandle handle) {
    const std::uint32_t labels = GetLabelsInFat(handle);
    if (labels == 0) return Traced(CLUSTER{0});
    CLUSTER count = 2;
    MovableClusterScan used(handle);
    for (CLUSTER c = 2; c < labels; c++) {
        CLUSTER label = 0;
        if (!GetNthCluster(handle, c, &label)) return Traced(CLUSTER{0});
        if (label == FREE_CLUSTER_LABEL || label == BAD_CLUSTER_LABEL) continue;
        int movable = 0;
        if (!used.IsMovable(c, &movable)) return Traced(CLUSTER{0});
        count += static_cast<CLUSTER>(movable);
    }
    MovableClusterScan packed(handle);
    for (CLUSTER c = 2; c < count && c < labels; c++) {
        CLUSTER label = 0;
        if (!GetNthCluster(handle, c, &label)) return Traced(CLUSTER{0});
        if (label == BAD_CLUSTER_LABEL) {
            count++;
            continue;
        }
        int movable = 0;
        if (!packed.IsMovable(c, &movable)) return Traced(CLUSTER{0});
        if (!movable) count++;
    }
    return count;
}

}  // namespace

int DefragmentVolume(RDWRHandle handle, Selector selector, Placer placer) {
    CLUSTER start = 2;
    const CLUSTER end = CalculateProgressEnd(handle);
    if (end == 0) return Traced(FALSE);
    // A step that leaves the start position where it was has taken a file out of
    // the selection for good; more such steps than clusters mean the placer and
    // selector disagree about the volume, and the run ends instead of looping.
    const std::uint32_t labels = GetLabelsInFat(handle);
    std::uint32_t standstill = 0;
    for (;;) {
        if (QuerySaveState()) return TRUE;
        CLUSTER clustertoplace = 0;
        const int selected = selector(handle, start, &clustertoplace);
        if (selected == FAIL) return Traced(FALSE);
        if (selected == FALSE) {
            IndicatePercentageDone(start, start);
            return TRUE;
        }
        IndicatePercentageDone(start, end);
        CLUSTER next = 0;
        const int placed = placer(handle, clustertoplace, start, &next);
        if (placed == FAIL) return Traced(FALSE);
        if (placed == FALSE) return TRUE;
        standstill = next > start ? 0 : standstill + 1;
        if (standstill > labels) return TracedError(FTE_FILESYSTEM_BAD, FALSE);
        start = next;
    }
}

}  // namespace tidyfat
