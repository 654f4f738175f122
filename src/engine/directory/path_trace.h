#pragma once
// The reverse of path lookup: the full path of a file named by the position of
// its entry or by any of its clusters ("\" and the components, separated by
// "\"), and the entry of the directory that holds a given entry. The climb goes
// from a directory slot back through the FAT to the directory's first cluster,
// through its ".." entry to the parent, and in the parent to the entry that
// names the directory. Chains are followed backwards through the FAT reference
// table of the relocation layer, which the first call builds.

#include <cstddef>

#include "engine/directory/dir_entry.h"
#include "engine/support/types.h"
#include "engine/volume/rdwr_handle.h"

namespace tidyfat {

// The full path of the entry at `pos` into `result` (`resultsize` bytes, the
// terminating zero included). TRUE, or FALSE on failure, for a path longer than
// the buffer, and (FTE_FILESYSTEM_BAD) for a damaged tree: a directory that no
// entry of its parent names, or a climb that never reaches the root.
[[nodiscard]] int TraceFullPathName(RDWRHandle handle, const DirectoryPosition* pos, char* result,
                                    std::size_t resultsize);
// The full path of the file or directory whose chain holds `cluster`. TRUE or FALSE.
[[nodiscard]] int TraceClusterPathName(RDWRHandle handle, CLUSTER cluster, char* result,
                                       std::size_t resultsize);
// The position of the entry that names the directory holding `thisPos`. TRUE;
// FALSE when `thisPos` lies in the root directory (no entry names it) or the
// parent cannot be determined; FAIL on other failures, a damaged tree included.
[[nodiscard]] int TracePreviousDir(RDWRHandle handle, const DirectoryPosition* thisPos,
                                   DirectoryPosition* previousPos);
// The first cluster of the directory whose data hold `pos`; 0 on failure and
// for a position in the fixed root directory.
[[nodiscard]] CLUSTER GetSurroundingCluster(RDWRHandle handle, const DirectoryPosition* pos);
// The position of the entry of the chain that holds `cluster`: TRUE, FALSE when
// no entry names the chain (or for cluster 0), FAIL on failure.
[[nodiscard]] int GetSurroundingFile(RDWRHandle handle, CLUSTER cluster, DirectoryPosition* result);
// In the directory `parentcluster` (0 = the root), the entry other than "." and
// ".." whose first cluster is `cluster`: TRUE with `pos` set; FALSE on failure
// and (FTE_FILESYSTEM_BAD) when no entry names it.
[[nodiscard]] int FindPointingPosition(RDWRHandle handle, CLUSTER parentcluster, CLUSTER cluster,
                                       DirectoryPosition* pos);
// Puts `front` before the text in `string` (`size` bytes); FALSE, leaving the
// text as it was, when the result would not fit.
[[nodiscard]] int AddToFrontOfString(char* string, std::size_t size, const char* front);

}  // namespace tidyfat
