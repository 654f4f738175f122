#pragma once
// The map of clusters that must never move: those of hidden and system files
// and directories and, on FAT32, of the root directory. Built once by the host
// after opening the volume; every method asks it before moving a cluster.

#include "engine/support/types.h"
#include "engine/volume/rdwr_handle.h"
#include "tidyfat/engine/defrag.h"

namespace tidyfat {

// *isMovable = 1 when the cluster may move, else 0. The map of `handle` must exist.
[[nodiscard]] int IsClusterMovable(RDWRHandle handle, CLUSTER cluster, int* isMovable);

// IsClusterMovable for clusters asked in ascending order, as the scans over the
// whole volume ask: one search of the map per unmovable cluster instead of one
// bit read per cluster. The map must exist and must not change meanwhile.
class MovableClusterScan {
  public:
    explicit MovableClusterScan(RDWRHandle handle) : handle_(handle) {}
    // As IsClusterMovable; `cluster` is not below the one asked before.
    [[nodiscard]] int IsMovable(CLUSTER cluster, int* isMovable);

  private:
    RDWRHandle handle_;
    bool searched_ = false;
    CLUSTER nextFixed_ = 0;  // the first unmovable cluster at or after the last asked
};

}  // namespace tidyfat
