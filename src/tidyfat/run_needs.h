#pragma once
// The free space a run needs before it can move anything: the engine keeps its
// working tables (bit maps and reference tables over all clusters) in free
// clusters of the volume itself, and a move needs at least one free cluster
// besides them.

#include <cstdint>

namespace tidyfat::cli {

// Free clusters the working tables of a run of `method` (1 to 6) take on a
// volume of `clusters` data clusters of `sectorsPerCluster` sectors: each is
// a virtual file whose clusters carry a 4-byte link before their data.
[[nodiscard]] std::uint64_t WorkingTableClusters(int method, std::uint32_t clusters,
                                                 std::uint32_t sectorsPerCluster);

// The free clusters a run of `method` needs to move anything: its working
// tables and one cluster to move into.
[[nodiscard]] std::uint64_t FreeClustersToMove(int method, std::uint32_t clusters,
                                               std::uint32_t sectorsPerCluster);

}  // namespace tidyfat::cli
