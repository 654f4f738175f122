#pragma once
// Searches for free clusters and runs of free clusters ("free spaces").
//
// The iteration of FindFirstFreeSpace / FindNextFreeSpace keeps a cursor per
// volume (a few volumes at a time), released when the volume closes.

#include <cstdint>

#include "engine/support/types.h"
#include "engine/volume/rdwr_handle.h"

namespace tidyfat {

// The first free run at or after the search start; space 0 when none. On a FAT32
// volume opened for writing the run's first cluster becomes the FSInfo hint.
[[nodiscard]] int FindFirstFreeSpace(RDWRHandle handle, CLUSTER* space, std::uint32_t* length);
// The next free run of the iteration; space 0 when none is left.
[[nodiscard]] int FindNextFreeSpace(RDWRHandle handle, CLUSTER* space, std::uint32_t* length);
// The first free run at or after `startfrom`; space 0 when none.
[[nodiscard]] int ActualyFindSpace(RDWRHandle handle, CLUSTER startfrom, CLUSTER* space,
                                   std::uint32_t* length);
// First fit of `size` clusters from the search start: TRUE, FALSE (none) or FAIL.
[[nodiscard]] int FindFirstFittingFreeSpace(RDWRHandle handle, std::uint32_t size,
                                            CLUSTER* freespace);
// The highest free cluster; 0 when none is free.
[[nodiscard]] int FindLastFreeCluster(RDWRHandle handle, CLUSTER* result);
// The highest free cluster below `cluster`; 0 when none.
[[nodiscard]] int GetPreviousFreeCluster(RDWRHandle handle, CLUSTER cluster, CLUSTER* previous);
// Number of free clusters on the volume.
[[nodiscard]] int GetFreeDiskSpace(RDWRHandle handle, std::uint32_t* length);
// Length of the free run that begins at `start` (0 when `start` is not free).
[[nodiscard]] int CalculateFreeSpace(RDWRHandle handle, CLUSTER start, std::uint32_t* length);

// Restarts the iterations of every volume (the cursors' state at program start).
void ResetFreeSpaceCursor();

}  // namespace tidyfat
