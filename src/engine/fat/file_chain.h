#pragma once
// Making on-disk structures grow: a file entry's first cluster, one more cluster
// at the end of a chain, and a slot for a new directory entry, growing the
// directory by a zeroed cluster when it has no never-used slot left.
//
// A new chain starts at the first free cluster from the search start; an
// extension takes the free cluster nearest behind (else before) the chain's
// last cluster. A cluster taken is first cleared of virtual files, and on FAT32
// the FSInfo free-cluster count follows. These operations do not keep the
// reference tables of the relocation layer in step: they must not run while
// those tables exist.

#include "engine/directory/dir_entry.h"
#include "engine/support/types.h"
#include "engine/volume/rdwr_handle.h"

namespace tidyfat {

// Gives the entry at `pos`, which owns no cluster yet, a chain of one cluster.
// TRUE with `newcluster` set; FALSE when no cluster is free; FAIL on error and
// for an entry that already owns clusters (they would be lost).
[[nodiscard]] int CreateFileChain(RDWRHandle handle, const DirectoryPosition* pos,
                                  CLUSTER* newcluster);
// Appends one cluster to the chain through `firstcluster` (any of its
// clusters). TRUE with `newcluster` set; FALSE when no cluster is free; FAIL on
// error, with FTE_FILESYSTEM_BAD for a chain that breaks, loops or leaves the volume.
[[nodiscard]] int ExtendFileChain(RDWRHandle handle, CLUSTER firstcluster, CLUSTER* newcluster);
// The first free cluster from `spil` upwards, else from `spil` downwards; 0
// when none is free; 0xFFFFFFFF on error.
[[nodiscard]] CLUSTER FindFreeCluster(RDWRHandle handle, CLUSTER spil);

// A slot for a new entry in the directory starting at `firstcluster` (0 = the
// root): TRUE with `pos` set; FALSE when there is no room; FAIL on error.
[[nodiscard]] int AddDirectory(RDWRHandle handle, CLUSTER firstcluster, DirectoryPosition* pos);
// AddDirectory for the fixed root of FAT12/FAT16: the first never-used slot,
// else the first deleted one, else FALSE.
[[nodiscard]] int AddRootDirectory(RDWRHandle handle, DirectoryPosition* pos);
// AddDirectory for a cluster-chain directory: the never-used slot that ends the
// directory when it lies in its last cluster, else the first slot of a new
// zeroed cluster appended to it, else (no free cluster) its first deleted slot.
[[nodiscard]] int AddSubDirectory(RDWRHandle handle, CLUSTER firstcluster, DirectoryPosition* pos);
// The first never-used slot of `cluster`: TRUE with `pos` set, FALSE when none, FAIL.
[[nodiscard]] int GetLastEntryInCluster(RDWRHandle handle, CLUSTER cluster, DirectoryPosition* pos);
// Zero-fills every sector of `cluster`. TRUE or FALSE.
[[nodiscard]] int InitialiseNewCluster(RDWRHandle handle, CLUSTER cluster);
// The first deleted slot of the directory: TRUE with `pos` set, FALSE when none, FAIL.
[[nodiscard]] int GetFirstDeletedEntry(RDWRHandle handle, CLUSTER firstcluster,
                                       DirectoryPosition* pos);

}  // namespace tidyfat
