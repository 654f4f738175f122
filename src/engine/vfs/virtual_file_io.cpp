#include "engine/vfs/virtual_file_io.h"

#include <cstring>

#include "engine/fat/free_space.h"
#include "engine/support/engine_assert.h"
#include "engine/support/error_trace.h"
#include "engine/vfs/vfs_cache.h"
#include "engine/vfs/vfs_cluster.h"
#include "engine/vfs/vfs_held.h"
#include "engine/vfs/vfs_invariant.h"
#include "engine/volume/boot_sector.h"

namespace tidyfat {
namespace {

std::uint32_t ClustersFor(std::uint32_t length, std::uint32_t bytes) {
    return length / bytes + (length % bytes != 0 ? 1 : 0);
}

// The highest free cluster that no virtual file of the volume holds and no move
// in progress is filling; 0 on failure.
CLUSTER FindUsableFreeCluster(RDWRHandle handle) {
    CLUSTER candidate = 0;
    if (!FindLastFreeCluster(handle, &candidate)) return 0;
    for (;;) {
        if (candidate == 0) return Traced(CLUSTER{0});  // the volume is full
        const int used =
            IsClusterReservedForMove(handle, candidate) ? TRUE : IsClusterUsed(handle, candidate);
        if (used == FAIL) return 0;
        if (used == FALSE) return candidate;
        if (!GetPreviousFreeCluster(handle, candidate, &candidate)) return 0;
    }
}

enum class Direction { kRead, kWrite };

// The transfer straight over the clusters of a spilled file, the file's length
// already checked; the clusters come from the chain in memory.
int TransferFile(VirtualDirectoryEntry* entry, std::uint32_t pos, char* data, std::uint32_t length,
                 Direction direction) {
    RDWRHandle handle = entry->handle;
    const std::uint32_t bytes = GetVirtualClusterBytes(handle);
    if (bytes == 0) return FALSE;
    const VirtualChain& chain = entry->chain;
    std::uint32_t k = pos / bytes;
    std::uint32_t offset = pos % bytes;
    while (length > 0) {
        if (k >= chain.Size()) return TracedError(FTE_FILESYSTEM_BAD, FALSE);  // chain too short
        const std::uint32_t count = length < bytes - offset ? length : bytes - offset;
        const std::uint32_t at = VIRTUAL_LINK_BYTES + offset;
        const int done = direction == Direction::kWrite
                             ? WriteVirtualCluster(handle, chain.At(k), at, count, data)
                             : ReadVirtualCluster(handle, chain.At(k), at, count, data);
        if (!done) return FALSE;
        data += count;
        length -= count;
        k++;
        offset = 0;
    }
    return TRUE;
}

// Moves bytes inside the file: from memory when it is held there, else through
// the cache (`cached`) or straight over the clusters.
int Access(VirtualDirectoryEntry* entry, std::uint32_t pos, char* data, std::uint32_t length,
           Direction direction, bool cached) {
    if (entry->inMemory) {
        FTE_ASSERT(std::uint64_t{pos} + length <= entry->heldBytes);
        if (direction == Direction::kWrite) {
            std::memcpy(entry->held + pos, data, length);
        } else {
            std::memcpy(data, entry->held + pos, length);
        }
        return TRUE;
    }
    if (cached && entry->cache != nullptr) {
        const int done =
            CachedVirtualTransfer(entry, pos, data, length, direction == Direction::kWrite);
        if (done != -1) return done;  // -1: the cache has no block to work with
    }
    // Whatever the cache holds of these bytes goes back first, so that neither
    // side is left with stale bytes.
    if (!FlushCachedVirtualBytes(entry, pos, length)) return FALSE;
    return TransferFile(entry, pos, data, length, direction);
}

// Grows the file to hold bytes up to `end` (a write's end).
int GrowFor(VirtualDirectoryEntry* entry, std::uint64_t end) {
    if (end <= entry->length) return TRUE;
    if (end > 0xFFFFFFFFU) return Traced(FALSE);  // beyond the largest file length
    if (!Ensurelength(entry, entry->handle, entry->start, static_cast<std::uint32_t>(end)))
        return FALSE;
    entry->length = static_cast<std::uint32_t>(end);
    return TRUE;
}

}  // namespace

CLUSTER GetNthRealCluster(VirtualDirectoryEntry* entry, CLUSTER start, std::uint32_t n) {
    const std::uint32_t labels = GetLabelsInFat(entry->handle);
    if (labels == 0) return 0;
    // No chain holds more clusters than the volume has.
    if (n >= labels - 2) return TracedError(FTE_FILESYSTEM_BAD, CLUSTER{0});
    std::uint32_t position = 0;
    if (!entry->chain.Find(start, &position) || std::uint64_t{position} + n >= entry->chain.Size())
        return TracedError(FTE_FILESYSTEM_BAD, CLUSTER{0});  // chain too short
    return entry->chain.At(position + n);
}

int Ensurelength(VirtualDirectoryEntry* entry, RDWRHandle handle, CLUSTER start,
                 std::uint32_t newlength) {
    const std::uint32_t bytes = GetVirtualClusterBytes(handle);
    if (bytes == 0) return FALSE;
    const std::uint32_t having = ClustersFor(entry->length, bytes);
    const std::uint32_t target = ClustersFor(newlength, bytes);
    if (target <= having) return TRUE;
    // Room for the grown bytes first; a file the budget no longer holds spills
    // to its clusters and grows there.
    if (entry->inMemory && !HoldVirtualFileBytes(entry, std::uint64_t{target} * bytes) &&
        !SpillVirtualFile(entry))
        return FALSE;

    VirtualChain& chain = entry->chain;
    // Position of the cluster the next one is linked behind; growth goes on
    // behind the clusters the length needs, past any that a failed growth left.
    std::uint32_t last = having - 1;
    if (start != 0) {
        if (having == 0) return TracedError(FTE_FILESYSTEM_BAD, FALSE);  // clusters without bytes
        std::uint32_t first = 0;
        if (!chain.Find(start, &first) || std::uint64_t{first} + having > chain.Size())
            return TracedError(FTE_FILESYSTEM_BAD, FALSE);  // chain too short
        last = first + having - 1;
    }
    for (std::uint32_t needed = target - having; needed > 0; needed--) {
        const CLUSTER fresh = FindUsableFreeCluster(handle);
        if (fresh == 0) return FALSE;
        // A spilled file zeroes the whole cluster, link included, so bytes of
        // the grown file that are never written read as zeros rather than as
        // old disk contents; held bytes are zeros already.
        if (!entry->inMemory && !ZeroCluster(handle, fresh)) return FALSE;
        NoteVirtualClusterTaken(entry, fresh);
        if (entry->start == 0) {
            entry->start = fresh;
            chain.Truncate(0);
        } else {
            if (!entry->inMemory && !SetNextCluster(handle, chain.At(last), fresh)) return FALSE;
            chain.Truncate(last + 1);
            entry->isFragmented = TRUE;
        }
        ForgetCachedClustersFrom(entry->cache, chain.Size());
        if (!chain.Append(fresh)) return TracedError(FTE_MEM_INSUFFICIENT, FALSE);
        last = chain.Size() - 1;
        if (entry->lowestClusterInvolved > fresh) entry->lowestClusterInvolved = fresh;
    }
    return TRUE;
}

int RealyWriteVirtualFile(VirtualDirectoryEntry* entry, std::uint32_t pos, char* data,
                          std::uint32_t length) {
    FTE_ASSERT(entry != nullptr && entry->used);
    if (length == 0) return TRUE;
    if (!GrowFor(entry, std::uint64_t{pos} + length)) return FALSE;
    return Access(entry, pos, data, length, Direction::kWrite, false);
}

int RealyReadVirtualFile(VirtualDirectoryEntry* entry, std::uint32_t pos, char* data,
                         std::uint32_t length) {
    FTE_ASSERT(entry != nullptr && entry->used);
    if (length == 0) return TRUE;
    if (std::uint64_t{pos} + length > entry->length) return Traced(FALSE);
    return Access(entry, pos, data, length, Direction::kRead, false);
}

int WriteVirtualFile(VirtualDirectoryEntry* entry, std::uint32_t pos, char* data,
                     std::uint32_t length) {
    FTE_ASSERT(entry != nullptr && entry->used);
    if (length == 0) return TRUE;
    // A write past the end grows the file now, while the caller decides when
    // clusters may be taken.
    if (!GrowFor(entry, std::uint64_t{pos} + length)) return FALSE;
    return Access(entry, pos, data, length, Direction::kWrite, true);
}

int ReadVirtualFile(VirtualDirectoryEntry* entry, std::uint32_t pos, char* data,
                    std::uint32_t length) {
    FTE_ASSERT(entry != nullptr && entry->used);
    if (!entry->hasCache) return RealyReadVirtualFile(entry, pos, data, length);
    if (length == 0) return TRUE;
    // Bytes past the end read as zeros, as a cache block beyond the file does.
    if (std::uint64_t{pos} + length > entry->length) {
        std::memset(data, 0, length);
        length = pos < entry->length ? entry->length - pos : 0;
        if (length == 0) return TRUE;
    }
    return Access(entry, pos, data, length, Direction::kRead, true);
}

}  // namespace tidyfat
