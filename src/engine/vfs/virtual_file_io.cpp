#include "engine/vfs/virtual_file_io.h"

#include <cstring>

#include "engine/fat/free_space.h"
#include "engine/support/engine_assert.h"
#include "engine/support/error_trace.h"
#include "engine/vfs/vfs_cluster.h"
#include "engine/vfs/vfs_invariant.h"
#include "engine/volume/boot_sector.h"

namespace tidyfat {
namespace {

// cachedBlock after a failed load: the cache stands for no block at all.
constexpr std::uint32_t kNoBlock = 0xFFFFFFFF;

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

// The uncached transfer over the clusters, the file's length already checked.
int TransferFile(VirtualDirectoryEntry* entry, std::uint32_t pos, char* data, std::uint32_t length,
                 Direction direction) {
    RDWRHandle handle = entry->handle;
    const std::uint32_t bytes = GetVirtualClusterBytes(handle);
    if (bytes == 0) return FALSE;
    auto transfer = [&](CLUSTER cluster, std::uint32_t offset, std::uint32_t count) {
        return direction == Direction::kWrite
                   ? WriteVirtualCluster(handle, cluster, VIRTUAL_LINK_BYTES + offset, count, data)
                   : ReadVirtualCluster(handle, cluster, VIRTUAL_LINK_BYTES + offset, count, data);
    };
    const std::uint32_t offset = pos % bytes;
    const std::uint32_t rest = bytes - offset;
    CLUSTER cluster = GetNthRealCluster(entry, entry->start, pos / bytes);
    if (cluster == 0) return FALSE;
    if (length <= rest) return transfer(cluster, offset, length);

    if (!transfer(cluster, offset, rest)) return FALSE;
    data += rest;
    length -= rest;
    while (length > 0) {
        const std::uint32_t count = length < bytes ? length : bytes;
        cluster = GetNthRealCluster(entry, cluster, 1);
        if (cluster == 0) return FALSE;
        if (!transfer(cluster, 0, count)) return FALSE;
        data += count;
        length -= count;
    }
    return TRUE;
}

// Bytes of block `block` that lie inside the file.
std::uint32_t BytesInside(const VirtualDirectoryEntry* entry, std::uint32_t block) {
    const std::uint64_t blockstart = std::uint64_t{block} * VFS_CACHE_BYTES;
    if (blockstart >= entry->length) return 0;
    const std::uint64_t inside = entry->length - blockstart;
    return inside < VFS_CACHE_BYTES ? static_cast<std::uint32_t>(inside) : VFS_CACHE_BYTES;
}

// Makes block `block` the held one, writing a dirty block back first. Only the
// part of the block inside the file goes back: writing the whole of a last,
// partial block would grow the file, and growth takes the highest free
// clusters, which may be the very clusters a move has just filled with data
// whose labels are not written yet.
int SwitchBlock(VirtualDirectoryEntry* entry, std::uint32_t block) {
    if (entry->dirty) {
        if (!RealyWriteVirtualFile(entry, entry->cachedBlock * VFS_CACHE_BYTES, entry->cache,
                                   BytesInside(entry, entry->cachedBlock)))
            return FALSE;
        entry->dirty = FALSE;
    }
    const std::uint32_t inside = BytesInside(entry, block);
    if (inside > 0) {
        if (!RealyReadVirtualFile(entry, block * VFS_CACHE_BYTES, entry->cache, inside)) {
            // Part of the cache may already be overwritten: it holds no block now.
            entry->cachedBlock = kNoBlock;
            return FALSE;
        }
    }
    std::memset(entry->cache + inside, 0, VFS_CACHE_BYTES - inside);
    entry->cachedBlock = block;
    return TRUE;
}

// The cached access; requests that are not empty only.
int CachedAccess(VirtualDirectoryEntry* entry, std::uint32_t pos, char* data, std::uint32_t length,
                 Direction direction) {
    const std::uint32_t block = pos / VFS_CACHE_BYTES;
    if (block != entry->cachedBlock && !SwitchBlock(entry, block)) return FALSE;
    const std::uint32_t offset = pos % VFS_CACHE_BYTES;
    const std::uint32_t rest = VFS_CACHE_BYTES - offset;
    const std::uint32_t inblock = length <= rest ? length : rest;
    if (direction == Direction::kWrite) {
        // A write past the end grows the file now, while the caller decides
        // when clusters may be taken, rather than at some later write-back.
        const std::uint64_t end = std::uint64_t{pos} + length;
        if (end > entry->length) {
            if (end > 0xFFFFFFFFU) return Traced(FALSE);
            if (!Ensurelength(entry, entry->handle, entry->start, static_cast<std::uint32_t>(end)))
                return FALSE;
            entry->length = static_cast<std::uint32_t>(end);
        }
        entry->dirty = TRUE;
        std::memcpy(entry->cache + offset, data, inblock);
        if (length <= rest) return TRUE;
        return RealyWriteVirtualFile(entry, pos + rest, data + rest, length - rest);
    }
    std::memcpy(data, entry->cache + offset, inblock);
    if (length <= rest) return TRUE;
    return RealyReadVirtualFile(entry, pos + rest, data + rest, length - rest);
}

}  // namespace

CLUSTER GetNthRealCluster(VirtualDirectoryEntry* entry, CLUSTER start, std::uint32_t n) {
    RDWRHandle handle = entry->handle;
    const std::uint32_t labels = GetLabelsInFat(handle);
    if (labels == 0) return 0;
    // No chain holds more clusters than the volume has.
    if (n >= labels - 2) return TracedError(FTE_FILESYSTEM_BAD, CLUSTER{0});
    if (!entry->isFragmented) {
        const std::uint64_t cluster = std::uint64_t{start} + n;
        if (cluster < 2 || cluster >= labels) return TracedError(FTE_FILESYSTEM_BAD, CLUSTER{0});
        return static_cast<CLUSTER>(cluster);
    }
    CLUSTER cluster = start;
    for (std::uint32_t i = 0; i < n; i++) {
        CLUSTER next = 0;
        if (!GetNextCluster(handle, cluster, &next)) return 0;
        if (next == 0) return TracedError(FTE_FILESYSTEM_BAD, CLUSTER{0});  // chain too short
        cluster = next;
    }
    return cluster;
}

int Ensurelength(VirtualDirectoryEntry* entry, RDWRHandle handle, CLUSTER start,
                 std::uint32_t newlength) {
    const std::uint32_t bytes = GetVirtualClusterBytes(handle);
    if (bytes == 0) return FALSE;
    std::uint32_t having = ClustersFor(entry->length, bytes);
    const std::uint32_t target = ClustersFor(newlength, bytes);
    for (std::uint32_t needed = target > having ? target - having : 0; needed > 0; needed--) {
        const CLUSTER fresh = FindUsableFreeCluster(handle);
        if (fresh == 0) return FALSE;
        // The whole cluster is zeroed, link included, so bytes of the grown file
        // that are never written read as zeros rather than as old disk contents.
        if (!ZeroCluster(handle, fresh)) return FALSE;
        NoteVirtualClusterTaken(entry, fresh);
        if (entry->start == 0) {
            entry->start = fresh;
        } else {
            const CLUSTER last = GetNthRealCluster(entry, start, having - 1);
            if (last == 0) return FALSE;
            if (!SetNextCluster(handle, last, fresh)) return FALSE;
            entry->isFragmented = TRUE;
        }
        start = fresh;
        having = 1;
        if (entry->lowestClusterInvolved > fresh) entry->lowestClusterInvolved = fresh;
    }
    return TRUE;
}

int RealyWriteVirtualFile(VirtualDirectoryEntry* entry, std::uint32_t pos, char* data,
                          std::uint32_t length) {
    FTE_ASSERT(entry != nullptr && entry->used);
    if (length == 0) return TRUE;
    const std::uint64_t end = std::uint64_t{pos} + length;
    if (end > 0xFFFFFFFFU) return Traced(FALSE);  // beyond the largest file length
    if (end > entry->length) {
        if (!Ensurelength(entry, entry->handle, entry->start, static_cast<std::uint32_t>(end)))
            return FALSE;
        entry->length = static_cast<std::uint32_t>(end);
    }
    return TransferFile(entry, pos, data, length, Direction::kWrite);
}

int RealyReadVirtualFile(VirtualDirectoryEntry* entry, std::uint32_t pos, char* data,
                         std::uint32_t length) {
    FTE_ASSERT(entry != nullptr && entry->used);
    if (length == 0) return TRUE;
    if (std::uint64_t{pos} + length > entry->length) return Traced(FALSE);
    return TransferFile(entry, pos, data, length, Direction::kRead);
}

int WriteVirtualFile(VirtualDirectoryEntry* entry, std::uint32_t pos, char* data,
                     std::uint32_t length) {
    FTE_ASSERT(entry != nullptr && entry->used);
    if (!entry->hasCache) return RealyWriteVirtualFile(entry, pos, data, length);
    if (length == 0) return TRUE;
    return CachedAccess(entry, pos, data, length, Direction::kWrite);
}

int ReadVirtualFile(VirtualDirectoryEntry* entry, std::uint32_t pos, char* data,
                    std::uint32_t length) {
    FTE_ASSERT(entry != nullptr && entry->used);
    if (!entry->hasCache) return RealyReadVirtualFile(entry, pos, data, length);
    if (length == 0) return TRUE;
    return CachedAccess(entry, pos, data, length, Direction::kRead);
}

}  // namespace tidyfat
