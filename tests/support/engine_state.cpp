#include "tests/support/engine_state.h"

#include "engine/fat/free_space.h"
#include "engine/support/engine_alloc.h"
#include "engine/support/error_trace.h"

namespace tidyfat::testing {

void ResetEngineState() {
    SetAllocationFaultCountdown(0);
    UntrackFTEErrors();
    ClearFTEerror();
    ResetFreeSpaceCursor();
}

}  // namespace tidyfat::testing
