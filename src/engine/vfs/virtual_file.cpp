#include "engine/vfs/virtual_file.h"

#include "engine/fat/fat_access.h"
#include "engine/support/engine_alloc.h"
#include "engine/support/engine_assert.h"
#include "engine/support/error_trace.h"
#include "engine/vfs/vfs_cache.h"
#include "engine/vfs/vfs_cluster.h"
#include "engine/vfs/vfs_held.h"
#include "engine/vfs/vfs_invariant.h"
#include "engine/volume/boot_sector.h"
#include "engine/volume/volume_release.h"
#include "engine/volume/write_guard.h"

namespace tidyfat {
namespace {

VirtualDirectoryEntry VirtualDirectory[VIRTUAL_FILE_SLOTS];

constexpr CLUSTER kLabelMask = 0x0FFFFFFF;

// The clusters cleared for the move in progress (ReserveClustersForMove).
struct MoveReservation {
    RDWRHandle handle = nullptr;
    std::uint64_t low = 0;   // first reserved cluster
    std::uint64_t high = 0;  // one past the last
};
MoveReservation reservedForMove;

// 1 when cluster n is free in the FAT and not reserved for a move, 0 when not,
// -1 when its label cannot be read.
int IsFreeForFile(RDWRHandle handle, CLUSTER n) {
    if (IsClusterReservedForMove(handle, n)) return 0;
    CLUSTER label = 0;
    if (!GetNthCluster(handle, n, &label)) return -1;
    return (label & kLabelMask) == FREE_CLUSTER_LABEL ? 1 : 0;
}

// One past the highest cluster a new file of `handle` may take: the lowest
// cluster bound of the volume's virtual files, or the end of the volume.
CLUSTER PlacementCeiling(RDWRHandle handle) {
    CLUSTER ceiling = NO_VIRTUAL_CLUSTER;
    for (const VirtualDirectoryEntry& slot : VirtualDirectory) {
        if (slot.used && slot.handle == handle && slot.lowestClusterInvolved < ceiling)
            ceiling = slot.lowestClusterInvolved;
    }
    if (ceiling != NO_VIRTUAL_CLUSTER) return ceiling;
    return GetLabelsInFat(handle);
}

}  // namespace

bool IsClusterReservedForMove(RDWRHandle handle, CLUSTER cluster) {
    return reservedForMove.handle == handle && cluster >= reservedForMove.low &&
           cluster < reservedForMove.high;
}

VirtualDirectoryEntry* CreateVirtualFile(RDWRHandle handle) {
    for (VirtualDirectoryEntry& slot : VirtualDirectory) {
        if (slot.used) continue;
        slot.cache = CreateVirtualFileCache();
        slot.hasCache = slot.cache != nullptr ? TRUE : FALSE;
        slot.used = TRUE;
        slot.start = 0;
        slot.isFragmented = FALSE;
        slot.length = 0;
        slot.handle = handle;
        slot.lowestClusterInvolved = NO_VIRTUAL_CLUSTER;
        slot.inMemory = TRUE;
        slot.held = nullptr;
        slot.heldBytes = 0;
        slot.chain.Clear();
        return &slot;
    }
    return Traced<VirtualDirectoryEntry*>(nullptr);  // all slots in use
}

int PrepareVirtualFile(VirtualDirectoryEntry* entry, std::uint32_t length) {
    FTE_ASSERT(entry != nullptr && entry->used);
    RDWRHandle handle = entry->handle;
    const std::uint32_t bytes = GetVirtualClusterBytes(handle);
    if (bytes == 0) return FALSE;
    // A file without bytes has no cluster to be placed by.
    if (length == 0) return Traced(FALSE);
    const std::uint32_t wanted = length / bytes + (length % bytes != 0 ? 1 : 0);

    const CLUSTER ceiling = PlacementCeiling(handle);
    if (ceiling == 0) return FALSE;

    // The `wanted` highest free clusters below the ceiling; the scan is complete
    // before anything is claimed, so too little room claims nothing.
    CLUSTER first = 0;
    std::uint32_t count = 0;
    for (CLUSTER i = ceiling; i-- > 2;) {
        const int free = IsFreeForFile(handle, i);
        if (free < 0) return FALSE;
        if (free && ++count == wanted) {
            first = i;
            break;
        }
    }
    if (first == 0) return Traced(FALSE);

    // Held in memory when the budget has room for the clusters' bytes; else
    // the clusters are zeroed and linked, so the file reads as zeros from them.
    const bool held = HoldVirtualFileBytes(entry, std::uint64_t{wanted} * bytes);
    VirtualChain& chain = entry->chain;
    chain.Clear();
    // Claimed upwards; allocated clusters in between are left out. Until the
    // whole chain stands the file holds none of it.
    bool skipped = false;
    CLUSTER previous = 0;
    int result = TRUE;
    for (CLUSTER i = first; i < ceiling && result == TRUE; i++) {
        const int free = IsFreeForFile(handle, i);
        if (free < 0) result = FALSE;
        if (free <= 0) {
            skipped = true;
            continue;
        }
        if (!held && !ZeroCluster(handle, i)) {
            result = FALSE;
            break;
        }
        NoteVirtualClusterTaken(entry, i);
        if (!held && previous != 0 && !SetNextCluster(handle, previous, i)) result = FALSE;
        if (result == TRUE && !chain.Append(i)) result = TracedError(FTE_MEM_INSUFFICIENT, FALSE);
        previous = i;
    }
    if (result == TRUE && !held && previous != 0 && !SetNextCluster(handle, previous, 0))
        result = FALSE;
    if (result != TRUE) {
        chain.Clear();
        ReleaseVirtualFileBytes(entry);
        return FALSE;
    }

    if (!held) entry->inMemory = FALSE;
    entry->start = first;
    entry->lowestClusterInvolved = first;
    entry->length = length;
    entry->isFragmented = skipped ? TRUE : FALSE;
    return TRUE;
}

void ReserveClustersForMove(RDWRHandle handle, CLUSTER first, std::uint32_t n) {
    reservedForMove = {handle, first, std::uint64_t{first} + n};
}

void ReleaseClustersForMove() {
    reservedForMove = MoveReservation{};
}

void DeleteVirtualFile(VirtualDirectoryEntry* entry) {
    FTE_ASSERT(entry != nullptr);
    if (!entry->used) return;
    NoteVirtualFileGone(entry);
    DestroyVirtualFileCache(entry->cache);
    entry->cache = nullptr;
    entry->hasCache = FALSE;
    ReleaseVirtualFileBytes(entry);
    entry->chain.Clear();
    entry->used = FALSE;
}

int FindVirtualCluster(VirtualDirectoryEntry* entry, CLUSTER cluster, CLUSTER* previous) {
    std::uint32_t position = 0;
    if (!entry->chain.Find(cluster, &position)) return FALSE;
    *previous = position == 0 ? 0 : entry->chain.At(position - 1);
    return TRUE;
}

int IsClusterUsed(RDWRHandle handle, CLUSTER cluster) {
    FTE_ASSERT(cluster != 0);
    for (VirtualDirectoryEntry& slot : VirtualDirectory) {
        if (!slot.used || slot.handle != handle) continue;
        // The bound counts as held even after its cluster has moved away.
        if (slot.lowestClusterInvolved == cluster) return TRUE;
        if (slot.lowestClusterInvolved > cluster) continue;
        std::uint32_t position = 0;
        if (slot.chain.Find(cluster, &position)) return TRUE;
    }
    return FALSE;
}

namespace {

// The lowest cluster at or above `from` that IsClusterUsed answers TRUE for;
// 0 when none.
CLUSTER NextUsedCluster(RDWRHandle handle, CLUSTER from) {
    CLUSTER next = 0;
    for (const VirtualDirectoryEntry& slot : VirtualDirectory) {
        if (!slot.used || slot.handle != handle) continue;
        const CLUSTER bound = slot.lowestClusterInvolved;
        CLUSTER held = bound >= from ? bound : 0;
        const CLUSTER member = slot.chain.NextFrom(bound > from ? bound : from);
        if (member != 0 && (held == 0 || member < held)) held = member;
        if (held != 0 && (next == 0 || held < next)) next = held;
    }
    return next;
}

// The count of CountUsedFreeClusters made cluster by cluster, with no
// assumption about the chains: debug builds check the quick one against it.
int CountUsedFreeClustersOneByOne(RDWRHandle handle, CLUSTER first, CLUSTER end,
                                  std::uint32_t* count) {
    std::uint32_t counted = 0;
    for (CLUSTER n = NextUsedCluster(handle, first); n != 0 && n < end;
         n = NextUsedCluster(handle, n + 1)) {
        CLUSTER label = 0;
        if (!GetNthCluster(handle, n, &label)) return Traced(FALSE);
        if (label == FREE_CLUSTER_LABEL) counted++;
    }
    *count = counted;
    return TRUE;
}

}  // namespace

int CountUsedFreeClusters(RDWRHandle handle, CLUSTER first, CLUSTER end, std::uint32_t* count) {
    // The clusters of a chain are free and no other chain holds them, nor has
    // them as its bound (they are claimed only where that is so, and debug
    // builds assert that no label is written into them): each chain counts its
    // clusters above its bound. A bound is counted when it is free, once.
    std::uint32_t counted = 0;
    CLUSTER bounds[VIRTUAL_FILE_SLOTS];
    int nbounds = 0;
    for (const VirtualDirectoryEntry& slot : VirtualDirectory) {
        if (!slot.used || slot.handle != handle) continue;
        const CLUSTER bound = slot.lowestClusterInvolved;
        if (bound >= end) continue;
        if (bound >= first) {
            bool seen = false;
            for (int i = 0; i < nbounds; i++) seen = seen || bounds[i] == bound;
            if (!seen) {
                bounds[nbounds++] = bound;
                CLUSTER label = 0;
                if (!GetNthCluster(handle, bound, &label)) return Traced(FALSE);
                if (label == FREE_CLUSTER_LABEL) counted++;
            }
        }
        counted += slot.chain.CountIn(bound >= first ? bound + 1 : first, end);
    }
    if (WRITE_GUARDS) {
        std::uint32_t exact = 0;
        if (!CountUsedFreeClustersOneByOne(handle, first, end, &exact)) return Traced(FALSE);
        FTE_ASSERT(exact == counted);
    }
    *count = counted;
    return TRUE;
}

VirtualDirectoryEntry* GetVirtualFileSlot(int index) {
    FTE_ASSERT(index >= 0 && index < VIRTUAL_FILE_SLOTS);
    return &VirtualDirectory[index];
}

namespace {

// A closing volume takes its virtual files and its reservation with it: no slot
// is left naming a released handle.
void ReleaseVolumeFiles(RDWRHandle handle) {
    for (VirtualDirectoryEntry& slot : VirtualDirectory) {
        if (!slot.used || slot.handle != handle) continue;
        DeleteVirtualFile(&slot);
        slot.handle = nullptr;
    }
    if (reservedForMove.handle == handle) ReleaseClustersForMove();
}

[[maybe_unused]] const bool kFilesReleased =
    RegisterVolumeRelease(ReleaseStage::kFiles, ReleaseVolumeFiles);

}  // namespace

}  // namespace tidyfat
