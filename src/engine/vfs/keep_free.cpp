#include "engine/vfs/keep_free.h"

#include "engine/fat/fat_access.h"
#include "engine/fat/fat_scan.h"
#include "engine/fat/free_space.h"
#include "engine/support/error_trace.h"
#include "engine/vfs/copy_sectors.h"
#include "engine/vfs/vfs_cluster.h"
#include "engine/vfs/vfs_invariant.h"
#include "engine/vfs/virtual_file.h"
#include "engine/volume/boot_sector.h"
#include "engine/volume/write_guard.h"

namespace tidyfat {
namespace {

struct ReplacementSearch {
    RDWRHandle handle;
    std::uint64_t low;
    std::uint64_t high;
};

// TRUE when free cluster `candidate` lies outside the range and no virtual
// file holds it.
int IsReplacement(void* context, CLUSTER candidate) {
    const auto* search = static_cast<const ReplacementSearch*>(context);
    if (candidate >= search->low && candidate < search->high) return FALSE;
    const int used = IsClusterUsed(search->handle, candidate);
    if (used == FAIL) return FAIL;
    return used == FALSE ? TRUE : FALSE;
}

// The highest free cluster that no virtual file of `handle` holds and that lies
// outside [low, high); 0 on failure or when there is none. One scan down the
// FAT passes the free clusters the virtual files already hold.
CLUSTER FindReplacement(RDWRHandle handle, std::uint64_t low, std::uint64_t high) {
    const std::uint32_t labels = GetLabelsInFat(handle);
    if (labels == 0) return 0;
    ReplacementSearch search{handle, low, high};
    CLUSTER candidate = 0;
    if (!ScanFreeDownFor(handle, 2, labels, IsReplacement, &search, &candidate)) return 0;
    if (candidate == 0) return Traced(CLUSTER{0});  // no usable free cluster left
    return candidate;
}

// Moves cluster `cluster` of `entry`, reached from `previous` (0: it is the
// first), to a replacement outside [low, high). A file held in memory only
// changes its chain; a spilled one copies the cluster and relinks.
int MoveVirtualCluster(VirtualDirectoryEntry* entry, CLUSTER cluster, CLUSTER previous,
                       std::uint64_t low, std::uint64_t high) {
    RDWRHandle handle = entry->handle;
    const CLUSTER replacement = FindReplacement(handle, low, high);
    if (replacement == 0) return FALSE;
    std::uint32_t position = 0;
    if (!entry->chain.Find(cluster, &position)) return TracedError(FTE_FILESYSTEM_BAD, FALSE);
    if (!entry->inMemory) {
        const std::uint32_t spc = GetSectorsPerCluster(handle);
        if (spc == 0) return FALSE;
        const SECTOR from = ConvertToDataSector(handle, cluster);
        const SECTOR to = ConvertToDataSector(handle, replacement);
        if (from == 0 || to == 0) return FALSE;
        // Copy first (the copy carries the cluster's own link along), then
        // relink: a failure in either step leaves the chain leading through
        // intact data. Bytes of the cluster still in the cache go back to the
        // replacement later, by the chain.
        const WriteGuardSuspension own;
        if (!CopySectors(handle, from, to, static_cast<std::uint16_t>(spc))) return FALSE;
    }
    NoteVirtualClusterTaken(entry, replacement);
    if (previous == 0) {
        entry->start = replacement;
    } else if (!entry->inMemory && !SetNextCluster(handle, previous, replacement)) {
        return FALSE;
    }
    entry->chain.Replace(position, replacement);
    NoteVirtualClusterLeft(entry, cluster);
    entry->isFragmented = TRUE;
    if (entry->lowestClusterInvolved > replacement) entry->lowestClusterInvolved = replacement;
    return TRUE;
}

}  // namespace

int EnsureClustersFree(RDWRHandle handle, CLUSTER cluster, std::uint32_t n) {
    const std::uint64_t low = cluster;
    const std::uint64_t high = low + n;
    // The caller moves data into the range next; tables that the move builds
    // on first use are placed elsewhere.
    ReserveClustersForMove(handle, cluster, n);
    for (std::uint64_t c = low; c < high; c++) {
        const auto current = static_cast<CLUSTER>(c);
        for (int i = 0; i < VIRTUAL_FILE_SLOTS; i++) {
            VirtualDirectoryEntry* entry = GetVirtualFileSlot(i);
            // Files of other volumes are never moved for this one.
            if (!entry->used || entry->handle != handle) continue;
            if (entry->lowestClusterInvolved > current) continue;
            CLUSTER previous = 0;
            const int found = FindVirtualCluster(entry, current, &previous);
            if (found == FAIL) return FALSE;
            if (found == FALSE) continue;
            if (!MoveVirtualCluster(entry, current, previous, low, high)) return FALSE;
            break;  // a cluster belongs to one file at most
        }
    }
    return TRUE;
}

int EnsureClusterFree(RDWRHandle handle, CLUSTER cluster) {
    return EnsureClustersFree(handle, cluster, 1);
}

int GetVirtualFileSpaceUsed(RDWRHandle handle, std::uint32_t* spaceUsed) {
    const std::uint32_t bytes = GetVirtualClusterBytes(handle);
    if (bytes == 0) return FALSE;
    std::uint32_t clusters = 0;
    for (int i = 0; i < VIRTUAL_FILE_SLOTS; i++) {
        const VirtualDirectoryEntry* entry = GetVirtualFileSlot(i);
        if (!entry->used || entry->handle != handle) continue;
        clusters += entry->length / bytes + (entry->length % bytes != 0 ? 1 : 0);
    }
    *spaceUsed = clusters;
    return TRUE;
}

int GetMaxRelocatableSize(RDWRHandle handle, std::uint32_t* size) {
    if (handle->hasMaxRelocSize) {
        *size = handle->MaxRelocSize;
        return TRUE;
    }
    // A count that cannot be made is an error, not a volume without room.
    std::uint32_t free = 0;
    if (!GetFreeDiskSpace(handle, &free)) return Traced(FAIL);
    std::uint32_t used = 0;
    if (!GetVirtualFileSpaceUsed(handle, &used)) return Traced(FAIL);
    // No room at all. More taken than free cannot happen on a sound volume;
    // answering the wrapped difference would be far worse than refusing.
    if (used >= free) return FALSE;
    handle->MaxRelocSize = free - used;
    handle->hasMaxRelocSize = TRUE;
    *size = handle->MaxRelocSize;
    return TRUE;
}

}  // namespace tidyfat
