#pragma once
// Walks over the first FAT: one cluster chain from its start, or every cluster
// in ascending order, each cluster handed to a callback; and the services built
// on the chain walk.

#include <cstdint>

#include "engine/support/types.h"
#include "engine/volume/rdwr_handle.h"

namespace tidyfat {

// FAT-walk callback: `label` is the current cluster's label in generic form,
// `datasector` the cluster's first sector, `structure` the caller's context.
// FALSE stops the walk normally, FAIL stops it with an error, anything else goes on.
using FatWalkCallback = int (*)(RDWRHandle handle, CLUSTER label, SECTOR datasector,
                                void** structure);

// Follows the chain from `startcluster` (2 or above) to its end. TRUE when walked
// to the end or stopped by the callback; FALSE on error, FTE_FILESYSTEM_BAD for
// a chain that loops or leads outside the volume.
[[nodiscard]] int FileTraverseFat(RDWRHandle handle, CLUSTER startcluster, FatWalkCallback func,
                                  void** structure);
// Visits clusters 2 to GetLabelsInFat - 1 in ascending order.
[[nodiscard]] int LinearTraverseFat(RDWRHandle handle, FatWalkCallback func, void** structure);

// Number of clusters in the chain; 0xFFFFFFFF on error.
[[nodiscard]] std::uint32_t CalculateFileSize(RDWRHandle handle, CLUSTER firstcluster);
// The cluster at index n of the chain (0 = firstclust); *pasttheend TRUE when the
// chain is shorter. 0 on error.
[[nodiscard]] CLUSTER GetNthFileCluster(RDWRHandle handle, CLUSTER firstclust, std::uint16_t n,
                                        std::int16_t* pasttheend);
// TRUE when some cluster of the chain is not followed by the physically next one.
[[nodiscard]] int IsFileFragmented(RDWRHandle handle, CLUSTER firstclust);

}  // namespace tidyfat
