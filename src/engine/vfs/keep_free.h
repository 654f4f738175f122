#pragma once
// Keeping virtual files out of the defragmenter's way: moving their data out of
// clusters that are about to be filled, and the number of clusters a method may
// move without running into the space the virtual files take.

#include <cstdint>

#include "engine/support/types.h"
#include "engine/volume/rdwr_handle.h"

namespace tidyfat {

// Moves every cluster of `cluster` .. `cluster` + n - 1 that a virtual file of
// `handle` holds to the highest free cluster outside the range and outside all
// virtual files, and keeps the range out of virtual files prepared until the
// next call (ReserveClustersForMove). The FAT is not touched. TRUE or FALSE.
[[nodiscard]] int EnsureClustersFree(RDWRHandle handle, CLUSTER cluster, std::uint32_t n);
// EnsureClustersFree for one cluster.
[[nodiscard]] int EnsureClusterFree(RDWRHandle handle, CLUSTER cluster);
// Clusters the virtual files of `handle` take for their lengths.
[[nodiscard]] int GetVirtualFileSpaceUsed(RDWRHandle handle, std::uint32_t* spaceUsed);
// Free clusters not taken by virtual files, computed on the first call for a
// handle and kept: TRUE; FALSE when the virtual files take every free cluster;
// FAIL when the FAT cannot be read.
[[nodiscard]] int GetMaxRelocatableSize(RDWRHandle handle, std::uint32_t* size);

}  // namespace tidyfat
