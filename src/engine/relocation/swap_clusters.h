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
// through a memory buffer of one cluster or, without one (always for 128
// sectors per cluster), through a free cluster in three moves. TRUE when the
// clusters were exchanged; FALSE otherwise, with FTE_MEM_INSUFFICIENT when the
// three moves find no free cluster.
[[nodiscard]] int SwapClusters(RDWRHandle handle, CLUSTER clust1, CLUSTER clust2);

}  // namespace tidyfat
