#pragma once
// The directory part of the check before writing: one walk of the tree, every
// directory read once, every entry read as fsck.fat reads it.

#include <vector>

#include "engine/support/types.h"
#include "engine/volume/rdwr_handle.h"
#include "tidyfat/check_common.h"

namespace tidyfat::cli {

// Walks the tree from the root: first clusters of entries (inside the volume,
// at the head of a chain no other entry owns), "." and ".." of every directory,
// sizes against chains, entries behind the end mark of a directory, and at the
// end the chains in use by no entry. `next` holds the first FAT in generic
// form, `entered` the clusters another cluster leads to (see CheckChains).
[[nodiscard]] CheckResult CheckTree(RDWRHandle handle, const CheckLayout& layout,
                                    const std::vector<CLUSTER>& next, const ClusterBits& entered);

}  // namespace tidyfat::cli
