#pragma once
// Debug and test builds keep a model of which clusters each virtual file holds,
// kept in step by the virtual-file layer, and make two mistakes loud as engine
// assertions naming the cluster: file or directory data written into a cluster
// a virtual file holds, and a cluster of a virtual file left in a chain. In
// release builds every call here is empty.

#include "engine/support/types.h"
#include "engine/vfs/virtual_file.h"

namespace tidyfat {

// `entry` holds `cluster` from now on.
void NoteVirtualClusterTaken(const VirtualDirectoryEntry* entry, CLUSTER cluster);
// `entry` no longer holds `cluster`.
void NoteVirtualClusterLeft(const VirtualDirectoryEntry* entry, CLUSTER cluster);
// `entry` holds no cluster any more.
void NoteVirtualFileGone(const VirtualDirectoryEntry* entry);

// Asserts that no cluster a virtual file of `handle` holds has a label that is
// not free; a successful method ends with it. FALSE when a label cannot be
// read: the run met a read error and is no success.
[[nodiscard]] int CheckVirtualFilesOutsideChains(RDWRHandle handle);

}  // namespace tidyfat
