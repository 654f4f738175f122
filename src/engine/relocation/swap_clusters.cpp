#include "engine/relocation/swap_clusters.h"

#include "engine/directory/dir_traversal.h"
#include "engine/fat/fat_access.h"
#include "engine/fat/free_space.h"
#include "engine/relocation/dir_references.h"
#include "engine/relocation/fat_references.h"
#include "engine/relocation/relocate_cluster.h"
#include "engine/support/engine_assert.h"
#include "engine/support/error_trace.h"
#include "engine/vfs/keep_free.h"
#include "engine/vfs/vfs_bitfield.h"
#include "engine/volume/boot_sector.h"

namespace tidyfat {
namespace {

// Whether a label or a directory entry names `cluster`: a cluster nothing
// names (a lost one, the FAT32 root's first) cannot be exchanged. Builds the
// reference tables on first use.
bool HasReferrer(RDWRHandle handle, CLUSTER cluster) {
    if (!GetFatReferedMap() && !CreateFatReferedMap(handle)) return Traced(false);
    std::int16_t referred = 0;
    if (!GetVFSBitfieldBit(GetFatReferedMap(), cluster, &referred)) return Traced(false);
    CLUSTER previous = 0;
    if (referred && !FindClusterInFAT(handle, cluster, &previous)) return Traced(false);
    if (referred && previous != 0) return true;
    DirectoryPosition pos{};
    std::int16_t found = FALSE;
    if (!FindClusterInDirectories(handle, cluster, &pos, &found)) return Traced(false);
    return found == TRUE;
}

// The exchange through a free cluster: three single moves, each of which keeps
// the volume and the reference tables consistent.
int SwapThroughFreeCluster(RDWRHandle handle, CLUSTER clust1, CLUSTER clust2) {
    CLUSTER freeclust = 0;
    if (!FindLastFreeCluster(handle, &freeclust)) return Traced(FALSE);
    if (freeclust == 0) return TracedError(FTE_MEM_INSUFFICIENT, FALSE);
    // A cluster nothing names cannot be exchanged; nothing is written then.
    if (!HasReferrer(handle, clust1) || !HasReferrer(handle, clust2)) return Traced(FALSE);
    // The moves build the reference tables on first use, in virtual files in
    // free clusters. Built now, before the free cluster is cleared of virtual
    // files, none of them can end up in the cluster the moves fill.
    CLUSTER unused = 0;
    DirectoryPosition pos{};
    std::int16_t found = FALSE;
    if (!GetFatReferedMap() && !CreateFatReferedMap(handle)) return Traced(FALSE);
    if (!FindClusterInFAT(handle, clust1, &unused)) return Traced(FALSE);
    if (!FindClusterInDirectories(handle, clust1, &pos, &found)) return Traced(FALSE);
    if (!EnsureClusterFree(handle, freeclust)) return Traced(FALSE);
    if (!RelocateCluster(handle, clust1, freeclust)) return Traced(FALSE);
    if (!RelocateCluster(handle, clust2, clust1)) return Traced(FALSE);
    if (!RelocateCluster(handle, freeclust, clust2)) return Traced(FALSE);
    return TRUE;
}

}  // namespace

int SwapClusters(RDWRHandle handle, CLUSTER clust1, CLUSTER clust2) {
    FTE_ASSERT(clust1 != clust2);
    const std::uint32_t labels = GetLabelsInFat(handle);
    if (labels == 0) return Traced(FALSE);
    if (clust1 < 2 || clust1 >= labels || clust2 < 2 || clust2 >= labels) return Traced(FALSE);

    CLUSTER clustervalue1 = 0;
    CLUSTER clustervalue2 = 0;
    if (!ReadFatLabel(handle, clust1, &clustervalue1)) return Traced(FALSE);
    if (!ReadFatLabel(handle, clust2, &clustervalue2)) return Traced(FALSE);
    const bool free1 = GeneralizeLabel(handle, clustervalue1) == FREE_CLUSTER_LABEL;
    const bool free2 = GeneralizeLabel(handle, clustervalue2) == FREE_CLUSTER_LABEL;
    if (free1 && free2) return TRUE;
    if (free1) return RelocateCluster(handle, clust2, clust1) ? TRUE : Traced(FALSE);
    if (free2) return RelocateCluster(handle, clust1, clust2) ? TRUE : Traced(FALSE);

    // Both hold data. Exchanging it in place would leave, at some point of the
    // writes, one file naming the other's data (or data held only in memory).
    // Each single move copies the data first and switches the referrer only
    // once the copy is in place, so through a third cluster every file stays
    // whole at every point.
    return SwapThroughFreeCluster(handle, clust1, clust2) ? TRUE : Traced(FALSE);
}

}  // namespace tidyfat
