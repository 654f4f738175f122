#include "engine/fat/file_chain.h"

#include <algorithm>
#include <cstring>

#include "engine/directory/dir_traversal.h"
#include "engine/directory/root_dir.h"
#include "engine/fat/fat_access.h"
#include "engine/fat/free_space.h"
#include "engine/support/engine_alloc.h"
#include "engine/support/engine_assert.h"
#include "engine/support/error_trace.h"
#include "engine/vfs/keep_free.h"
#include "engine/volume/boot_sector.h"
#include "engine/volume/fsinfo.h"

namespace tidyfat {
namespace {

constexpr CLUSTER kSearchError = 0xFFFFFFFF;

bool IsDataCluster(CLUSTER cluster, std::uint32_t labels) {
    return cluster >= 2 && cluster < labels;
}

// The last cluster of the chain through `first`: TRUE, or FAIL with
// FTE_FILESYSTEM_BAD when the chain runs into a free or bad cluster, leaves the
// volume or loops (more steps than the volume has clusters).
int FindLastCluster(RDWRHandle handle, CLUSTER first, CLUSTER* last) {
    const std::uint32_t labels = GetLabelsInFat(handle);
    if (labels == 0) return Traced(FAIL);
    CLUSTER current = first;
    for (std::uint32_t steps = 0; steps < labels; steps++) {
        if (!IsDataCluster(current, labels)) return TracedError(FTE_FILESYSTEM_BAD, FAIL);
        CLUSTER label = 0;
        if (!GetNthCluster(handle, current, &label)) return Traced(FAIL);
        if (label == END_OF_CHAIN_LABEL) {
            *last = current;
            return TRUE;
        }
        if (label == FREE_CLUSTER_LABEL || label == BAD_CLUSTER_LABEL)
            return TracedError(FTE_FILESYSTEM_BAD, FAIL);
        current = label;
    }
    return TracedError(FTE_FILESYSTEM_BAD, FAIL);
}

// Books one more used cluster: the largest relocatable size kept in the handle
// counts free clusters and is computed again, and on FAT32 the FSInfo
// free-cluster count, where one is kept, goes down by one.
int CountClusterTaken(RDWRHandle handle) {
    handle->hasMaxRelocSize = FALSE;
    const int labelsize = GetFatLabelSize(handle);
    if (labelsize == 0) return Traced(FALSE);
    if (labelsize != FAT32) return TRUE;
    FSInfoBuffer info{AllocateFSInfo()};
    if (!info) return Traced(FALSE);
    if (!ReadFSInfo(handle, info.get())) return Traced(FALSE);
    if (info->LeadSignature != FSINFO_LEAD_SIGNATURE ||
        info->StructSignature != FSINFO_STRUCT_SIGNATURE)
        return TRUE;  // no FSInfo record to keep
    const std::uint32_t count = info->FreeClusterCount;
    if (count == 0xFFFFFFFF || count == 0) return TRUE;  // no count recorded
    WriteFreeClusterCount(info.get(), count - 1);
    if (!WriteFSInfo(handle, info.get())) return Traced(FALSE);
    return TRUE;
}

// Appends the free cluster `free` behind `last`, the end of a chain. The new
// cluster is cleared of virtual files, zeroed when asked, and ended before
// `last` is linked to it, so the chain never leads into a cluster that is not
// ready. Every failure leaves the chain as it was.
int AppendCluster(RDWRHandle handle, CLUSTER last, CLUSTER free, bool zero) {
    if (!EnsureClusterFree(handle, free)) return Traced(FAIL);
    if (zero && !InitialiseNewCluster(handle, free)) return Traced(FAIL);
    if (!WriteFatLabel(handle, free, END_OF_CHAIN_LABEL)) {
        (void)WriteFatLabel(handle, free, FREE_CLUSTER_LABEL);
        return Traced(FAIL);
    }
    if (!WriteFatLabel(handle, last, free)) {
        (void)WriteFatLabel(handle, last, END_OF_CHAIN_LABEL);
        (void)WriteFatLabel(handle, free, FREE_CLUSTER_LABEL);
        return Traced(FAIL);
    }
    if (!CountClusterTaken(handle)) {
        (void)WriteFatLabel(handle, last, END_OF_CHAIN_LABEL);
        (void)WriteFatLabel(handle, free, FREE_CLUSTER_LABEL);
        return Traced(FAIL);
    }
    return TRUE;
}

// The first never-used slot of the directory, the one that ends it.
int FindEndMarker(RDWRHandle handle, CLUSTER firstcluster, DirectoryPosition* pos) {
    struct Pipe {
        DirectoryPosition* pos;
        std::int16_t found;
    } pipe{pos, FALSE};
    void* context = &pipe;
    auto finder = [](RDWRHandle h, DirectoryPosition* slot, void** structure) {
        auto* p = static_cast<Pipe*>(*structure);
        DirectoryEntry entry;
        if (!GetDirectory(h, slot, &entry)) return Traced(FAIL);
        if (!IsLastLabel(entry)) return TRUE;
        *p->pos = *slot;
        p->found = TRUE;
        return FALSE;
    };
    if (!TraverseSubdir(handle, firstcluster, finder, &context, FALSE)) return Traced(FAIL);
    return pipe.found;
}

struct DeletedPipe {
    DirectoryPosition* pos;
    std::int16_t found;
};

int DeletedEntryFinder(RDWRHandle handle, DirectoryPosition* pos, void** structure) {
    auto* pipe = static_cast<DeletedPipe*>(*structure);
    DirectoryEntryBuffer entry{AllocateDirectoryEntry()};
    if (!entry) return Traced(FAIL);
    if (!GetDirectory(handle, pos, entry.get())) return Traced(FAIL);
    if (!IsDeletedLabel(*entry)) return TRUE;
    *pipe->pos = *pos;
    pipe->found = TRUE;
    return FALSE;
}

}  // namespace

int CreateFileChain(RDWRHandle handle, const DirectoryPosition* pos, CLUSTER* newcluster) {
    FTE_ASSERT(pos != nullptr && newcluster != nullptr);
    // An entry that owns clusters already would lose them; it is refused before
    // anything, the FSInfo hint included, is written.
    DirectoryEntry entry;
    if (!GetDirectory(handle, pos, &entry)) return Traced(FAIL);
    if (GetFirstCluster(&entry) != 0) return Traced(FAIL);
    const DirectoryEntry original = entry;

    CLUSTER space = 0;
    std::uint32_t length = 0;
    if (!FindFirstFreeSpace(handle, &space, &length)) return Traced(FAIL);
    // On FAT32 the search starts at the FSInfo hint, which may lie above every
    // free cluster; only a search from the start can say that none is free.
    if (space == 0 && !ActualyFindSpace(handle, 2, &space, &length)) return Traced(FAIL);
    if (space == 0) return FALSE;

    if (!EnsureClusterFree(handle, space)) return Traced(FAIL);
    if (!WriteFatLabel(handle, space, END_OF_CHAIN_LABEL)) {
        (void)WriteFatLabel(handle, space, FREE_CLUSTER_LABEL);
        return Traced(FAIL);
    }
    SetFirstCluster(space, &entry);
    if (!WriteDirectory(handle, pos, &entry)) {
        (void)WriteFatLabel(handle, space, FREE_CLUSTER_LABEL);
        return Traced(FAIL);
    }
    if (!CountClusterTaken(handle)) {
        (void)WriteDirectory(handle, pos, &original);
        (void)WriteFatLabel(handle, space, FREE_CLUSTER_LABEL);
        return Traced(FAIL);
    }
    *newcluster = space;
    return TRUE;
}

int ExtendFileChain(RDWRHandle handle, CLUSTER firstcluster, CLUSTER* newcluster) {
    FTE_ASSERT(newcluster != nullptr);
    CLUSTER last = 0;
    if (FindLastCluster(handle, firstcluster, &last) != TRUE) return Traced(FAIL);
    const CLUSTER free = FindFreeCluster(handle, last);
    if (free == kSearchError) return Traced(FAIL);
    if (free == 0) return FALSE;
    if (AppendCluster(handle, last, free, false) != TRUE) return Traced(FAIL);
    *newcluster = free;
    return TRUE;
}

CLUSTER FindFreeCluster(RDWRHandle handle, CLUSTER spil) {
    const std::uint32_t labels = GetLabelsInFat(handle);
    if (labels == 0) return Traced(kSearchError);
    for (CLUSTER c = std::max<CLUSTER>(spil, 2); c < labels; c++) {
        CLUSTER label = 0;
        if (!GetNthCluster(handle, c, &label)) return Traced(kSearchError);
        if (label == FREE_CLUSTER_LABEL) return c;
    }
    for (CLUSTER c = std::min<CLUSTER>(spil, labels - 1); c >= 2; c--) {
        CLUSTER label = 0;
        if (!GetNthCluster(handle, c, &label)) return Traced(kSearchError);
        if (label == FREE_CLUSTER_LABEL) return c;
    }
    return 0;
}

int AddDirectory(RDWRHandle handle, CLUSTER firstcluster, DirectoryPosition* pos) {
    FTE_ASSERT(pos != nullptr);
    if (firstcluster == 0) {
        const int labelsize = GetFatLabelSize(handle);
        if (labelsize == 0) return Traced(FAIL);
        if (labelsize != FAT32) {
            const int result = AddRootDirectory(handle, pos);
            if (result == FAIL) return Traced(FAIL);
            return result;
        }
        firstcluster = GetFAT32RootCluster(handle);
        if (firstcluster == 0) return Traced(FAIL);
    }
    const int result = AddSubDirectory(handle, firstcluster, pos);
    if (result == FAIL) return Traced(FAIL);
    return result;
}

int AddRootDirectory(RDWRHandle handle, DirectoryPosition* pos) {
    FTE_ASSERT(pos != nullptr);
    const std::uint16_t entries = GetRootDirEntryCount(handle);
    if (entries == 0) return Traced(FAIL);
    DirectoryEntryBuffer entry{AllocateDirectoryEntry()};
    if (!entry) return Traced(FAIL);
    bool hasdeleted = false;
    std::uint16_t deleted = 0;
    for (std::uint16_t i = 0; i < entries; i++) {
        if (!ReadDirEntry(handle, i, entry.get())) return Traced(FAIL);
        if (IsLastLabel(*entry)) {
            if (!GetRootDirPosition(handle, i, pos)) return Traced(FAIL);
            return TRUE;
        }
        if (IsDeletedLabel(*entry) && !hasdeleted) {
            hasdeleted = true;
            deleted = i;
        }
    }
    if (!hasdeleted) return FALSE;  // the root is full
    if (!GetRootDirPosition(handle, deleted, pos)) return Traced(FAIL);
    return TRUE;
}

int AddSubDirectory(RDWRHandle handle, CLUSTER firstcluster, DirectoryPosition* pos) {
    FTE_ASSERT(pos != nullptr);
    CLUSTER last = 0;
    if (FindLastCluster(handle, firstcluster, &last) != TRUE) return Traced(FAIL);

    DirectoryPosition candidate{};
    const int inlast = GetLastEntryInCluster(handle, last, &candidate);
    if (inlast == FAIL) return Traced(FAIL);
    if (inlast == TRUE) {
        // A never-used slot at the start of the last cluster may follow an
        // empty cluster: the directory then ends earlier, and an entry written
        // behind its end would be seen by no one.
        const SECTOR laststart = ConvertToDataSector(handle, last);
        if (laststart == 0) return Traced(FAIL);
        if (last != firstcluster && candidate.sector == laststart && candidate.offset == 0) {
            if (FindEndMarker(handle, firstcluster, &candidate) != TRUE) return Traced(FAIL);
        }
        *pos = candidate;
        return TRUE;
    }

    const CLUSTER free = FindFreeCluster(handle, last);
    if (free == kSearchError) return Traced(FAIL);
    if (free == 0) {
        // A full volume: only a deleted slot is left to reuse.
        const int deleted = GetFirstDeletedEntry(handle, firstcluster, pos);
        if (deleted == FAIL) return Traced(FAIL);
        return deleted;
    }
    // The new cluster is zeroed before it joins the directory: with the old
    // contents, whatever it held would appear as entries.
    if (AppendCluster(handle, last, free, true) != TRUE) return Traced(FAIL);
    const SECTOR first = ConvertToDataSector(handle, free);
    if (first == 0) return Traced(FAIL);
    pos->sector = first;
    pos->offset = 0;
    return TRUE;
}

int GetLastEntryInCluster(RDWRHandle handle, CLUSTER cluster, DirectoryPosition* pos) {
    FTE_ASSERT(pos != nullptr);
    const std::uint32_t spc = GetSectorsPerCluster(handle);
    if (spc == 0) return Traced(FAIL);
    const std::uint32_t labels = GetLabelsInFat(handle);
    if (!IsDataCluster(cluster, labels)) return Traced(FAIL);
    const SECTOR first = ConvertToDataSector(handle, cluster);
    if (first == 0) return Traced(FAIL);
    SectorBuffer sector{AllocateSector(handle)};
    if (!sector) return Traced(FAIL);
    for (std::uint32_t s = 0; s < spc; s++) {
        if (ReadSectors(handle, 1, first + s, sector.get()) == -1) return Traced(FAIL);
        for (unsigned offset = 0; offset < ENTRIES_PER_SECTOR; offset++) {
            if (static_cast<unsigned char>(sector[DIRECTORY_ENTRY_BYTES * offset]) == LASTLABEL) {
                pos->sector = first + s;
                pos->offset = static_cast<std::int16_t>(offset);
                return TRUE;
            }
        }
    }
    return FALSE;
}

int InitialiseNewCluster(RDWRHandle handle, CLUSTER cluster) {
    const std::uint32_t spc = GetSectorsPerCluster(handle);
    if (spc == 0) return Traced(FALSE);
    if (!IsDataCluster(cluster, GetLabelsInFat(handle))) return Traced(FALSE);
    const SECTOR first = ConvertToDataSector(handle, cluster);
    if (first == 0) return Traced(FALSE);
    SectorBuffer sector{AllocateSector(handle)};
    if (!sector) return Traced(FALSE);
    std::memset(sector.get(), 0, BYTES_PER_SECTOR);
    for (std::uint32_t s = 0; s < spc; s++)
        if (WriteSectors(handle, 1, first + s, sector.get(), WR_DATA) == -1) return Traced(FALSE);
    return TRUE;
}

int GetFirstDeletedEntry(RDWRHandle handle, CLUSTER firstcluster, DirectoryPosition* pos) {
    FTE_ASSERT(pos != nullptr);
    DeletedPipe pipe{pos, FALSE};
    void* context = &pipe;
    if (!TraverseSubdir(handle, firstcluster, DeletedEntryFinder, &context, TRUE))
        return Traced(FAIL);
    return pipe.found;
}

}  // namespace tidyfat
