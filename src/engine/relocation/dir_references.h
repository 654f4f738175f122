#pragma once
// Which directory entry names a cluster as its first cluster (the directory
// reference table) and which clusters hold directory entries
// (ClustersInDirectoriesMap). Built on first use by a walk of the whole tree and
// kept in step by the relocation operations.

#include "engine/directory/dir_entry.h"
#include "engine/support/types.h"
#include "engine/vfs/virtual_file.h"
#include "engine/volume/rdwr_handle.h"

namespace tidyfat {

// The position of the entry whose first cluster is `tofind`; *found FALSE when none.
[[nodiscard]] int FindClusterInDirectories(RDWRHandle handle, CLUSTER tofind,
                                           DirectoryPosition* result, std::int16_t* found);
// The entry that named `source` now names `destination`.
[[nodiscard]] int IndicateDirEntryMoved(CLUSTER source, CLUSTER destination);
// The contents of cluster `source` now lie in `destination`: recorded positions follow.
[[nodiscard]] int IndicateDirClusterMoved(RDWRHandle handle, CLUSTER source, CLUSTER destination);
// Clusters `cluster1` and `cluster2` changed contents, and the entries that named
// either as first cluster now name the other: their units and the recorded
// positions lying in either cluster follow. TRUE while the table does not exist.
[[nodiscard]] int IndicateDirClustersSwapped(RDWRHandle handle, CLUSTER cluster1, CLUSTER cluster2);
// Releases the table and the map.
void DestroyDirReferedTable();
// ClustersInDirectoriesMap's bit field, or null while it does not exist.
[[nodiscard]] VirtualDirectoryEntry* GetClustersInDirectoriesMap();

}  // namespace tidyfat
