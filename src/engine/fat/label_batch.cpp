/*
 * Collects FAT labels in a fixed array and passes them to WriteFatLabels together while their
 * sector spans nest. A label outside the pending span, or a full array, forces a flush first, and
 * lookups see pending labels before the FAT.
 */
#include "engine/fat/label_batch.h"

#include "engine/support/error_trace.h"

namespace tidyfat {

FatLabelBatch::FatLabelBatch(RDWRHandle handle) : handle_(handle) {}

FatLabelBatch::~FatLabelBatch() {
    (void)Flush();
}

int FatLabelBatch::Write(CLUSTER labelnr, CLUSTER label) {
    if (labelsize_ == 0) {
        labelsize_ = GetFatLabelSize(handle_);
        if (labelsize_ == 0) return Traced(FALSE);
    }
    std::uint32_t first = 0;
    std::uint32_t sectors = 0;
    FatLabelSectors(labelsize_, labelnr, &first, &sectors);
    // The label joins the pending ones when one of the two spans holds the
    // other: the same sector, or the two sectors of a straddling label.
    const bool inside = first >= first_ && first + sectors <= first_ + sectors_;
    const bool around = first <= first_ && first_ + sectors_ <= first + sectors;
    if (count_ > 0 && (count_ == kMaxPending || !(inside || around))) {
        if (!Flush()) return Traced(FALSE);
    }
    // With sector 0 pending, FAT12 label 341 (bytes 511 and 512) widens the span to sectors 0 and
    // 1.
    if (count_ == 0 || around) {
        first_ = first;
        sectors_ = sectors;
    }
    pending_[count_++] = {labelnr, label};
    return TRUE;
}

int FatLabelBatch::Flush() {
    if (count_ == 0) return TRUE;
    const std::uint32_t count = count_;
    // Emptied before the write, so a failed batch is not retried by the destructor.
    count_ = 0;
    if (!WriteFatLabels(handle_, pending_, count)) return Traced(FALSE);
    return TRUE;
}

int FatLabelBatch::GetNthCluster(CLUSTER n, CLUSTER* label) {
    // Newest first, so a label written twice yields its latest value.
    for (std::uint32_t i = count_; i-- > 0;) {
        if (pending_[i].labelnr == n) {
            *label = pending_[i].label;
            return TRUE;
        }
    }
    if (!tidyfat::GetNthCluster(handle_, n, label)) return Traced(FALSE);
    return TRUE;
}

}  // namespace tidyfat
