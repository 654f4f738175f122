#pragma once
// Which FAT label refers to a cluster: the FAT reference table (for cluster x,
// the cluster whose label is x) and FatReferedMap (whether any label is x).
// Both live in virtual files, are built on first use from the current FAT and
// are kept in step by the relocation operations.

#include "engine/support/types.h"
#include "engine/vfs/vfs_bitfield.h"
#include "engine/volume/rdwr_handle.h"

namespace tidyfat {

// *result = the cluster whose label was last recorded as `tofind` (0: none).
// Builds the table first if needed. Meaningful only where FatReferedMap is 1.
[[nodiscard]] int FindClusterInFAT(RDWRHandle handle, CLUSTER tofind, CLUSTER* result);
// Records that the label of `cluster` is now `label`; nothing before the table is built.
[[nodiscard]] int WriteFatReference(RDWRHandle handle, CLUSTER cluster, CLUSTER label);
// Releases the FAT reference table.
void DestroyFatReferedTable();

// Builds FatReferedMap from the current FAT.
[[nodiscard]] int CreateFatReferedMap(RDWRHandle handle);
// Releases FatReferedMap.
void DestroyFatReferedMap();
// The map's bit field, or null while it does not exist.
[[nodiscard]] VirtualDirectoryEntry* GetFatReferedMap();
// Bit `label` = 1.
[[nodiscard]] int CreateFatMapReference(RDWRHandle handle, CLUSTER label);
// Bit `label` = 0.
[[nodiscard]] int BreakFatMapReference(RDWRHandle handle, CLUSTER label);
// Bit destination = old bit source, bit source = 0.
[[nodiscard]] int SwapFatMapReference(RDWRHandle handle, CLUSTER source, CLUSTER destination);
// SwapFatMapReference for source + i and destination + i, i = 0 .. n-1, of two
// ranges that do not overlap; the bits are moved a cache block at a time.
[[nodiscard]] int SwapFatMapReferences(RDWRHandle handle, CLUSTER source, CLUSTER destination,
                                       std::uint32_t n);

}  // namespace tidyfat
