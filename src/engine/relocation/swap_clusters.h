#pragma once
// Exchanging two clusters: afterwards each holds the data the other held, and
// every reference (labels, directory entries, dot entries, the reference
// tables) follows the data, so that every file reads the same.

#include "engine/support/types.h"
#include "engine/volume/rdwr_handle.h"

namespace tidyfat {

// Exchanges `clust1` and `clust2` (different; each free, or an allocated
// cluster of a file or directory with a referrer; a free one cleared of virtual
// files). A free one makes it a move of the other; two allocated ones go
// through the last free cluster in three single moves, so that at every write
// each file names its own data. TRUE when the clusters were exchanged; FALSE
// otherwise (nothing written when either has no referrer), with
// FTE_MEM_INSUFFICIENT when there is no free cluster to go through. A failure
// part-way leaves the moves done before it, each of them complete.
[[nodiscard]] int SwapClusters(RDWRHandle handle, CLUSTER clust1, CLUSTER clust2);

}  // namespace tidyfat
