#pragma once
// The directory part of the check before writing: one walk of the tree, every
// directory read once, every entry read as fsck.fat reads it.

#include "engine/check/check_common.h"
#include "engine/support/types.h"
#include "engine/volume/rdwr_handle.h"

namespace tidyfat::check {

// Walks the tree from the root: first clusters of entries (inside the volume,
// at the head of a chain no other entry owns), "." and ".." of every directory,
// sizes against chains, entries behind the end mark of a directory, and at the
// end the chains in use by no entry. `marks` holds the clusters in use and
// those another cluster leads to (see CheckChains); the heads that entries
// claim become owned.
[[nodiscard]] CheckResult CheckTree(RDWRHandle handle, const CheckLayout& layout,
                                    ClusterMarks* marks);

}  // namespace tidyfat::check
