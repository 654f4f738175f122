#pragma once
// Virtual files: byte streams that claim clusters the FAT shows as free, never
// entered in the FAT, and hold their bytes in memory or, beyond the memory
// budget, in those clusters. This module holds the process-wide table of ten slots,
// creation, placement from the end of the volume downwards, deletion and the
// question whether a virtual file holds a cluster. Reading, writing and growth
// are in virtual_file_io.h.
//
// Only the virtual files of one volume are ever compared with each other: the
// placement ceiling, IsClusterUsed and the clearing of clusters look at the slots
// whose handle is the volume's own, so files of two open volumes never push each
// other's clusters around or keep each other's clusters out of use.
// Closing a volume deletes its files (CloseReadWriteSectors): no slot outlives
// the handle it names.

#include <cstdint>

#include "engine/support/types.h"
#include "engine/vfs/vfs_chain.h"
#include "engine/volume/rdwr_handle.h"

namespace tidyfat {

inline constexpr int VIRTUAL_FILE_SLOTS = 10;
// The piece of a table that callers keep together when they move many units
// between two far apart places of one table (17 KiB).
inline constexpr std::uint32_t VFS_CACHE_BYTES = 17408;
// lowestClusterInvolved of a file without clusters.
inline constexpr CLUSTER NO_VIRTUAL_CLUSTER = 0xFFFFFFFF;

struct VirtualFileCache;  // vfs_cache.h

// A virtual file claims its clusters in the same way whether its bytes are held
// in memory or kept in the clusters: the clusters it takes, and when, never
// depend on where its bytes are, so no decision of the engine does either. A
// file held in memory writes nothing into its clusters; a spilled one keeps its
// bytes there in the format of vfs_cluster.h, behind a cache of several blocks.
struct VirtualDirectoryEntry {
    RDWRHandle handle;              // volume on which the file lives
    std::int16_t used;              // the slot holds a file
    std::int16_t hasCache;          // `cache` points to a cache, used once the file spills
    CLUSTER start;                  // first cluster of the chain; 0 while there is none
    std::int16_t isFragmented;      // FALSE: cluster n of the chain is start + n
    std::uint32_t length;           // bytes
    VirtualFileCache* cache;        // the blocks a spilled file holds, or null
    CLUSTER lowestClusterInvolved;  // no cluster of the file lies below it
    std::int16_t inMemory;          // TRUE until the file spills to its clusters
    char* held;                     // the bytes of a file held in memory, or null
    std::uint64_t heldBytes;        // bytes of `held`, taken from the memory budget
    VirtualChain chain;             // the clusters of the file, in chain order
};

// A new, empty virtual file on `handle` in the first free slot; null when all
// slots are in use. A file whose cache cannot be allocated works uncached once
// it spills.
[[nodiscard]] VirtualDirectoryEntry* CreateVirtualFile(RDWRHandle handle);
// Claims the clusters for `length` bytes: the highest free clusters below
// every other file of the volume, passing over the clusters reserved for a
// move. The bytes are held in memory when the memory budget has room for them;
// else the file spills, and its clusters are zeroed and linked. FALSE, claiming
// nothing, when `length` is 0 or too few free clusters lie there.
[[nodiscard]] int PrepareVirtualFile(VirtualDirectoryEntry* entry, std::uint32_t length);
// Keeps clusters `first` ... `first` + `n` - 1 of `handle` out of every file
// prepared from now on, until the next reservation or release: they were
// cleared for a move in progress, which writes into them before the FAT shows
// them used, so a table built during the move must not be placed there.
void ReserveClustersForMove(RDWRHandle handle, CLUSTER first, std::uint32_t n);
// Ends the reservation.
void ReleaseClustersForMove();
// True when `cluster` of `handle` lies in the clusters reserved for a move.
[[nodiscard]] bool IsClusterReservedForMove(RDWRHandle handle, CLUSTER cluster);
// Frees the slot, drops the bytes unwritten and gives their memory back to the
// budget; the clusters stay free in the FAT.
void DeleteVirtualFile(VirtualDirectoryEntry* entry);
// TRUE when a virtual file of `handle` holds `cluster` (not 0) or has it as its
// lowestClusterInvolved, FALSE when none does. Answered from the chains in
// memory; FAIL is left for callers that test for it.
[[nodiscard]] int IsClusterUsed(RDWRHandle handle, CLUSTER cluster);
// How many of the clusters first .. end-1 that IsClusterUsed answers TRUE for
// are free in the FAT, each counted once; FALSE when a label cannot be read.
[[nodiscard]] int CountUsedFreeClusters(RDWRHandle handle, CLUSTER first, CLUSTER end,
                                        std::uint32_t* count);

// Slot `index` (0 to VIRTUAL_FILE_SLOTS - 1) of the table, used or not.
[[nodiscard]] VirtualDirectoryEntry* GetVirtualFileSlot(int index);
// Looks for `cluster` in the chain of `entry`: TRUE with *previous the cluster
// before it in the chain (0 when it is the first), FALSE when the file does not
// hold it.
[[nodiscard]] int FindVirtualCluster(VirtualDirectoryEntry* entry, CLUSTER cluster,
                                     CLUSTER* previous);

}  // namespace tidyfat
