#pragma once
// A directory-walk callback that records the slots it is given and answers as
// told, for tests of the directory walks.

#include <cstddef>
#include <utility>
#include <vector>

#include "engine/directory/dir_entry.h"
#include "engine/support/types.h"
#include "engine/volume/rdwr_handle.h"

namespace tidyfat::testing {

// A slot as (sector, offset), comparable and printable in test expectations.
using Slot = std::pair<SECTOR, int>;
[[nodiscard]] Slot SlotOf(const DirectoryPosition& pos);
[[nodiscard]] std::vector<Slot> SlotsOf(const std::vector<DirectoryPosition>& positions);

struct SlotRecorder {
    std::vector<Slot> slots;
    std::size_t answerAt = 0;  // the call (1 = the first) answered with `special`; 0: none
    int special = FALSE;
    int answer = TRUE;  // every other call's answer
};

// Records *pos in the SlotRecorder that *structure points to.
int RecordSlot(RDWRHandle handle, DirectoryPosition* pos, void** structure);

}  // namespace tidyfat::testing
