#pragma once
// Labels of one step of a move that go to the volume together: those that fall
// into the same FAT sector are written as one. Only for labels that no chain
// can reach while they are written (the labels of a new run before the switch
// of its referrer, the freeing of an old run nothing refers to any more), so
// that it does not matter which of them reaches the volume first. A label in
// another sector than the pending ones writes those out first: the writes keep
// the order of the labels. A FAT12 label that straddles two sectors goes out
// in one write of both, together with the labels of those sectors.

#include <cstdint>

#include "engine/fat/fat_access.h"
#include "engine/support/types.h"
#include "engine/volume/rdwr_handle.h"

namespace tidyfat {

class FatLabelBatch {
  public:
    explicit FatLabelBatch(RDWRHandle handle);
    // Writes what is still pending; callers Flush first to learn the result.
    ~FatLabelBatch();
    FatLabelBatch(const FatLabelBatch&) = delete;
    FatLabelBatch& operator=(const FatLabelBatch&) = delete;

    // Cluster `labelnr` gets `label` (generic form); written when a label of
    // another sector follows, or at Flush.
    [[nodiscard]] int Write(CLUSTER labelnr, CLUSTER label);
    // Writes the pending labels: TRUE, or FALSE when that write failed.
    [[nodiscard]] int Flush();
    // The label of cluster n in generic form, the pending labels included.
    [[nodiscard]] int GetNthCluster(CLUSTER n, CLUSTER* label);

  private:
    // FAT12 fills two sectors with at most 683 labels.
    static constexpr std::uint32_t kMaxPending = 1024;

    RDWRHandle handle_;
    int labelsize_ = 0;
    std::uint32_t first_ = 0;  // the pending labels' sectors, from the FAT start
    std::uint32_t sectors_ = 0;
    std::uint32_t count_ = 0;
    FatLabelWrite pending_[kMaxPending];
};

}  // namespace tidyfat
