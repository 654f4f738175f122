#include "engine/defrag/ordered_placement.h"

#include <cstdio>
#include <new>
#include <unordered_map>

#include "engine/defrag/defrag_loop.h"
#include "engine/defrag/fixed_cluster_map.h"
#include "engine/defrag/full_defrag.h"
#include "engine/defrag/host_interface.h"
#include "engine/directory/dir_entry.h"
#include "engine/directory/dir_traversal.h"
#include "engine/directory/entry_filter.h"
#include "engine/directory/entry_list.h"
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

// Whether an entry whose first cluster is `first` may be placed now: TRUE when
// that cluster lies at or above the start position and may move, FALSE when
// not, FAIL on failure. A first cluster beyond the volume is damage
// (FTE_FILESYSTEM_BAD): it names no cluster that could be asked whether it
// may move.
int IsPlaceable(RDWRHandle handle, CLUSTER first, CLUSTER startfrom) {
    if (first < startfrom) return FALSE;
    const std::uint32_t labels = GetLabelsInFat(handle);
    if (labels == 0) return Traced(FAIL);
    if (first >= labels) return TracedError(FTE_FILESYSTEM_BAD, FAIL);
    int movable = 0;
    if (!IsClusterMovable(handle, first, &movable)) return Traced(FAIL);
    return movable ? TRUE : FALSE;
}

// Tells the host which entry is placed next.
void AnnounceEntry(const char* filename, const char* extension) {
    char name[13];
    ConvertEntryPath(name, filename, extension);
    char status[32];
    std::snprintf(status, sizeof status, " Defragmenting: %s", name);
    SmallMessage(status);
}

// Selects the entry when it may be placed now: FALSE (selected, the walk
// stops), TRUE (go on) or FAIL.
int SelectIfPlaceable(RDWRHandle handle, const DirectoryEntry& entry, Pipe* pipe) {
    const int placeable = IsPlaceable(handle, GetFirstCluster(&entry), pipe->cluster);
    if (placeable == FAIL) return Traced(FAIL);
    if (placeable == FALSE) return TRUE;
    pipe->found = TRUE;
    AnnounceEntry(entry.filename, entry.extension);
    pipe->Entry = entry;
    return FALSE;
}

// The entries FileSelector chooses among (of either kind) and those
// FindNextFile chooses among; the walks and the entry list below both ask these.
bool ConsideredByFileSelector(const DirectoryEntry& entry) {
    return IsMovableEntry(entry);
}
bool ConsideredByFindNextFile(const DirectoryEntry& entry) {
    return IsEntryConsidered(entry, PLACED_ENTRIES);
}

int FileSelector(RDWRHandle handle, DirectoryPosition* pos, void** structure) {
    auto* pipe = static_cast<Pipe*>(*structure);
    DirectoryEntry entry{};
    if (!GetDirectory(handle, pos, &entry)) return Traced(FAIL);
    if (!ConsideredByFileSelector(entry)) return TRUE;
    if (IsDirectoryEntry(entry) != (pipe->finddirs != FALSE)) return TRUE;
    return SelectIfPlaceable(handle, entry, pipe);
}

int FindNextFile(RDWRHandle handle, DirectoryPosition* pos, void** structure) {
    auto* pipe = static_cast<Pipe*>(*structure);
    DirectoryEntry entry{};
    if (!GetDirectory(handle, pos, &entry)) return Traced(FAIL);
    if (!ConsideredByFindNextFile(entry)) return TRUE;
    return SelectIfPlaceable(handle, entry, pipe);
}

