#include "engine/directory/dir_traversal.h"

#include <cstring>

#include "engine/directory/entry_list.h"
#include "engine/directory/root_dir.h"
#include "engine/fat/chain_walk.h"
#include "engine/fat/fat_access.h"
#include "engine/support/engine_alloc.h"
#include "engine/support/engine_assert.h"
#include "engine/support/error_trace.h"
#include "engine/volume/boot_sector.h"

namespace tidyfat {
namespace {

void AssertPosition(const DirectoryPosition* pos) {
    FTE_ASSERT(pos != nullptr);
    FTE_ASSERT(pos->sector != 0);
    FTE_ASSERT(pos->offset >= 0 && pos->offset < static_cast<std::int16_t>(ENTRIES_PER_SECTOR));
}

// What one slot of an exact-mode walk holds: FAIL when it cannot be read, TRUE
// for the end marker, FALSE for anything else.
int IsEndMarker(RDWRHandle handle, const DirectoryPosition* pos) {
    DirectoryEntry entry;
    if (!GetDirectory(handle, pos, &entry)) return Traced(FAIL);
    return IsLastLabel(entry) ? TRUE : FALSE;
}

// Hands one slot to the callback; the callback gets a copy, so whatever it does
// to the position cannot move the walk.
int VisitSlot(RDWRHandle handle, DirectoryPosition pos, DirectoryWalkCallback func, void** buffer) {
    return func(handle, &pos, buffer);
}

// FAT allows a directory at most 65536 entries (2 MiB). A chain that holds more
// slots loops or is cross-linked; without this bound a looping directory chain on
// a large volume would be walked once per cluster of the volume before the chain
// walk noticed.
constexpr std::uint32_t kMaxDirectorySlots = 65536;

struct SubdirPipeStruct {
    DirectoryWalkCallback func;
    void** buffer;
    std::int16_t exact;
    std::uint32_t slots;  // slots of the chain reached so far
};

// Called once per cluster of a directory's chain: passes the cluster's slots.
int SubdirTraverser(RDWRHandle handle, CLUSTER, SECTOR datasector, void** structure) {
    auto* pipe = static_cast<SubdirPipeStruct*>(*structure);
    const std::uint32_t sectorspercluster = GetSectorsPerCluster(handle);
    if (sectorspercluster == 0) return Traced(FAIL);
    for (std::uint32_t s = 0; s < sectorspercluster; s++) {
        for (unsigned offset = 0; offset < ENTRIES_PER_SECTOR; offset++) {
            const DirectoryPosition pos{datasector + s, static_cast<std::int16_t>(offset)};
            if (++pipe->slots > kMaxDirectorySlots) return TracedError(FTE_FILESYSTEM_BAD, FAIL);
            if (pipe->exact) {
                const int end = IsEndMarker(handle, &pos);
                if (end == FAIL) return Traced(FAIL);
                if (end == TRUE) return FALSE;  // ends the chain walk, normally
            }
            const int result = VisitSlot(handle, pos, pipe->func, pipe->buffer);
            if (result == FAIL) return Traced(FAIL);
            if (result == FALSE) return FALSE;
        }
    }
    return TRUE;
}

struct VolumePipe {
    DirectoryPosition* pos;
    std::int16_t found;
};

int VolumeGetter(RDWRHandle handle, DirectoryPosition* pos, void** structure) {
    auto* pipe = static_cast<VolumePipe*>(*structure);
    DirectoryEntry entry;
    if (!GetDirectory(handle, pos, &entry)) return Traced(FAIL);
    if (!IsVolumeLabel(entry)) return TRUE;
    pipe->found = TRUE;
    *pipe->pos = *pos;
    Trace();  // the engine marks where the label search ended
    return FALSE;
}

}  // namespace

int TraverseRootDir(RDWRHandle handle, DirectoryWalkCallback func, void** buffer, int exact) {
    FTE_ASSERT(func != nullptr);
    const int labelsize = GetFatLabelSize(handle);
    if (labelsize == 0) return Traced(FALSE);
    if (labelsize == FAT32) {
        const CLUSTER root = GetFAT32RootCluster(handle);
        if (root == 0) return Traced(FALSE);
        if (TraverseSubdir(handle, root, func, buffer, exact) != TRUE) return Traced(FALSE);
        return TRUE;
    }

    const std::uint16_t entries = GetRootDirEntryCount(handle);
    if (entries == 0) return Traced(FALSE);
    DirectoryPosition pos{};
    if (!GetRootDirPosition(handle, 0, &pos)) return Traced(FALSE);
    for (unsigned i = 0; i < entries; i++) {
        if (exact) {
            const int end = IsEndMarker(handle, &pos);
            if (end == FAIL) return Traced(FALSE);
            if (end == TRUE) return TRUE;
        }
        const int result = VisitSlot(handle, pos, func, buffer);
        if (result == FAIL) return Traced(FALSE);
        if (result == FALSE) return TRUE;
        if (++pos.offset == static_cast<std::int16_t>(ENTRIES_PER_SECTOR)) {
            pos.offset = 0;
            pos.sector++;
        }
    }
    return TRUE;
}

int TraverseSubdir(RDWRHandle handle, CLUSTER fatcluster, DirectoryWalkCallback func, void** buffer,
                   int exact) {
    FTE_ASSERT(func != nullptr);
    if (fatcluster == 0) {
        const int result = TraverseRootDir(handle, func, buffer, exact);
        if (result != TRUE) return Traced(result);
        return result;
    }
    SubdirPipeStruct pipe{func, buffer, static_cast<std::int16_t>(exact ? TRUE : FALSE), 0};
    void* context = &pipe;
    const int result = FileTraverseFat(handle, fatcluster, SubdirTraverser, &context);
    if (result != TRUE) return Traced(result);
    return result;
}

int ReadDirectorySlot(RDWRHandle handle, const DirectoryPosition* position,
                      DirectoryEntry* direct) {
    AssertPosition(position);
    FTE_ASSERT(direct != nullptr);
    // Walks read the entries of a sector one after the other: the one-sector read
    // cache makes that one read per sector. Writes over the sector empty it.
    const char* sector = ReadSectorsAddress(handle, position->sector);
    if (sector == nullptr) return Traced(FALSE);
    std::memcpy(direct, sector + DIRECTORY_ENTRY_BYTES * static_cast<unsigned>(position->offset),
                sizeof *direct);
    return TRUE;
}

int WriteDirectorySlot(RDWRHandle handle, const DirectoryPosition* pos,
                       const DirectoryEntry* direct) {
    AssertPosition(pos);
    FTE_ASSERT(direct != nullptr);
    SectorBuffer sector{AllocateSector(handle)};
    if (!sector) return Traced(FALSE);
    if (ReadSectors(handle, 1, pos->sector, sector.get()) == -1) return Traced(FALSE);
    char* slot = sector.get() + DIRECTORY_ENTRY_BYTES * static_cast<unsigned>(pos->offset);
    DirectoryEntry before;
    std::memcpy(&before, slot, sizeof before);
    std::memcpy(slot, direct, sizeof *direct);
    // The in-memory entry list follows every write of a slot.
    const bool written = WriteSectors(handle, 1, pos->sector, sector.get(), WR_DIRECTORY) != -1;
    NoteDirectorySlotWritten(handle, before, *direct, written);
    if (!written) return Traced(FALSE);
    return TRUE;
}

// On FAT12 and FAT16 the first cluster of a short entry is the low word alone:
// bytes 20-21 belong to no cluster (fsck.fat and Linux ignore them; OS/2 kept
// an extended-attribute handle there). GetDirectory hands them out as 0, so
// that no walk or move follows them, and WriteDirectory leaves the slot's own
// bytes there: every short entry the engine writes this way was read from the
// same slot to change its first cluster, and clearing the bytes would change
// what another system keeps there without any gain for the files. In long-name
// entries the two bytes are characters of the name and pass unchanged.
int GetDirectory(RDWRHandle handle, const DirectoryPosition* position, DirectoryEntry* direct) {
    const int labelsize = GetFatLabelSize(handle);
    if (labelsize == 0) return Traced(FALSE);
    if (!ReadDirectorySlot(handle, position, direct)) return Traced(FALSE);
    if (labelsize != FAT32 && !IsLFNEntry(*direct)) direct->firstclustHi = 0;
    return TRUE;
}

int WriteDirectory(RDWRHandle handle, const DirectoryPosition* pos, const DirectoryEntry* direct) {
    FTE_ASSERT(direct != nullptr);
    const int labelsize = GetFatLabelSize(handle);
    if (labelsize == 0) return Traced(FALSE);
    DirectoryEntry written = *direct;
    if (labelsize != FAT32 && !IsLFNEntry(written)) {
        DirectoryEntry old;
        if (!ReadDirectorySlot(handle, pos, &old)) return Traced(FALSE);
        if (!IsLFNEntry(old)) written.firstclustHi = old.firstclustHi;
    }
    if (!WriteDirectorySlot(handle, pos, &written)) return Traced(FALSE);
    return TRUE;
}

int DirectoryEquals(const DirectoryPosition* pos1, const DirectoryPosition* pos2) {
    FTE_ASSERT(pos1 != nullptr && pos2 != nullptr);
    return pos1->sector == pos2->sector && pos1->offset == pos2->offset ? TRUE : FALSE;
}

int GetRootDirVolumeLabel(RDWRHandle handle, DirectoryPosition* volumepos) {
    FTE_ASSERT(volumepos != nullptr);
    VolumePipe pipe{volumepos, FALSE};
    void* context = &pipe;
    if (!TraverseRootDir(handle, VolumeGetter, &context, TRUE)) return Traced(FAIL);
    return pipe.found;
}

}  // namespace tidyfat
