#include "engine/defrag/file_contiguous.h"

#include <unordered_map>
#include <unordered_set>

#include "engine/defrag/contiguous_window.h"
#include "engine/defrag/dispatcher.h"
#include "engine/defrag/fixed_cluster_map.h"
#include "engine/defrag/host_interface.h"
#include "engine/directory/dir_entry.h"
#include "engine/fat/chain_walk.h"
#include "engine/fat/fat_access.h"
#include "engine/fat/free_space.h"
#include "engine/relocation/dir_references.h"
#include "engine/relocation/fat_references.h"
#include "engine/relocation/relocate_sequence.h"
#include "engine/support/error_trace.h"
#include "engine/vfs/keep_free.h"
#include "engine/vfs/vfs_bitfield.h"
#include "engine/vfs/vfs_invariant.h"
#include "engine/volume/boot_sector.h"
#include "engine/volume/dirty_mark.h"

namespace tidyfat {
namespace {

bool NamesCluster(CLUSTER label) {
    return label != FREE_CLUSTER_LABEL && label != BAD_CLUSTER_LABEL && label != END_OF_CHAIN_LABEL;
}

int ChainCollector(RDWRHandle handle, CLUSTER, SECTOR datasector, void** structure) {
    const CLUSTER cluster = DataSectorToCluster(handle, datasector);
    if (cluster == 0) return Traced(FAIL);
    static_cast<std::vector<CLUSTER>*>(*structure)->push_back(cluster);
    return TRUE;
}

bool IsContiguous(const std::vector<CLUSTER>& chain) {
    return CountExtents(chain) <= 1;
}

// The relocation tables built now, so that the space they take in free
// clusters is known before the room for the moves is counted.
int BuildTables(RDWRHandle handle, CLUSTER first, bool* named) {
    if (!GetFatReferedMap() && !CreateFatReferedMap(handle)) return Traced(FALSE);
    CLUSTER predecessor = 0;
    if (!FindClusterInFAT(handle, first, &predecessor)) return Traced(FALSE);
    DirectoryPosition pos{};
    std::int16_t found = FALSE;
    if (!FindClusterInDirectories(handle, first, &pos, &found)) return Traced(FALSE);
    *named = found != FALSE;
    return TRUE;
}

// Free clusters the moves may fill: those the virtual files do not take.
int CountRoom(RDWRHandle handle, std::uint32_t* room) {
    std::uint32_t free = 0, taken = 0;
    if (!GetFreeDiskSpace(handle, &free)) return Traced(FALSE);
    if (!GetVirtualFileSpaceUsed(handle, &taken)) return Traced(FALSE);
    *room = free > taken ? free - taken : 0;
    return TRUE;
}

// What every cluster of the volume holds, as ChooseWindow sees it.
int PictureVolume(RDWRHandle handle, const std::vector<CLUSTER>& chain,
                  std::vector<WindowCell>* cells) {
    const std::uint32_t labels = GetLabelsInFat(handle);
    if (labels < 2) return Traced(FALSE);
    cells->assign(labels - 2, WindowCell::kFree);
    MovableClusterScan scan(handle);
    for (CLUSTER c = 2; c < labels; c++) {
        CLUSTER label = 0;
        if (!GetNthCluster(handle, c, &label)) return Traced(FALSE);
        if (label == FREE_CLUSTER_LABEL) continue;
        int movable = 0;
        if (label != BAD_CLUSTER_LABEL && !scan.IsMovable(c, &movable)) return Traced(FALSE);
        (*cells)[c - 2] = movable ? WindowCell::kOther : WindowCell::kForbidden;
    }
    for (const CLUSTER c : chain) (*cells)[c - 2] = WindowCell::kOwn;
    return TRUE;
}

// The first free piece outside lo .. hi - 1 that holds `want` clusters, or
// else the first free piece there at all: TRUE with *at and *length (0 when
// there is none).
int FindRoomOutside(RDWRHandle handle, CLUSTER lo, CLUSTER hi, std::uint32_t want, CLUSTER* at,
                    std::uint32_t* length) {
    *at = 0;
    *length = 0;
    CLUSTER from = 2;
    for (;;) {
        CLUSTER space = 0;
        std::uint32_t run = 0;
        if (!ActualyFindSpace(handle, from, &space, &run)) return Traced(FALSE);
        if (space == 0 || run == 0) return TRUE;
        const CLUSTER end = space + run;
        // The parts of the run below and above the stretch.
        const CLUSTER pieces[2][2] = {{space, end < lo ? end : lo}, {space > hi ? space : hi, end}};
        for (const auto& piece : pieces) {
            if (piece[1] <= piece[0]) continue;
            const std::uint32_t size = piece[1] - piece[0];
            if (size >= want) {
                *at = piece[0];
                *length = want;
                return TRUE;
            }
            if (*length == 0) {
                *at = piece[0];
                *length = size;
            }
        }
        from = end;
    }
}

void DrawMove(CLUSTER from, CLUSTER to, CLUSTER n, std::int16_t placed) {
    DrawMoreOnDriveMap(from, DRIVEMAP_READING, n);
    DrawMoreOnDriveMap(to, DRIVEMAP_WRITING, n);
    DrawMoreOnDriveMap(from, DRIVEMAP_FREED, n);
    DrawMoreOnDriveMap(to, placed, n);
}

// Moves `length` clusters of a chain from `source` to free clusters from `dest` on.
int MoveRun(RDWRHandle handle, CLUSTER source, CLUSTER dest, std::uint32_t length,
            std::int16_t placed) {
    if (!EnsureClustersFree(handle, dest, length)) return Traced(FALSE);
    if (!RelocateClusterSequence(handle, source, dest, length)) return Traced(FALSE);
    DrawMove(source, dest, length, placed);
    return TRUE;
}

// Which chain a cluster belongs to, known by the first cluster the chain had
// when it was first met. Answers are remembered per cluster; a move forgets
// the clusters it emptied and filled.
class ChainIdentity {
  public:
    explicit ChainIdentity(RDWRHandle handle) : handle_(handle) {}

