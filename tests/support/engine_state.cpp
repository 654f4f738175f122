#include "tests/support/engine_state.h"

#include "engine/defrag/defrag_maps.h"
#include "engine/defrag/fixed_cluster_map.h"
#include "engine/defrag/host_interface.h"
#include "engine/fat/free_space.h"
#include "engine/relocation/dir_references.h"
#include "engine/relocation/fat_references.h"
#include "engine/support/backup_pool.h"
#include "engine/support/engine_alloc.h"
#include "engine/support/error_trace.h"
#include "engine/support/guaranteed_memory.h"
#include "engine/vfs/virtual_file.h"

namespace tidyfat::testing {

void ResetEngineState() {
    // The tables and maps live in virtual files: they go first, through their
    // own operations, so that none is left naming a deleted slot.
    DestroyDirReferedTable();
    DestroyFatReferedMap();
    DestroyFatReferedTable();
    DestroyNotFragmentedMap();
    DestroyFastSelectMap();
    DestroyFixedClusterMap();
    InstallHost(nullptr);
    for (int i = 0; i < VIRTUAL_FILE_SLOTS; i++) DeleteVirtualFile(GetVirtualFileSlot(i));
    ReleaseClustersForMove();
    SetAllocationFaultCountdown(0);
    UntrackFTEErrors();
    ClearFTEerror();
    ResetFreeSpaceCursor();
    FreeBackupMemory();
    FreeGuaranteedMemory();
}

}  // namespace tidyfat::testing
