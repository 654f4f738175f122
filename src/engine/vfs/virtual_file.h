#pragma once
// Virtual files: byte streams kept in clusters that the FAT shows as free, never
// entered in the FAT. This module holds the process-wide table of ten slots,
// creation, placement from the end of the volume downwards, deletion and the
// question whether a virtual file holds a cluster. Reading, writing and growth
// are in virtual_file_io.h.
//
// Only the virtual files of one volume are ever compared with each other: the
// placement ceiling, IsClusterUsed and the clearing of clusters look at the slots
// whose handle is the volume's own, so files of two open volumes never push each
// other's clusters around or keep each other's clusters out of use.

#include <cstdint>

#include "engine/support/types.h"
#include "engine/volume/rdwr_handle.h"

namespace tidyfat {

inline constexpr int VIRTUAL_FILE_SLOTS = 10;
// Bytes of the write-back cache of one virtual file (one cache block).
inline constexpr std::uint32_t VFS_CACHE_BYTES = 17408;
// lowestClusterInvolved of a file without clusters.
inline constexpr CLUSTER NO_VIRTUAL_CLUSTER = 0xFFFFFFFF;

struct VirtualDirectoryEntry {
    RDWRHandle handle;              // volume on which the file lives
    std::int16_t dirty;             // the cache holds bytes not yet written to the clusters
    std::int16_t used;              // the slot holds a file
    std::int16_t hasCache;          // `cache` points to a cache buffer
    CLUSTER start;                  // first cluster of the chain; 0 while there is none
    std::int16_t isFragmented;      // FALSE: cluster n of the chain is start + n
    std::uint32_t length;           // bytes
    char* cache;                    // VFS_CACHE_BYTES bytes, or null
    std::uint32_t cachedBlock;      // the cache holds file bytes cachedBlock * VFS_CACHE_BYTES on
    CLUSTER lowestClusterInvolved;  // no cluster of the file lies below it
};

// A new, empty virtual file on `handle` in the first free slot; null when all
// slots are in use. A file whose cache cannot be allocated works uncached.
[[nodiscard]] VirtualDirectoryEntry* CreateVirtualFile(RDWRHandle handle);
// Claims, zeroes and links the clusters for `length` bytes: the highest free
// clusters below every other file of the volume, passing over the clusters
// reserved for a move. FALSE, claiming nothing, when `length` is 0 or too few
// free clusters lie there.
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
// Frees the slot and drops the cache unwritten; the clusters stay free in the FAT.
void DeleteVirtualFile(VirtualDirectoryEntry* entry);
// TRUE when a virtual file of `handle` holds `cluster` (not 0), FALSE when none
// does, FAIL when a link cannot be read or a chain is damaged.
[[nodiscard]] int IsClusterUsed(RDWRHandle handle, CLUSTER cluster);

// Slot `index` (0 to VIRTUAL_FILE_SLOTS - 1) of the table, used or not.
[[nodiscard]] VirtualDirectoryEntry* GetVirtualFileSlot(int index);
// Looks for `cluster` in the chain of `entry`, following the links from `start`
// (at most as many steps as the volume has clusters). TRUE with *previous the
// cluster linking to it (0 when it is the first), FALSE when the file does not
// hold it, FAIL on a read error or a damaged chain.
[[nodiscard]] int FindVirtualCluster(VirtualDirectoryEntry* entry, CLUSTER cluster,
                                     CLUSTER* previous);

}  // namespace tidyfat
