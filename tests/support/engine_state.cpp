#include "tests/support/engine_state.h"

#include "engine/fat/free_space.h"
#include "engine/support/backup_pool.h"
#include "engine/support/engine_alloc.h"
#include "engine/support/error_trace.h"
#include "engine/support/guaranteed_memory.h"
#include "engine/vfs/virtual_file.h"

namespace tidyfat::testing {

void ResetEngineState() {
    for (int i = 0; i < VIRTUAL_FILE_SLOTS; i++) DeleteVirtualFile(GetVirtualFileSlot(i));
    SetAllocationFaultCountdown(0);
    UntrackFTEErrors();
    ClearFTEerror();
    ResetFreeSpaceCursor();
    FreeBackupMemory();
    FreeGuaranteedMemory();
}

}  // namespace tidyfat::testing
