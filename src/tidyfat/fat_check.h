#pragma once
// The FAT part of the check before writing: the head of the first FAT, the
// other copies against it, and the chains its labels make.

#include <vector>

#include "engine/support/types.h"
#include "engine/volume/rdwr_handle.h"
#include "tidyfat/check_common.h"

namespace tidyfat::cli {

// Reads the first FAT into `next` (the label of every cluster, in the generic
// form) and compares the other FATs with it, byte for byte over the labels;
// checks FAT[0] (the media byte in the low byte, every other bit of the label
// set) and the clean mark of FAT[1] on FAT16/32.
[[nodiscard]] CheckResult CheckFats(RDWRHandle handle, const CheckLayout& layout,
                                    std::vector<CLUSTER>* next);

// One pass over the labels: every label names a cluster of the volume or none,
// no chain runs into a free or bad cluster, no two clusters lead to the same
// one; then every chain is followed once from its first cluster, and a cluster
// in use that no chain reached lies on a loop. Sets `entered` for every cluster
// that another cluster leads to.
[[nodiscard]] CheckResult CheckChains(const CheckLayout& layout, const std::vector<CLUSTER>& next,
                                      ClusterBits* entered);

}  // namespace tidyfat::cli
