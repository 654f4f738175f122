#include "engine/vfs/vfs_cache.h"

#include <cstring>

#include "engine/support/engine_alloc.h"
#include "engine/support/engine_assert.h"
#include "engine/support/error_trace.h"
#include "engine/support/le_bytes.h"
#include "engine/vfs/vfs_cluster.h"
#include "engine/volume/boot_sector.h"

namespace tidyfat {

namespace {

constexpr int kBlocks = VIRTUAL_CACHE_BLOCKS;
constexpr std::uint32_t kBlockBytes = VIRTUAL_CACHE_BLOCK_BYTES;
// `first` of a block that holds nothing.
constexpr std::uint32_t kNoClusters = 0xFFFFFFFF;

}  // namespace

struct VirtualFileCache {
    struct Block {
        char* bytes;          // clusters * clusterBytes bytes, or null until first needed
        std::uint32_t first;  // chain position of the block's first cluster, or kNoClusters
        std::uint32_t count;  // clusters loaded, from `first` on
        bool dirty;           // holds bytes not yet written to the clusters
        std::uint64_t lastUse;
    };
    Block blocks[kBlocks];
    std::uint32_t clusters;      // clusters per block; 0 until the geometry is known
    std::uint32_t clusterBytes;  // S * 512
    std::uint64_t clock;
};

namespace {

using Block = VirtualFileCache::Block;

// Calls `run(k, n)` for each run of the chain positions k ... k + n - 1 of
// [from, to) whose clusters lie side by side on the disk; stops at a FALSE.
template <typename Run>
int ForEachRun(const VirtualChain& chain, std::uint32_t from, std::uint32_t to, Run run) {
    for (std::uint32_t k = from; k < to;) {
        std::uint32_t n = 1;
        while (k + n < to && chain.At(k + n) == chain.At(k) + n) n++;
        if (!run(k, n)) return FALSE;
        k += n;
    }
    return TRUE;
}

// Reads the clusters `from` ... `to` - 1 of the block (counted inside it).
int Load(VirtualDirectoryEntry* entry, Block* block, std::uint32_t from, std::uint32_t to) {
    VirtualFileCache* cache = entry->cache;
    return ForEachRun(entry->chain, block->first + from, block->first + to,
                      [&](std::uint32_t k, std::uint32_t n) {
                          char* bytes =
                              block->bytes + std::size_t{k - block->first} * cache->clusterBytes;
                          return ReadClusterRun(entry->handle, entry->chain.At(k), n, bytes);
                      });
}

// Writes a dirty block back whole, each cluster with the link the chain in
// memory gives it.
int WriteBack(VirtualDirectoryEntry* entry, Block* block) {
    if (!block->dirty) return TRUE;
    VirtualFileCache* cache = entry->cache;
    const VirtualChain& chain = entry->chain;
    for (std::uint32_t j = 0; j < block->count; j++) {
        const std::uint32_t k = block->first + j;
        const CLUSTER next = k + 1 < chain.Size() ? chain.At(k + 1) : 0;
        WriteLE32(block->bytes + std::size_t{j} * cache->clusterBytes, next);
    }
    const int written = ForEachRun(
        chain, block->first, block->first + block->count, [&](std::uint32_t k, std::uint32_t n) {
            char* bytes = block->bytes + std::size_t{k - block->first} * cache->clusterBytes;
            return WriteClusterRun(entry->handle, chain.At(k), n, bytes);
        });
    if (!written) return FALSE;
    block->dirty = false;
    return TRUE;
}

bool Knows(const VirtualFileCache* cache) {
    return cache->clusters != 0;
}

// Learns the geometry on first use.
int LearnGeometry(VirtualDirectoryEntry* entry) {
    VirtualFileCache* cache = entry->cache;
    if (Knows(cache)) return TRUE;
    const std::uint32_t spc = GetSectorsPerCluster(entry->handle);
    if (spc == 0) return FALSE;
    cache->clusterBytes = spc * BYTES_PER_SECTOR;
    cache->clusters = kBlockBytes / cache->clusterBytes;
    if (cache->clusters == 0) cache->clusters = 1;
    return TRUE;
}

enum class Found { kBlock, kNoBlock, kFailed };

// The block holding chain position `k`, loaded as far as the chain reaches.
Found BlockFor(VirtualDirectoryEntry* entry, std::uint32_t k, Block** found) {
    VirtualFileCache* cache = entry->cache;
    const std::uint32_t first = k / cache->clusters * cache->clusters;
    const std::uint32_t size = entry->chain.Size();
    const std::uint32_t want =
        size - first < cache->clusters ? size - first : cache->clusters;  // clusters to hold
    Block* empty = nullptr;                                               // taken, holding nothing
    Block* untaken = nullptr;
    Block* oldest = nullptr;
    for (Block& block : cache->blocks) {
        if (block.bytes == nullptr) {
            if (untaken == nullptr) untaken = &block;
            continue;
        }
        if (block.first == first) {
            // Growth may have added clusters behind a block's last one.
            if (block.count < want) {
                if (!Load(entry, &block, block.count, want)) return Found::kFailed;
                block.count = want;
            }
            block.lastUse = ++cache->clock;
            *found = &block;
            return Found::kBlock;
        }
        if (block.first == kNoClusters) {
            if (empty == nullptr) empty = &block;
        } else if (oldest == nullptr || block.lastUse < oldest->lastUse) {
            oldest = &block;
        }
    }
    Block* victim = empty;
    if (victim == nullptr && untaken != nullptr) {
        untaken->bytes = AllocateHeldBytes(std::size_t{cache->clusters} * cache->clusterBytes);
        if (untaken->bytes != nullptr) victim = untaken;
    }
    // Without room for another block the least recently used one is given up.
    if (victim == nullptr) victim = oldest;
    if (victim == nullptr) return Found::kNoBlock;
    // A failed write-back leaves the block dirty and held: nothing is lost.
    if (!WriteBack(entry, victim)) return Found::kFailed;
    victim->first = first;
    victim->count = 0;
    if (!Load(entry, victim, 0, want)) {
        victim->first = kNoClusters;  // partly overwritten: it holds nothing now
        return Found::kFailed;
    }
    victim->count = want;
    victim->lastUse = ++cache->clock;
    *found = victim;
    return Found::kBlock;
}

}  // namespace

VirtualFileCache* CreateVirtualFileCache() {
    auto* cache =
        static_cast<VirtualFileCache*>(FTEAlloc(static_cast<unsigned>(sizeof(VirtualFileCache))));
    if (cache == nullptr) return nullptr;
    for (Block& block : cache->blocks) block = Block{nullptr, kNoClusters, 0, false, 0};
    cache->clusters = 0;
    cache->clusterBytes = 0;
    cache->clock = 0;
    return cache;
}

void DestroyVirtualFileCache(VirtualFileCache* cache) {
    if (cache == nullptr) return;
    for (Block& block : cache->blocks) FreeHeldBytes(block.bytes);
    FTEFree(cache);
}

int CachedVirtualTransfer(VirtualDirectoryEntry* entry, std::uint32_t pos, char* data,
                          std::uint32_t length, bool write) {
    FTE_ASSERT(entry->cache != nullptr);
    if (!LearnGeometry(entry)) return FALSE;
    const std::uint32_t bytes = entry->cache->clusterBytes - VIRTUAL_LINK_BYTES;
    while (length > 0) {
        const std::uint32_t k = pos / bytes;
        const std::uint32_t offset = pos % bytes;
        const std::uint32_t piece = length < bytes - offset ? length : bytes - offset;
        if (k >= entry->chain.Size()) return TracedError(FTE_FILESYSTEM_BAD, FALSE);
        Block* block = nullptr;
        const Found found = BlockFor(entry, k, &block);
        if (found == Found::kNoBlock) return -1;
        if (found == Found::kFailed) return FALSE;
        char* at = block->bytes + std::size_t{k - block->first} * entry->cache->clusterBytes +
                   VIRTUAL_LINK_BYTES + offset;
        if (write) {
            std::memcpy(at, data, piece);
            block->dirty = true;
        } else {
            std::memcpy(data, at, piece);
        }
        pos += piece;
        data += piece;
        length -= piece;
    }
    return TRUE;
}

int FlushCachedVirtualBytes(VirtualDirectoryEntry* entry, std::uint32_t pos, std::uint32_t length) {
    VirtualFileCache* cache = entry->cache;
    if (cache == nullptr || !Knows(cache) || length == 0) return TRUE;
    const std::uint32_t bytes = cache->clusterBytes - VIRTUAL_LINK_BYTES;
    const std::uint32_t low = pos / bytes;
    const std::uint32_t high =
        static_cast<std::uint32_t>((std::uint64_t{pos} + length - 1) / bytes);
    for (Block& block : cache->blocks) {
        if (block.first == kNoClusters || block.first > high ||
            std::uint64_t{block.first} + cache->clusters <= low)
            continue;
        if (!WriteBack(entry, &block)) return FALSE;
        block.first = kNoClusters;
        block.count = 0;
    }
    return TRUE;
}

void ForgetCachedClustersFrom(VirtualFileCache* cache, std::uint32_t size) {
    if (cache == nullptr) return;
    for (Block& block : cache->blocks) {
        if (block.first == kNoClusters) continue;
        if (block.first >= size) {
            block.first = kNoClusters;
            block.count = 0;
            block.dirty = false;
        } else if (block.first + block.count > size) {
            block.count = size - block.first;
        }
    }
}

}  // namespace tidyfat