int DirSelector(RDWRHandle handle, DirectoryPosition* pos, void** structure) {
    auto* pipe = static_cast<Pipe*>(*structure);
    DirectoryEntry entry{};
    if (!GetDirectory(handle, pos, &entry)) return Traced(FAIL);
    if (!ConsideredByFileSelector(entry) || !IsDirectoryEntry(entry)) return TRUE;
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

int WalkFilesFirst(RDWRHandle handle, CLUSTER startfrom, CLUSTER* clustertoplace) {
    return TwoPassSelect(handle, startfrom, clustertoplace, FALSE);
}

int WalkDirectoriesFirst(RDWRHandle handle, CLUSTER startfrom, CLUSTER* clustertoplace) {
    return TwoPassSelect(handle, startfrom, clustertoplace, TRUE);
}

int WalkDirectoriesWithFiles(RDWRHandle handle, CLUSTER startfrom, CLUSTER* clustertoplace) {
    Pipe pipe{startfrom, {}, FALSE, FALSE};
    void* context = &pipe;
    if (!TraverseSubdir(handle, 0, FindNextFile, &context, TRUE)) return Traced(FAIL);
    if (!pipe.found && !WalkDirectoryTree(handle, DirSelector, &context)) return Traced(FAIL);
    if (pipe.found) *clustertoplace = GetFirstCluster(&pipe.Entry);
    return pipe.found;
}

// The same selections from the in-memory entry list (entry_list.h): one walk
// lists the entries in the order the walks above meet them, each pass of the
// list standing for one kind of walk, and every selection scans on from where
// the last one stopped. An entry the scan passes over lies below the start
// position, which only grows, or may not move, which never changes; it can only
// qualify again when its first cluster changes, and then the list scans from
// it again. So the list selects what the walks would select, without reading.

enum class Order { kFilesFirst, kDirectoriesFirst, kDirectoriesWithFiles };

struct ListContext {
    std::uint32_t group = NO_LISTED_ENTRY;  // where FindNextFile's kind goes
    std::uint32_t files = NO_LISTED_ENTRY;  // FileSelector's two kinds
    std::uint32_t dirs = NO_LISTED_ENTRY;
    std::unordered_map<CLUSTER, std::uint32_t> listed;  // group of each directory listed
    bool full = false;                                  // out of memory or budget
};

// Lists an entry into `group`; FAIL (and `full`) without room.
int ListInto(const DirectoryEntry& entry, std::uint32_t group, ListContext* list) {
    const std::uint32_t id = AddListedEntry(entry);
    if (id == NO_LISTED_ENTRY || !AddToEntryGroup(group, id)) {
        list->full = true;
        return FAIL;
    }
    return TRUE;
}

// What FileSelector considers, by kind.
int ListForFileSelector(RDWRHandle handle, DirectoryPosition* pos, void** structure) {
    auto* list = static_cast<ListContext*>(*structure);
    DirectoryEntry entry{};
    if (!GetDirectory(handle, pos, &entry)) return Traced(FAIL);
    if (!ConsideredByFileSelector(entry)) return TRUE;
    return ListInto(entry, IsDirectoryEntry(entry) ? list->dirs : list->files, list);
}

// What FindNextFile considers.
int ListForFindNextFile(RDWRHandle handle, DirectoryPosition* pos, void** structure) {
    auto* list = static_cast<ListContext*>(*structure);
    DirectoryEntry entry{};
    if (!GetDirectory(handle, pos, &entry)) return Traced(FAIL);
    if (!ConsideredByFindNextFile(entry)) return TRUE;
    return ListInto(entry, list->group, list);
}

// What DirSelector considers: the entries of the directory an entry names
// (listed once per directory, standing in the pass wherever DirSelector would
// traverse it), then the entry itself.
int ListForDirSelector(RDWRHandle handle, DirectoryPosition* pos, void** structure) {
    auto* list = static_cast<ListContext*>(*structure);
    DirectoryEntry entry{};
    if (!GetDirectory(handle, pos, &entry)) return Traced(FAIL);
    if (!ConsideredByFileSelector(entry) || !IsDirectoryEntry(entry)) return TRUE;
    const CLUSTER first = GetFirstCluster(&entry);
    if (first != 0) {
        auto known = list->listed.find(first);
        if (known == list->listed.end()) {
            list->group = NewEntryGroup();
            if (list->group == NO_LISTED_ENTRY) {
                list->full = true;
                return FAIL;
            }
            const int walked = TraverseSubdir(handle, first, ListForFindNextFile, structure, TRUE);
            if (list->full) return FAIL;
            // A failed traversal ends the walk; the entries it met come first.
            if (!AppendEntryGroup(0, list->group)) {
                list->full = true;
                return FAIL;
            }
            if (!walked) return Traced(FAIL);
            try {
                list->listed.emplace(first, list->group);
            } catch (const std::bad_alloc&) {
                list->full = true;
                return FAIL;
            }
        } else if (!AppendEntryGroup(0, known->second)) {
            list->full = true;
            return FAIL;
        }
    }
    const std::uint32_t id = AddListedEntry(entry);
    if (id == NO_LISTED_ENTRY || !AppendListedEntry(0, id)) {
        list->full = true;
        return FAIL;
    }
    return TRUE;
}

// Lists the entries for `order`: TRUE, or FALSE when they do not fit.
int BuildEntryList(RDWRHandle handle, Order order) {
    StartEntryList(handle);
    ListContext list;
    void* context = &list;
    const int errorBefore = GetFTEerror();
    if (order != Order::kDirectoriesWithFiles) {
        list.files = NewEntryGroup();
        list.dirs = NewEntryGroup();
        if (list.files == NO_LISTED_ENTRY || list.dirs == NO_LISTED_ENTRY) return FALSE;
        const int walked = WalkDirectoryTree(handle, ListForFileSelector, &context);
        if (list.full) return FALSE;
        const bool dirsFirst = order == Order::kDirectoriesFirst;
        if (!AppendEntryGroup(0, dirsFirst ? list.dirs : list.files) ||
            !AppendEntryGroup(1, dirsFirst ? list.files : list.dirs))
            return FALSE;
        EndEntryPass(0, walked, errorBefore);
        EndEntryPass(1, walked, errorBefore);
        return CommitEntryList();
    }
    // The root directory first, then the tree.
    list.group = NewEntryGroup();
    if (list.group == NO_LISTED_ENTRY) return FALSE;
    int walked = TraverseSubdir(handle, 0, ListForFindNextFile, &context, TRUE);
    if (list.full || !AppendEntryGroup(0, list.group)) return FALSE;
    if (walked) walked = WalkDirectoryTree(handle, ListForDirSelector, &context);
    if (list.full) return FALSE;
    EndEntryPass(0, walked, errorBefore);
    return CommitEntryList();
}

// The list for this run: it is made at the first selection and made again
// after a write it could not follow; without room the run walks per file.
struct RunState {
    bool walkPerFile = false;
};
RunState Run;

int PlaceableTest(RDWRHandle handle, const ListedEntry& entry, void* context) {
    const int placeable = IsPlaceable(handle, entry.first, *static_cast<CLUSTER*>(context));
    return placeable == FAIL ? Traced(FAIL) : placeable;
}

int ListedSelect(RDWRHandle handle, Order order, CLUSTER startfrom, CLUSTER* clustertoplace) {
    const int passes = order == Order::kDirectoriesWithFiles ? 1 : 2;
    for (int pass = 0; pass < passes; pass++) {
        std::uint32_t id = NO_LISTED_ENTRY;
        const int found = ScanEntryList(handle, pass, PlaceableTest, &startfrom, &id);
        if (found == FAIL) return Traced(FAIL);
        if (found == FALSE) continue;
        const ListedEntry& entry = GetListedEntry(id);
        AnnounceEntry(entry.name, entry.name + 8);
        *clustertoplace = entry.first;
        return TRUE;
    }
    return FALSE;
}

using Selector = int (*)(RDWRHandle, CLUSTER, CLUSTER*);

int Select(RDWRHandle handle, Order order, Selector walk, CLUSTER startfrom,
           CLUSTER* clustertoplace) {
    if (!Run.walkPerFile && !IsEntryListUsable(handle) && !BuildEntryList(handle, order)) {
        DestroyEntryList();
        Run.walkPerFile = true;
    }
    if (Run.walkPerFile) return walk(handle, startfrom, clustertoplace);
    return ListedSelect(handle, order, startfrom, clustertoplace);
}

int FilesFirstSelector(RDWRHandle handle, CLUSTER startfrom, CLUSTER* clustertoplace) {
    return Select(handle, Order::kFilesFirst, WalkFilesFirst, startfrom, clustertoplace);
}

int DirectoriesFirstSelector(RDWRHandle handle, CLUSTER startfrom, CLUSTER* clustertoplace) {
    return Select(handle, Order::kDirectoriesFirst, WalkDirectoriesFirst, startfrom,
                  clustertoplace);
}

int DirectoriesWithFilesSelector(RDWRHandle handle, CLUSTER startfrom, CLUSTER* clustertoplace) {
    return Select(handle, Order::kDirectoriesWithFiles, WalkDirectoriesWithFiles, startfrom,
                  clustertoplace);
}

// One run of `selector`: the entry list lives from its first selection to the end.
int OrderedRun(RDWRHandle handle, Selector selector) {
    DestroyEntryList();
    Run = RunState{};
    const int result = DefragmentVolume(handle, selector, FullDefragPlace);
    DestroyEntryList();
    Run = RunState{};
    return result;
}

}  // namespace

int FilesFirstDefrag(RDWRHandle handle) {
    return OrderedRun(handle, FilesFirstSelector);
}

int DirectoriesFirstDefrag(RDWRHandle handle) {
    return OrderedRun(handle, DirectoriesFirstSelector);
}

int DirectoriesWithFilesDefrag(RDWRHandle handle) {
    return OrderedRun(handle, DirectoriesWithFilesSelector);
}

}  // namespace tidyfat
