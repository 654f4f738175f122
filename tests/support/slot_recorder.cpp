/*
 * Reduces directory positions to comparable slots and supplies a walk callback that logs each
 * slot.
 */
#include "tests/support/slot_recorder.h"

namespace tidyfat::testing {

Slot SlotOf(const DirectoryPosition& pos) {
    return {pos.sector, pos.offset};
}

std::vector<Slot> SlotsOf(const std::vector<DirectoryPosition>& positions) {
    std::vector<Slot> slots;
    for (const DirectoryPosition& pos : positions) slots.push_back(SlotOf(pos));
    return slots;
}

int RecordSlot(RDWRHandle, DirectoryPosition* pos, void** structure) {
    auto* recorder = static_cast<SlotRecorder*>(*structure);
    recorder->slots.push_back(SlotOf(*pos));
    // The slot is already stored, so size() is this call's number: with answerAt 2, the second
    // call gets special.
    if (recorder->answerAt != 0 && recorder->slots.size() == recorder->answerAt)
        return recorder->special;
    return recorder->answer;
}

}  // namespace tidyfat::testing
