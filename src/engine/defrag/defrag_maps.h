#pragma once
// The maps a method builds for itself: the fast-select map (first clusters of
// the movable files and directories still to be placed) and the not-fragmented
// map (clusters already where they will stay). A cluster set in the
// not-fragmented map is never set in the fast-select map.

#include "engine/directory/dir_entry.h"
#include "engine/support/types.h"
#include "engine/vfs/virtual_file.h"
#include "engine/volume/rdwr_handle.h"

namespace tidyfat {

// What ConsideredFirstCluster makes of a first cluster that names no cluster
// of the volume.
enum class BadFirstCluster {
    kFail,      // damage: FAIL with FTE_FILESYSTEM_BAD
    kPassOver,  // the entry is not considered
};

// The first cluster of a movable entry (IsMovableEntry) at `pos` in *first, or
// 0 when the entry is not movable or names no cluster: TRUE, or FAIL.
[[nodiscard]] int ConsideredFirstCluster(RDWRHandle handle, DirectoryPosition* pos, CLUSTER* first,
                                         BadFirstCluster bad);

// 1 on success, -1 on failure.
[[nodiscard]] int CreateFastSelectMap(RDWRHandle handle);
// 1 on success, -1 on failure. The fast-select map must exist.
[[nodiscard]] int CreateNotFragmentedMap(RDWRHandle handle);
void DestroyFastSelectMap();
void DestroyNotFragmentedMap();
[[nodiscard]] VirtualDirectoryEntry* GetFastSelectMap();
[[nodiscard]] VirtualDirectoryEntry* GetNotFragmentedMap();
// place ... place + length - 1 are in place: set in the not-fragmented map and
// cleared in the fast-select map.
[[nodiscard]] int MarkFileAsContinous(CLUSTER place, CLUSTER length);
// Swaps two clusters' bits in both maps.
[[nodiscard]] int SwapClustersInFastSelectMap(CLUSTER cluster1, CLUSTER cluster2);

}  // namespace tidyfat
