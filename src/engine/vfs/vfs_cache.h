#pragma once
// The cache of a spilled virtual file: a few blocks, each a run of consecutive
// clusters of the chain held whole (link and data), the least recently used
// given up first. A block is read and written back in whole-sector transfers of
// the runs of clusters that lie side by side on the disk; the links it writes
// back are those of the chain in memory, so a block stays right across moves of
// its clusters and growth of the file. Dirty blocks are dropped unwritten when
// the file is deleted, as the file's bytes are.

#include <cstdint>

#include "engine/vfs/virtual_file.h"

namespace tidyfat {

// Blocks of one file: enough for the two far apart places a move touches in
// each table, and for a scan beside them.
inline constexpr int VIRTUAL_CACHE_BLOCKS = 8;
// Bytes a block aims at: as many whole clusters as fit, at least one.
inline constexpr std::uint32_t VIRTUAL_CACHE_BLOCK_BYTES = 16384;

// A cache without blocks yet (they are taken when first needed, outside the
// allocation-fault countdown); null, with the allocator's trace, when even
// that cannot be allocated.
[[nodiscard]] VirtualFileCache* CreateVirtualFileCache();
// Lets the cache and its blocks go, dirty ones unwritten.
void DestroyVirtualFileCache(VirtualFileCache* cache);

// Moves `length` bytes between `data` and file bytes `pos` ... of `entry`, all
// inside its chain, through its cache. FALSE when a block cannot be loaded or a
// dirty one written back; the access fails then and nothing held is lost.
// Answers -1 without transferring anything when the cache has no block at all.
[[nodiscard]] int CachedVirtualTransfer(VirtualDirectoryEntry* entry, std::uint32_t pos, char* data,
                                        std::uint32_t length, bool write);
// Writes back and forgets the blocks that hold any of the file bytes `pos` ...
// `pos` + `length` - 1, ahead of an access straight to the clusters.
[[nodiscard]] int FlushCachedVirtualBytes(VirtualDirectoryEntry* entry, std::uint32_t pos,
                                          std::uint32_t length);
// Forgets every held cluster from chain position `size` on: the chain was cut.
void ForgetCachedClustersFrom(VirtualFileCache* cache, std::uint32_t size);

}  // namespace tidyfat
