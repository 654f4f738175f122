#pragma once
// Moving one allocated cluster to a free one, with every reference to it: the
// FAT label or directory entry that names it, the dot entries of a moved
// directory, the FAT32 free-cluster hint and the reference tables.

#include "engine/directory/dir_entry.h"
#include "engine/support/types.h"
#include "engine/volume/rdwr_handle.h"

namespace tidyfat {

// Moves `source` (allocated, with a referrer) to `destination` (free in the FAT
// and cleared of virtual files). TRUE when the cluster was moved.
[[nodiscard]] int RelocateCluster(RDWRHandle handle, CLUSTER source, CLUSTER destination);
// The "." entry of the directory that starts at `oldcluster` and the ".." entries
// of its subdirectories now name `newcluster`.
[[nodiscard]] int AdaptCurrentAndPreviousDirs(RDWRHandle handle, CLUSTER oldcluster,
                                              CLUSTER newcluster);

}  // namespace tidyfat
