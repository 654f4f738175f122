#include "tests/support/engine_state.h"

#include "engine/defrag/host_interface.h"
#include "engine/support/backup_pool.h"
#include "engine/support/engine_alloc.h"
#include "engine/support/error_trace.h"
#include "engine/support/guaranteed_memory.h"
#include "engine/volume/volume_release.h"

namespace tidyfat::testing {

void ResetEngineState() {
    // What belongs to a volume (virtual files, maps, reference tables, entry
    // list, free-space cursor, caches) goes when the volume closes; only what
    // the engine keeps for the whole process is reset here.
    InstallHost(nullptr);
    SetAllocationFaultCountdown(0);
    UntrackFTEErrors();
    ClearFTEerror();
    FreeBackupMemory();
    FreeGuaranteedMemory();
}

void ResetEngineState(RDWRHandle handle) {
    ReleaseVolumeState(handle);
    ResetEngineState();
}

}  // namespace tidyfat::testing
