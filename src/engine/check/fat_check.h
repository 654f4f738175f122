#pragma once
// The FAT part of the check before writing: the head of the first FAT, the
// other copies against it, and the chains its labels make. The FAT is read a
// few blocks at a time and decoded by the FAT layer; what is kept of it is the
// two bits per cluster of ClusterMarks.

#include <cstdint>

#include "engine/check/check_common.h"
#include "engine/support/types.h"
#include "engine/volume/rdwr_handle.h"

namespace tidyfat::check {

// Reads the first FAT and compares the other FATs with it, byte for byte over
// the labels; checks FAT[0] (the media byte in the low byte, every other bit of
// the label set) and the clean mark of FAT[1] on FAT16/32. Marks every cluster
// in use and counts the free ones into `freeClusters`.
[[nodiscard]] CheckResult CheckFats(RDWRHandle handle, const CheckLayout& layout,
                                    ClusterMarks* marks, std::uint32_t* freeClusters);

// One pass over the labels: every label names a cluster of the volume or none,
// no chain runs into a free or bad cluster, no two clusters lead to the same
// one; then every chain is followed once from its first cluster, and a cluster
// in use that no chain reached lies on a loop. Marks every cluster that another
// cluster leads to as entered.
[[nodiscard]] CheckResult CheckChains(RDWRHandle handle, const CheckLayout& layout,
                                      ClusterMarks* marks);

// The label of cluster `c` in generic form, through the FAT layer; false when
// the FAT cannot be read.
[[nodiscard]] bool ReadLabel(RDWRHandle handle, CLUSTER c, CLUSTER* label);

}  // namespace tidyfat::check