    int Find(CLUSTER cluster, CLUSTER* id) {
        const std::uint32_t labels = GetLabelsInFat(handle_);
        std::vector<CLUSTER> path;
        CLUSTER at = cluster;
        CLUSTER found = 0;
        for (std::uint32_t steps = 0;; steps++) {
            if (const auto known = ids_.find(at); known != ids_.end()) {
                found = known->second;
                break;
            }
            if (steps >= labels) return TracedError(FTE_FILESYSTEM_BAD, FALSE);
            path.push_back(at);
            std::int16_t referred = 0;
            if (!GetVFSBitfieldBit(GetFatReferedMap(), at, &referred)) return Traced(FALSE);
            if (!referred) {  // the chain's first cluster
                const auto renamed = firsts_.find(at);
                found = renamed != firsts_.end() ? renamed->second : at;
                break;
            }
            CLUSTER previous = 0;
            if (!FindClusterInFAT(handle_, at, &previous)) return Traced(FALSE);
            if (previous < 2 || previous >= labels) return TracedError(FTE_FILESYSTEM_BAD, FALSE);
            at = previous;
        }
        for (const CLUSTER c : path) ids_[c] = found;
        *id = found;
        return TRUE;
    }

    // A run of `length` clusters of the chain `id` went from `source` to `dest`.
    void Moved(CLUSTER source, CLUSTER dest, std::uint32_t length, bool firstMoved, CLUSTER id) {
        for (std::uint32_t i = 0; i < length; i++) {
            ids_.erase(source + i);
            ids_.erase(dest + i);
        }
        if (firstMoved) {
            firsts_.erase(source);
            firsts_[dest] = id;
        }
    }

