#include "engine/defrag/ordered_placement.h"

#include <cstdio>

#include "engine/defrag/defrag_loop.h"
#include "engine/defrag/fixed_cluster_map.h"
#include "engine/defrag/full_defrag.h"
#include "engine/defrag/host_interface.h"
#include "engine/directory/dir_entry.h"
#include "engine/directory/dir_traversal.h"
#include "engine/directory/tree_walk.h"
#include "engine/support/error_trace.h"
#include "engine/support/path_convert.h"
#include "engine/volume/boot_sector.h"

namespace tidyfat {
namespace {

struct Pipe {
    CLUSTER cluster;  // the start position: only entries at or above it qualify
    DirectoryEntry Entry;
    std::int16_t finddirs;
    std::int16_t found;
};

bool IsLongName(const DirectoryEntry& e) {
    return e.attribute == 0x0F;
}
bool IsHiddenOrSystem(const DirectoryEntry& e) {
    return (e.attribute & (0x02 | 0x04)) != 0;
}
bool IsDeleted(const DirectoryEntry& e) {
    return static_cast<unsigned char>(e.filename[0]) == 0xE5;
}
bool IsDirectory(const DirectoryEntry& e) {
    return (e.attribute & 0x10) != 0;
}

// Selects the entry when its first cluster lies at or above the start position
// and may move: FALSE (selected, the walk stops), TRUE (go on) or FAIL. A first
// cluster beyond the volume is damage (FTE_FILESYSTEM_BAD): it names no cluster
// that could be asked whether it may move.
int SelectIfPlaceable(RDWRHandle handle, const DirectoryEntry& entry, Pipe* pipe) {
    const CLUSTER first = GetFirstCluster(&entry);
    if (first < pipe->cluster) return TRUE;
    const std::uint32_t labels = GetLabelsInFat(handle);
    if (labels == 0) return Traced(FAIL);
    if (first >= labels) return TracedError(FTE_FILESYSTEM_BAD, FAIL);
    int movable = 0;
    if (!IsClusterMovable(handle, first, &movable)) return Traced(FAIL);
    if (!movable) return TRUE;
    pipe->found = TRUE;
    char name[13];
    ConvertEntryPath(name, entry.filename, entry.extension);
    char status[32];
    std::snprintf(status, sizeof status, " Defragmenting: %s", name);
    SmallMessage(status);
    pipe->Entry = entry;
    return FALSE;
}

int FileSelector(RDWRHandle handle, DirectoryPosition* pos, void** structure) {
    auto* pipe = static_cast<Pipe*>(*structure);
    DirectoryEntry entry{};
    if (!GetDirectory(handle, pos, &entry)) return Traced(FAIL);
    if (IsLongName(entry) || IsHiddenOrSystem(entry) || IsDeleted(entry)) return TRUE;
    if (IsDirectory(entry) != (pipe->finddirs != FALSE)) return TRUE;
    return SelectIfPlaceable(handle, entry, pipe);
}

int FindNextFile(RDWRHandle handle, DirectoryPosition* pos, void** structure) {
    auto* pipe = static_cast<Pipe*>(*structure);
    DirectoryEntry entry{};
    if (!GetDirectory(handle, pos, &entry)) return Traced(FAIL);
    if ((entry.attribute & 0x08) || IsDeleted(entry)) return TRUE;
    return SelectIfPlaceable(handle, entry, pipe);
}

int DirSelector(RDWRHandle handle, DirectoryPosition* pos, void** structure) {
    auto* pipe = static_cast<Pipe*>(*structure);
    DirectoryEntry entry{};
    if (!GetDirectory(handle, pos, &entry)) return Traced(FAIL);
    if (IsLongName(entry) || IsHiddenOrSystem(entry) || IsDeleted(entry) || !IsDirectory(entry))
        return TRUE;
    const CLUSTER first = GetFirstCluster(&entry);
    if (first != 0) {
        if (!TraverseSubdir(handle, first, FindNextFile, structure, TRUE)) return Traced(FAIL);
        if (pipe->found) return FALSE;
    }
    return SelectIfPlaceable(handle, entry, pipe);
}

// Two tree walks: the first kind of entry, then the other.
int TwoPassSelect(RDWRHandle handle, CLUSTER startfrom, CLUSTER* clustertoplace,
                  std::int16_t dirsFirst) {
    Pipe pipe{startfrom, {}, dirsFirst, FALSE};
    void* context = &pipe;
    if (!WalkDirectoryTree(handle, FileSelector, &context)) return Traced(FAIL);
    if (!pipe.found) {
        pipe.finddirs = dirsFirst ? FALSE : TRUE;
        if (!WalkDirectoryTree(handle, FileSelector, &context)) return Traced(FAIL);
    }
    if (pipe.found) *clustertoplace = GetFirstCluster(&pipe.Entry);
    return pipe.found;
}

int FilesFirstSelector(RDWRHandle handle, CLUSTER startfrom, CLUSTER* clustertoplace) {
    return TwoPassSelect(handle, startfrom, clustertoplace, FALSE);
}

int DirectoriesFirstSelector(RDWRHandle handle, CLUSTER startfrom, CLUSTER* clustertoplace) {
    return TwoPassSelect(handle, startfrom, clustertoplace, TRUE);
}

int DirectoriesWithFilesSelector(RDWRHandle handle, CLUSTER startfrom, CLUSTER* clustertoplace) {
    Pipe pipe{startfrom, {}, FALSE, FALSE};
    void* context = &pipe;
    if (!TraverseSubdir(handle, 0, FindNextFile, &context, TRUE)) return Traced(FAIL);
    if (!pipe.found && !WalkDirectoryTree(handle, DirSelector, &context)) return Traced(FAIL);
    if (pipe.found) *clustertoplace = GetFirstCluster(&pipe.Entry);
    return pipe.found;
}

}  // namespace

int FilesFirstDefrag(RDWRHandle handle) {
    return DefragmentVolume(handle, FilesFirstSelector, FullDefragPlace);
}

int DirectoriesFirstDefrag(RDWRHandle handle) {
    return DefragmentVolume(handle, DirectoriesFirstSelector, FullDefragPlace);
}

int DirectoriesWithFilesDefrag(RDWRHandle handle) {
    return DefragmentVolume(handle, DirectoriesWithFilesSelector, FullDefragPlace);
}

}  // namespace tidyfat
