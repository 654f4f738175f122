#include "engine/relocation/relocate_cluster.h"
#include "engine/directory/entry_filter.h"

#include "engine/directory/dir_traversal.h"
#include "engine/fat/fat_access.h"
#include "engine/fat/free_space.h"
#include "engine/relocation/dir_references.h"
#include "engine/relocation/fat_references.h"
#include "engine/support/engine_alloc.h"
#include "engine/support/error_trace.h"
#include "engine/vfs/copy_sectors.h"
#include "engine/vfs/keep_free.h"
#include "engine/vfs/vfs_bitfield.h"
#include "engine/volume/boot_sector.h"
#include "engine/volume/fsinfo.h"
#include "engine/volume/rdwr_handle.h"

namespace tidyfat {
namespace {

bool IsDeletedOrLongName(const DirectoryEntry& entry) {
    return !IsEntryConsidered(entry, NAMING_ENTRIES);
}

// Sets the ".." entry of a subdirectory of the moved directory; FALSE stops the walk.
int PreviousDirAdaptor(RDWRHandle handle, DirectoryPosition* pos, void** structure) {
    const CLUSTER newcluster = *static_cast<CLUSTER*>(*structure);
    DirectoryEntryBuffer entry{AllocateDirectoryEntry()};
    if (!entry) return Traced(FAIL);
    if (!GetDirectory(handle, pos, entry.get())) return Traced(FAIL);
    if (IsDeletedOrLongName(*entry)) return TRUE;
    if (!IsPreviousDir(*entry)) return TRUE;
    SetFirstCluster(newcluster, entry.get());
    if (!WriteDirectory(handle, pos, entry.get())) return Traced(FAIL);
    return FALSE;
}

// Sets the moved directory's "." entry and walks into each subdirectory for its "..".
int DirectoryAdaptor(RDWRHandle handle, DirectoryPosition* pos, void** structure) {
    const CLUSTER newcluster = *static_cast<CLUSTER*>(*structure);
    DirectoryEntryBuffer entry{AllocateDirectoryEntry()};
    if (!entry) return Traced(FAIL);
    if (!GetDirectory(handle, pos, entry.get())) return Traced(FAIL);
    if (IsDeletedOrLongName(*entry)) return TRUE;
    if (!IsDirectoryEntry(*entry)) return TRUE;
    if (IsCurrentDir(*entry)) {
        SetFirstCluster(newcluster, entry.get());
        if (!WriteDirectory(handle, pos, entry.get())) return Traced(FAIL);
        return TRUE;
    }
    const CLUSTER first = GetFirstCluster(entry.get());
    if (!IsPreviousDir(*entry) && first != 0) {
        if (!TraverseSubdir(handle, first, PreviousDirAdaptor, structure, TRUE))
            return Traced(FAIL);
    }
    return TRUE;
}

// Keeps the FAT32 free-cluster hint off the cluster just filled and on the one freed.
int MoveFreeClusterHint(RDWRHandle handle, CLUSTER source, CLUSTER destination) {
    CLUSTER hint = 0;
    if (!GetFreeClusterSearchStart(handle, &hint)) return Traced(FALSE);
    if (source < hint) {
        FSInfoStruct info{};
        if (!ReadFSInfo(handle, &info)) return Traced(FALSE);
        WriteFreeClusterStart(&info, source);
        if (!WriteFSInfo(handle, &info)) return Traced(FALSE);
    } else if (hint == destination && destination < source) {
        CLUSTER space = 0;
        std::uint32_t length = 0;
        if (!FindFirstFreeSpace(handle, &space, &length)) return Traced(FALSE);
    }
    return TRUE;
}

}  // namespace

int AdaptCurrentAndPreviousDirs(RDWRHandle handle, CLUSTER oldcluster, CLUSTER newcluster) {
    CLUSTER target = newcluster;
    void* context = &target;
    return TraverseSubdir(handle, oldcluster, DirectoryAdaptor, &context, TRUE);
}

int RelocateCluster(RDWRHandle handle, CLUSTER source, CLUSTER destination) {
    if (!GetFatReferedMap() && !CreateFatReferedMap(handle)) return FALSE;

    CLUSTER label = 0;
    if (!GetNthCluster(handle, destination, &label)) return Traced(FALSE);
    if (label != FREE_CLUSTER_LABEL) return Traced(FALSE);

    const SECTOR srcsector = ConvertToDataSector(handle, source);
    const SECTOR destsector = ConvertToDataSector(handle, destination);
    const std::uint32_t spc = GetSectorsPerCluster(handle);
    if (srcsector == 0 || destsector == 0 || spc == 0) return Traced(FALSE);

    CLUSTER clustervalue = 0;
    if (!ReadFatLabel(handle, source, &clustervalue)) return Traced(FALSE);

    // Find the referrer: the label of the cluster before source, or the entry
    // whose first cluster source is.
    std::int16_t referred = 0;
    if (!GetVFSBitfieldBit(GetFatReferedMap(), source, &referred)) return FALSE;
    CLUSTER fatpos = 0;
    if (referred && !FindClusterInFAT(handle, source, &fatpos)) return Traced(FALSE);
    const bool IsInFAT = fatpos != 0;

    DirectoryPosition dirpos{};
    CLUSTER dircluster = 0;
    bool DOTSprocessed = false;
    if (!IsInFAT) {
        std::int16_t found = FALSE;
        if (!FindClusterInDirectories(handle, source, &dirpos, &found)) return Traced(FALSE);
        if (!found) return Traced(FALSE);  // no referrer: this cluster cannot move
    }
    // The tables the searches above built on first use lie in free clusters,
    // maybe in destination: it is cleared of virtual files again.
    if (!EnsureClusterFree(handle, destination)) return Traced(FALSE);
    if (!IsInFAT) {
        DirectoryEntry entry{};
        if (!GetDirectory(handle, &dirpos, &entry)) return Traced(FALSE);
        if (IsDirectoryEntry(entry)) {
            // The dot entries are rewritten while the directory still lies in
            // source, so that the copy below carries them along.
            dircluster = GetFirstCluster(&entry);
            if (!AdaptCurrentAndPreviousDirs(handle, dircluster, destination)) {
                // Some of the dot entries may name destination already, a
                // cluster that is still free: turn them all back to source.
                (void)AdaptCurrentAndPreviousDirs(handle, dircluster, source);
                return Traced(FALSE);
            }
            DOTSprocessed = true;
        }
    }

    // Until the referrer names destination, a failure leaves the file whole at
    // source; the dot entries are turned back to it.
    auto undo = [&]() {
        if (DOTSprocessed) (void)AdaptCurrentAndPreviousDirs(handle, dircluster, source);
        return Traced(FALSE);
    };
    if (!CopySectors(handle, srcsector, destsector, static_cast<std::uint16_t>(spc))) return undo();
    if (!WriteFatReference(handle, destination, GeneralizeLabel(handle, clustervalue)))
        return undo();
    if (!WriteFatLabel(handle, destination, clustervalue)) return undo();
    // The data, the dot entries and destination's label are on the medium
    // before the referrer names destination.
    if (SyncSectors(handle) == -1) return undo();

    if (IsInFAT) {
        if (!WriteFatReference(handle, fatpos, destination)) return undo();
        if (!WriteFatLabel(handle, fatpos, destination)) return undo();
        if (!ClearVFSBitfieldBit(GetFatReferedMap(), source)) return FALSE;
        if (!SetVFSBitfieldBit(GetFatReferedMap(), destination)) return FALSE;
    } else {
        DirectoryEntry entry{};
        if (!GetDirectory(handle, &dirpos, &entry)) return undo();
        SetFirstCluster(destination, &entry);
        if (!WriteDirectory(handle, &dirpos, &entry)) return undo();
        if (!IndicateDirEntryMoved(source, destination)) return FALSE;
    }

    // The file is whole at destination from here on; what follows tidies up,
    // once the switch is on the medium: source is freed only after it.
    if (SyncSectors(handle) == -1) return Traced(FALSE);
    if (!WriteFatLabel(handle, source, FREE_CLUSTER_LABEL)) return Traced(FALSE);
    if (!IndicateDirClusterMoved(handle, source, destination)) return Traced(FALSE);
    if (GetFatLabelSize(handle) == FAT32 && !MoveFreeClusterHint(handle, source, destination))
        return Traced(FALSE);
    return TRUE;
}

}  // namespace tidyfat
