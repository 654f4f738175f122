#include "engine/relocation/swap_clusters.h"

#include <memory>

#include "engine/directory/dir_traversal.h"
#include "engine/fat/fat_access.h"
#include "engine/fat/free_space.h"
#include "engine/relocation/dir_references.h"
#include "engine/relocation/fat_references.h"
#include "engine/relocation/relocate_cluster.h"
#include "engine/support/engine_alloc.h"
#include "engine/support/engine_assert.h"
#include "engine/support/error_trace.h"
#include "engine/vfs/copy_sectors.h"
#include "engine/vfs/keep_free.h"
#include "engine/vfs/vfs_bitfield.h"
#include "engine/volume/boot_sector.h"

namespace tidyfat {
namespace {

// A buffer of one cluster must fit a 16-bit size.
constexpr std::uint32_t kMaxBufferedSectorsPerCluster = 127;

struct PlainFreeDeleter {
    void operator()(void* p) const { PlainFree(p); }
};

// What names one of the two clusters, and what was adapted for it.
struct Referrer {
    bool IsInFAT = false;
    CLUSTER fatpos = 0;          // the cluster whose label names it
    DirectoryPosition dirpos{};  // otherwise: the entry naming it as first cluster
    CLUSTER dircluster = 0;      // a directory starting there: its first cluster
    bool DOTSProcessed = false;
};

int FindReferrer(RDWRHandle handle, CLUSTER cluster, Referrer* referrer) {
    std::int16_t referred = 0;
    if (!GetVFSBitfieldBit(GetFatReferedMap(), cluster, &referred)) return Traced(FALSE);
    if (referred && !FindClusterInFAT(handle, cluster, &referrer->fatpos)) return Traced(FALSE);
    if (referred && referrer->fatpos != 0) {
        referrer->IsInFAT = true;
        return TRUE;
    }
    std::int16_t found = FALSE;
    if (!FindClusterInDirectories(handle, cluster, &referrer->dirpos, &found)) return Traced(FALSE);
    if (!found) return Traced(FALSE);  // nothing names it: it cannot be exchanged
    DirectoryEntry entry;
    if (!GetDirectory(handle, &referrer->dirpos, &entry)) return Traced(FALSE);
    if (entry.attribute & FA_DIREC) referrer->dircluster = GetFirstCluster(&entry);
    return TRUE;
}

// Turns the dot entries of a directory starting at `referrer`'s cluster to
// name `target`.
int AdaptDots(RDWRHandle handle, Referrer* referrer, CLUSTER target) {
    if (referrer->dircluster == 0) return TRUE;
    if (!AdaptCurrentAndPreviousDirs(handle, referrer->dircluster, target)) {
        (void)AdaptCurrentAndPreviousDirs(handle, referrer->dircluster, referrer->dircluster);
        return Traced(FALSE);
    }
    referrer->DOTSProcessed = true;
    return TRUE;
}

void UndoDots(RDWRHandle handle, const Referrer& referrer) {
    if (referrer.DOTSProcessed)
        (void)AdaptCurrentAndPreviousDirs(handle, referrer.dircluster, referrer.dircluster);
}

// Drops the reference tables: the next lookup builds them afresh from the disk.
void DiscardReferenceTables() {
    DestroyDirReferedTable();
    DestroyFatReferedMap();
    DestroyFatReferedTable();
}

// The exchange through a free cluster: three single moves, each of which keeps
// the volume and the reference tables consistent.
int SwapThroughFreeCluster(RDWRHandle handle, CLUSTER clust1, CLUSTER clust2) {
    CLUSTER freeclust = 0;
    if (!FindLastFreeCluster(handle, &freeclust)) return Traced(FALSE);
    if (freeclust == 0) return TracedError(FTE_MEM_INSUFFICIENT, FALSE);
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
    const CLUSTER next1 = GeneralizeLabel(handle, clustervalue1);
    const CLUSTER next2 = GeneralizeLabel(handle, clustervalue2);
    const bool free1 = next1 == FREE_CLUSTER_LABEL;
    const bool free2 = next2 == FREE_CLUSTER_LABEL;
    if (free1 && free2) return TRUE;
    if (free1) return RelocateCluster(handle, clust2, clust1) ? TRUE : Traced(FALSE);
    if (free2) return RelocateCluster(handle, clust1, clust2) ? TRUE : Traced(FALSE);

    const std::uint32_t spc = GetSectorsPerCluster(handle);
    if (spc == 0) return Traced(FALSE);
    std::unique_ptr<char, PlainFreeDeleter> MemCluster;
    if (spc <= kMaxBufferedSectorsPerCluster)
        MemCluster.reset(static_cast<char*>(PlainAlloc(spc * BYTES_PER_SECTOR)));
    if (!MemCluster) return SwapThroughFreeCluster(handle, clust1, clust2) ? TRUE : Traced(FALSE);

    if (!GetFatReferedMap() && !CreateFatReferedMap(handle)) return Traced(FALSE);
    Referrer ref1;
    Referrer ref2;
    if (!FindReferrer(handle, clust1, &ref1)) return Traced(FALSE);
    if (!AdaptDots(handle, &ref1, clust2)) return Traced(FALSE);
    if (!FindReferrer(handle, clust2, &ref2) || !AdaptDots(handle, &ref2, clust1)) {
        UndoDots(handle, ref1);
        return Traced(FALSE);
    }
    const SECTOR sector1 = ConvertToDataSector(handle, clust1);
    const SECTOR sector2 = ConvertToDataSector(handle, clust2);
    if (sector1 == 0 || sector2 == 0) {
        UndoDots(handle, ref2);
        UndoDots(handle, ref1);
        return Traced(FALSE);
    }

    // The exchange: every write is tried even when one before it failed. The
    // FAT reference table records each label written; `inStep` says whether
    // the tables still describe the volume.
    bool error = false;
    bool inStep = true;
    auto label = [&](CLUSTER cluster, CLUSTER value) {
        if (!WriteFatReference(handle, cluster, GeneralizeLabel(handle, value))) inStep = false;
        if (!WriteFatLabel(handle, cluster, value)) error = true;
    };
    auto entry = [&](const DirectoryPosition& pos, CLUSTER first) {
        DirectoryEntry named;
        if (!GetDirectory(handle, &pos, &named)) {
            error = true;
            return;
        }
        SetFirstCluster(first, &named);
        if (!WriteDirectory(handle, &pos, &named)) error = true;
    };
    label(clust2, next1 == clust2 ? clust1 : clustervalue1);
    if (!ref1.IsInFAT) {
        entry(ref1.dirpos, clust2);
    } else if (ref1.fatpos != clust2) {
        label(ref1.fatpos, clust2);  // when clust2 names clust1, its label was set above
    }
    label(clust1, next2 == clust1 ? clust2 : clustervalue2);
    if (!ref2.IsInFAT) {
        entry(ref2.dirpos, clust1);
    } else if (ref2.fatpos != clust1) {
        label(ref2.fatpos, clust1);
    }
    // Entries and dot entries lying in the two clusters were written above, in
    // place: the data exchange carries them along.
    const auto count = static_cast<std::uint16_t>(spc);
    if (ReadSectors(handle, static_cast<int>(spc), sector1, MemCluster.get()) == -1) {
        error = true;
    } else {
        if (!CopySectors(handle, sector2, sector1, count)) error = true;
        if (WriteSectors(handle, static_cast<int>(spc), sector2, MemCluster.get(), WR_DATA) == -1)
            error = true;
    }

    // Which labels name the two clusters, which entries name them, and which
    // directory slots lie in them: all of it changed places with the data.
    if (inStep && GetFatReferedMap() && !SwapVFSBitfieldBits(GetFatReferedMap(), clust1, clust2))
        inStep = false;
    if (inStep && !IndicateDirClustersSwapped(handle, clust1, clust2)) inStep = false;
    if (error || !inStep) DiscardReferenceTables();
    if (error) return Traced(FALSE);
    return TRUE;
}

}  // namespace tidyfat
