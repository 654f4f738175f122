#include "engine/defrag/dispatcher.h"

#include "engine/defrag/crunch.h"
#include "engine/defrag/full_defrag.h"
#include "engine/defrag/host_interface.h"
#include "engine/defrag/ordered_placement.h"
#include "engine/defrag/unfragment.h"
#include "engine/relocation/dir_references.h"
#include "engine/relocation/fat_references.h"
#include "engine/support/engine_assert.h"
#include "engine/support/error_trace.h"
#include "engine/vfs/vfs_invariant.h"
#include "engine/volume/boot_sector.h"
#include "engine/volume/dirty_mark.h"
#include "engine/volume/fat_backup.h"
#include "engine/volume/fat_copies.h"

namespace tidyfat {
namespace {

using Method = int (*)(RDWRHandle);

Method MethodFor(int method) {
    switch (method) {
        case METHOD_FULL:
            return FullyDefragmentVolume;
        case METHOD_UNFRAGMENT:
            return UnfragmentFiles;
        case METHOD_FILES_FIRST:
            return FilesFirstDefrag;
        case METHOD_DIRS_FIRST:
            return DirectoriesFirstDefrag;
        case METHOD_DIRS_WITH_FILES:
            return DirectoriesWithFilesDefrag;
        case METHOD_CRUNCH:
            return CrunchVolume;
        default:
            return nullptr;
    }
}

}  // namespace

int EndRun(RDWRHandle handle, int result) {
    // Whatever the run did, the other FATs are brought up to date with the
    // first (unless they hold it already: a run that changed nothing writes
    // nothing) and the relocation tables are released. A run whose copies
    // could not be brought up to date has met a read or write error on the
    // volume and is no success, though the first FAT is sound; it leaves the
    // dirty mark for fsck.fat. Else the mark comes off after the last write.
    const int agree = FatCopiesAgree(handle);
    const bool copied = agree == TRUE || BackupFat(handle);
    if ((agree == FAIL || !copied) && result == TRUE) result = Traced(FALSE);
    (void)CommitCache();
    DestroyDirReferedTable();
    DestroyFatReferedMap();
    DestroyFatReferedTable();
    if (copied) {
        if (!ClearDirtyMark(handle) && result == TRUE) result = Traced(FALSE);
    } else {
        ForgetDirtyMark(handle);
    }
    return result;
}

int DefragFAT(int method) {
    const Method run = MethodFor(method);
    FTE_ASSERT(run != nullptr);
    RDWRHandle handle = GetCurrentVolumeHandle();
    if (!handle) return FALSE;
    // The engine works on the first FAT and copies it over the others at the
    // end; a FAT32 volume whose flags make another FAT the only one in use
    // would have its live FAT overwritten by a stale one.
    const int mirrored = FatsAreMirrored(handle);
    if (mirrored == FAIL) return Traced(FALSE);
    if (mirrored == FALSE) return TracedError(FTE_FILESYSTEM_BAD, FALSE);
    ForgetStopRequest();
    // The volume is marked dirty just before the run's first write.
    ArmDirtyMark(handle);

    LargeMessage("Defragmenting volume . . .");
    SmallMessage(" Defragmenting volume . . .");
    int result = run(handle);
    if (result == TRUE && !CheckVirtualFilesOutsideChains(handle)) result = Traced(FALSE);

    result = EndRun(handle, result);
    if (result == TRUE) LogMessage("Volume successfully defragmented.\n");
    return result;
}

}  // namespace tidyfat
