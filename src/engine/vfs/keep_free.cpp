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

// TRUE when no cluster of FAT block `block` can be a replacement: every free
// one is held by a virtual file. Told from the block's count of free labels
// and the files' clusters in it, without a look at each label; FALSE too when
// that count cannot be had (the caller then looks at the labels).
bool HoldsNoReplacement(RDWRHandle handle, CLUSTER block) {
    CLUSTER first = 0;
    CLUSTER end = 0;
    std::uint32_t free = 0;
    if (!CountFreeInFatBlock(handle, block, &first, &end, &free)) return false;
    std::uint32_t held = 0;
    if (!CountUsedFreeClusters(handle, first, end, &held)) return false;
    return held == free;
}

// The highest free cluster below `below` that no virtual file of `handle` holds
// and that lies outside [low, high); 0 on failure or when there is none. The
// FAT is searched from the top down a block at a time; a block outside the
// range whose free clusters the virtual files hold, all of them, is passed
// without a look at its labels, and so are the ones of the range.
CLUSTER FindReplacement(RDWRHandle handle, std::uint64_t low, std::uint64_t high, CLUSTER below) {
    const std::uint32_t labels = GetLabelsInFat(handle);
    if (labels == 0) return 0;
    const int labelsize = GetFatLabelSize(handle);
    if (labelsize == 0) return 0;
    const CLUSTER perblock = LabelsPerFatBlock(labelsize);
    ReplacementSearch search{handle, low, high};
    for (CLUSTER top = below < labels ? below : labels; top > 2;) {
        const CLUSTER block = (top - 1) / perblock;
        const CLUSTER bottom = block * perblock < 2 ? 2 : block * perblock;
        const bool outside = high <= bottom || low >= top || low >= high;
        if (!outside || !HoldsNoReplacement(handle, block)) {
            // The block's clusters above the range, then those below it.
            CLUSTER candidate = 0;
            const std::uint64_t upper = high > bottom ? high : bottom;
            if (upper < top && !ScanFreeDownFor(handle, static_cast<CLUSTER>(upper), top,
                                                IsReplacement, &search, &candidate))
                return 0;
            if (candidate != 0) return candidate;
            const std::uint64_t lower = low < top ? low : top;
            if (lower > bottom && !ScanFreeDownFor(handle, bottom, static_cast<CLUSTER>(lower),
                                                   IsReplacement, &search, &candidate))
                return 0;
            if (candidate != 0) return candidate;
        }
        top = bottom;
    }
    return Traced(CLUSTER{0});  // no usable free cluster left
}

// Moves cluster `cluster` of `entry`, reached from `previous` (0: it is the
// first), to a replacement outside [low, high), below *below; a file held in
// memory only changes its chain, a spilled one copies the cluster and relinks.
// *below becomes the bound of the next search of the same clearing: nothing at
// or above it can be a replacement then. The move takes the replacement and
// frees a cluster of the range; only a bound it lowers may become free for
// use above the replacement.
int MoveVirtualCluster(VirtualDirectoryEntry* entry, CLUSTER cluster, CLUSTER previous,
                       std::uint64_t low, std::uint64_t high, CLUSTER* below) {
    RDWRHandle handle = entry->handle;
    const CLUSTER replacement = FindReplacement(handle, low, high, *below);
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
    const CLUSTER bound = entry->lowestClusterInvolved;
    *below = replacement;
    if (bound > replacement) {
        entry->lowestClusterInvolved = replacement;
        if (bound != NO_VIRTUAL_CLUSTER && (bound < low || bound >= high)) *below = bound + 1;
    }
    return TRUE;
}

}  // namespace

int EnsureClustersFree(RDWRHandle handle, CLUSTER cluster, std::uint32_t n) {
    const std::uint64_t low = cluster;
    const std::uint64_t high = low + n;
    // The caller moves data into the range next; tables that the move builds
    // on first use are placed elsewhere.
    ReserveClustersForMove(handle, cluster, n);
    // The clusters of the range that a virtual file holds, lowest first, each
    // named by the chains' ascending lists, so the clusters no file holds cost
    // nothing. A replacement lies outside the range, so no move adds one.
    CLUSTER below = NO_VIRTUAL_CLUSTER;  // where the search for a replacement starts
    for (std::uint64_t c = low; c < high;) {
        VirtualDirectoryEntry* holder = nullptr;
        CLUSTER next = 0;
        for (int i = 0; i < VIRTUAL_FILE_SLOTS; i++) {
            VirtualDirectoryEntry* entry = GetVirtualFileSlot(i);
            // Files of other volumes are never moved for this one.
            if (!entry->used || entry->handle != handle) continue;
            const CLUSTER from = static_cast<CLUSTER>(c);
            const CLUSTER held = entry->chain.NextFrom(
                entry->lowestClusterInvolved > from ? entry->lowestClusterInvolved : from);
            if (held == 0 || held >= high) continue;
            // The lowest slot holding it: a cluster belongs to one file at most.
            if (holder == nullptr || held < next) {
                holder = entry;
                next = held;
            }
        }
        if (holder == nullptr) break;
        CLUSTER previous = 0;
        const int found = FindVirtualCluster(holder, next, &previous);
        if (found == FAIL) return FALSE;
        if (found == TRUE && !MoveVirtualCluster(holder, next, previous, low, high, &below))
            return FALSE;
        c = std::uint64_t{next} + 1;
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
