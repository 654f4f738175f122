#pragma once
// Defragmenting a volume: the map of clusters that never move, the methods,
// and named files or directories made one extent each.
#include <cstdint>
#include <vector>

#include "tidyfat/engine/types.h"
#include "tidyfat/engine/volume.h"

namespace tidyfat {

// Builds the map of the clusters of `handle` that must never move (those of
// hidden and system files and directories and, on FAT32, of the root
// directory), replacing one made for it before, and logs "Fixed cluster map
// created.". A host builds it after opening the volume, before a run; closing
// the volume releases it. On failure the map begun stays in place.
[[nodiscard]] int CreateFixedClusterMap(RDWRHandle handle);
// Releases the maps of every volume.
void DestroyFixedClusterMap();
// Releases the map of `handle` if it exists.
void DestroyFixedClusterMap(RDWRHandle handle);

// Method numbers.
inline constexpr int METHOD_FULL = 1;             // every movable file packed from the start
inline constexpr int METHOD_UNFRAGMENT = 2;       // fragmented files made consecutive
inline constexpr int METHOD_FILES_FIRST = 3;      // files first, then directories
inline constexpr int METHOD_DIRS_FIRST = 4;       // directories first, then files
inline constexpr int METHOD_DIRS_WITH_FILES = 5;  // each directory followed by its files
inline constexpr int METHOD_CRUNCH = 6;           // all movable data packed, not made consecutive

// Runs `method` on the installed host's GetCurrentVolumeHandle(), then the end
// sequence that leaves the volume consistent; the method's result, FALSE
// without a current volume or when the other FATs could not be brought up to date.
[[nodiscard]] int DefragFAT(int method);

// Making one file or directory a single extent, moving nothing else unless it
// must make room: the chain goes into a stretch of as many clusters as it has
// that holds no bad or unmovable cluster; clusters of other chains in that
// stretch are first moved to free space outside it. The volume is consistent
// after each write; a stop request is honoured between two moves.
enum class ContiguousOutcome {
    kAlreadyWhole,
    kMadeWhole,
    kUnmovable,  // hidden or system, the FAT32 root, or named by no entry
    kNoStretch,  // every stretch long enough holds a bad or unmovable cluster
    kNoRoom,     // too little free space to move the clusters the chain needs moved
    kStopped,    // a stop request came between two moves; the chain may be unfinished
};

struct ContiguousResult {
    ContiguousOutcome outcome = ContiguousOutcome::kAlreadyWhole;
    CLUSTER first = 0;                // the chain's first cluster afterwards
    std::uint32_t clusters = 0;       // of the chain
    std::uint32_t otherChains = 0;    // chains of other files moved out of the way
    std::uint32_t otherClusters = 0;  // and their clusters moved
    std::uint32_t needed = 0;         // kNoRoom: clusters that would have to move
    std::uint32_t available = 0;      // kNoRoom: free clusters they could move to
};

// The clusters of the chain at `first`, in order. TRUE, or FALSE (with
// FTE_FILESYSTEM_BAD for a chain that breaks, loops or leaves the volume).
[[nodiscard]] int ReadChainClusters(RDWRHandle handle, CLUSTER first, std::vector<CLUSTER>* chain);
// Pieces of physically consecutive clusters in `chain`.
[[nodiscard]] std::uint32_t CountExtents(const std::vector<CLUSTER>& chain);
// Makes the chain at `first` one extent. The fixed-cluster map must exist.
// TRUE with `result` telling what was done, FALSE on error (the volume is
// consistent: at most a move was cut short by the error).
[[nodiscard]] int MakeChainContiguous(RDWRHandle handle, CLUSTER first, ContiguousResult* result);
// Starts a series of MakeChainContiguous calls as a method run starts: the
// volume is marked dirty just before the series' first write.
void BeginContiguousRun(RDWRHandle handle);
// Ends a series of MakeChainContiguous calls as a method run ends: the other
// FATs are brought up to date where they differ from the first; the cache is
// committed, the relocation tables released and the dirty mark cleared after
// the last write. `result` is the series' result; the answer is it, or FALSE
// when the FATs could not be brought up to date (the mark then stays).
[[nodiscard]] int EndContiguousRun(RDWRHandle handle, int result, bool moved);

}  // namespace tidyfat
