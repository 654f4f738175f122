#pragma once
// The walk over every slot of every directory of the volume: the root first,
// then the subdirectories depth first in slot order, without recursion and with
// a stack of fixed size.

#include <cstdint>

#include "engine/directory/dir_entry.h"
#include "engine/directory/dir_traversal.h"
#include "engine/support/types.h"
#include "engine/volume/rdwr_handle.h"

namespace tidyfat {

// Levels of directories below the root that the walk can go down.
inline constexpr unsigned MAX_DIRECTORY_DEPTH = 128;

// Hands every slot of every directory, up to each directory's end marker, to
// `func`, which must answer exactly TRUE (go on), FALSE (stop; the walk answers
// TRUE) or FAIL. TRUE when the whole tree was walked or the callback stopped the
// walk; FALSE on error, on any other callback answer, on a tree deeper than
// MAX_DIRECTORY_DEPTH levels, and (FTE_FILESYSTEM_BAD) on a tree that enters
// more directories than the volume has clusters. A subdirectory entry whose
// first cluster names no cluster of the volume is passed but not entered.
[[nodiscard]] int WalkDirectoryTree(RDWRHandle handle, DirectoryWalkCallback func,
                                    void** structure);

// Position of subdirectory entry number `n` (counted from 0 in slot order,
// "." and ".." not counted) of the directory starting at `cluster` (0 = the
// root). TRUE, with `result` set only when that entry exists; FALSE on error.
[[nodiscard]] int GetNthSubDirectoryPosition(RDWRHandle handle, CLUSTER cluster, std::uint32_t n,
                                             DirectoryPosition* result);

}  // namespace tidyfat