  private:
    RDWRHandle handle_;
    std::unordered_map<CLUSTER, CLUSTER> ids_;
    std::unordered_map<CLUSTER, CLUSTER> firsts_;  // a moved first cluster -> its chain's id
};

// One call's work: the stretch start .. start + n - 1 is filled from its low
// end. The cluster at `target` must come to hold the chain's cluster
// `target - start`, which lies at `current`: it is in place already, or moved
// there when the target is free, or the target's holder is first moved out of
// the way (to free space outside the stretch, or else above the target).
struct Placement {
    RDWRHandle handle;
    CLUSTER start;
    std::uint32_t n;
    std::uint32_t room;     // the most clusters one move may take
    CLUSTER head;           // the chain's first cluster, followed as it moves
    std::vector<bool> own;  // [c]: cluster c holds one of the chain's clusters now
    ChainIdentity identity;
    std::unordered_set<CLUSTER> othersMoved;
    ContiguousResult* result;
};

// Moves the run that holds `target` out of the way. FALSE on error.
int MoveHolderAside(Placement* p, CLUSTER target) {
    RDWRHandle handle = p->handle;
    const CLUSTER end = p->start + p->n;
    CLUSTER label = 0;
    if (!GetNthCluster(handle, target, &label)) return Traced(FALSE);
    std::uint32_t length = 1;
    while (length < p->room && target + length < end && label == target + length) {
        if (!GetNthCluster(handle, target + length, &label)) return Traced(FALSE);
        length++;
    }
    CLUSTER dest = 0;
    std::uint32_t got = 0;
    if (!FindRoomOutside(handle, p->start, end, length, &dest, &got)) return Traced(FALSE);
    if (got == 0 && !FindRoomOutside(handle, p->start, target + 1, length, &dest, &got))
        return Traced(FALSE);
    if (got == 0) return TracedError(FTE_FILESYSTEM_BAD, FALSE);

    const bool own = p->own[target];
    CLUSTER id = 0;
    if (!own && !p->identity.Find(target, &id)) return Traced(FALSE);
    std::int16_t referred = 1;
    if (!own && !GetVFSBitfieldBit(GetFatReferedMap(), target, &referred)) return Traced(FALSE);
    if (!MoveRun(handle, target, dest, got, DRIVEMAP_USED)) return Traced(FALSE);
    if (own) {
        for (std::uint32_t i = 0; i < got; i++) {
            p->own[target + i] = false;
            p->own[dest + i] = true;
        }
    } else {
        p->identity.Moved(target, dest, got, !referred, id);
        p->othersMoved.insert(id);
        p->result->otherClusters += got;
    }
    return TRUE;
}

// Moves up to `length` clusters of the chain from `current` into the free
// clusters from `target` on. *moved: how many.
int MoveChainIn(Placement* p, CLUSTER current, CLUSTER target, std::uint32_t length,
                std::uint32_t* moved) {
    RDWRHandle handle = p->handle;
    std::uint32_t free = 0;
    if (!CalculateFreeSpace(handle, target, &free)) return Traced(FALSE);
    if (free < length) length = free;
    if (length > p->room) length = p->room;
    if (length == 0) return TracedError(FTE_FILESYSTEM_BAD, FALSE);
    // The chain's clusters that will move, read before the move relinks them.
    std::vector<CLUSTER> sources{current};
    for (CLUSTER c = current; sources.size() < length;) {
        if (!GetNthCluster(handle, c, &c)) return Traced(FALSE);
        if (!NamesCluster(c)) return TracedError(FTE_FILESYSTEM_BAD, FALSE);
        sources.push_back(c);
    }
    if (!MoveRun(handle, current, target, length, DRIVEMAP_OPTIMIZED)) return Traced(FALSE);
    for (const CLUSTER source : sources) p->own[source] = false;
    for (std::uint32_t i = 0; i < length; i++) p->own[target + i] = true;
    *moved = length;
    return TRUE;
}

// Fills the stretch. FALSE on error; *stopped on a stop request.
int FillStretch(Placement* p, bool* stopped) {
    RDWRHandle handle = p->handle;
    CLUSTER current = p->head;
    std::uint32_t i = 0;
    while (i < p->n) {
        const CLUSTER target = p->start + i;
        if (current == target) {
            i++;
        } else {
            if (QuerySaveState()) {
                *stopped = true;
                return TRUE;
            }
            CLUSTER label = 0;
            if (!GetNthCluster(handle, target, &label)) return Traced(FALSE);
            if (label != FREE_CLUSTER_LABEL) {
                if (!MoveHolderAside(p, target)) return Traced(FALSE);
                // The holder may have been the chain's cluster at `current`'s
                // place in the chain; `current` itself never moves aside.
                continue;
            }
            std::uint32_t moved = 0;
            if (!MoveChainIn(p, current, target, p->n - i, &moved)) return Traced(FALSE);
            if (i == 0) p->head = target;
            i += moved;
        }
        if (i < p->n && !GetNthCluster(handle, p->start + i - 1, &current)) return Traced(FALSE);
        if (i < p->n && !NamesCluster(current)) return TracedError(FTE_FILESYSTEM_BAD, FALSE);
    }
    return TRUE;
}

}  // namespace

int ReadChainClusters(RDWRHandle handle, CLUSTER first, std::vector<CLUSTER>* chain) {
    chain->clear();
    void* structure = chain;
    if (!FileTraverseFat(handle, first, ChainCollector, &structure)) return Traced(FALSE);
    return TRUE;
}

std::uint32_t CountExtents(const std::vector<CLUSTER>& chain) {
    if (chain.empty()) return 0;
    std::uint32_t extents = 1;
    for (std::size_t i = 1; i < chain.size(); i++)
        if (chain[i] != chain[i - 1] + 1) extents++;
    return extents;
}

int MakeChainContiguous(RDWRHandle handle, CLUSTER first, ContiguousResult* result) {
    *result = ContiguousResult{};
    std::vector<CLUSTER> chain;
    if (!ReadChainClusters(handle, first, &chain)) return Traced(FALSE);
    result->first = first;
    result->clusters = static_cast<std::uint32_t>(chain.size());
    if (IsContiguous(chain)) return TRUE;

    int movable = 0;
    if (!IsClusterMovable(handle, first, &movable)) return Traced(FALSE);
    bool named = false;
    if (movable && !BuildTables(handle, first, &named)) return Traced(FALSE);
    if (!movable || !named) {
        result->outcome = ContiguousOutcome::kUnmovable;
        return TRUE;
    }

    std::vector<WindowCell> cells;
    if (!PictureVolume(handle, chain, &cells)) return Traced(FALSE);
    const WindowChoice choice = ChooseWindow(cells, chain);
    cells.clear();
    cells.shrink_to_fit();
    if (!choice.found) {
        result->outcome = ContiguousOutcome::kNoStretch;
        result->needed = result->clusters;
        result->available = choice.longestClear;
        return TRUE;
    }
    std::uint32_t room = 0;
    if (!CountRoom(handle, &room)) return Traced(FALSE);
    if (room == 0) {
        result->outcome = ContiguousOutcome::kNoRoom;
        result->needed = result->clusters - choice.inPlace;
        return TRUE;
    }

    Placement p{handle,
                choice.start,
                result->clusters,
                room,
                first,
                std::vector<bool>(GetLabelsInFat(handle), false),
                ChainIdentity(handle),
                {},
                result};
    for (const CLUSTER c : chain) p.own[c] = true;
    chain.clear();
    chain.shrink_to_fit();
    bool stopped = false;
    if (!FillStretch(&p, &stopped)) return Traced(FALSE);
    result->first = p.head;
    result->otherChains = static_cast<std::uint32_t>(p.othersMoved.size());
    if (stopped) {
        result->outcome = ContiguousOutcome::kStopped;
        return TRUE;
    }

    // The chain as it lies now must be the one extent the moves made.
    if (!ReadChainClusters(handle, p.head, &chain)) return Traced(FALSE);
    if (chain.size() != p.n || chain.front() != p.start || !IsContiguous(chain))
        return TracedError(FTE_FILESYSTEM_BAD, FALSE);
    result->outcome = ContiguousOutcome::kMadeWhole;
    return TRUE;
}

void BeginContiguousRun(RDWRHandle handle) {
    ArmDirtyMark(handle);
}

int EndContiguousRun(RDWRHandle handle, int result, bool moved) {
    if (moved && result == TRUE && !CheckVirtualFilesOutsideChains(handle)) result = Traced(FALSE);
    return EndRun(handle, result);
}

}  // namespace tidyfat
