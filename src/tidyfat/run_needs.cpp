#include "tidyfat/run_needs.h"

namespace tidyfat::cli {
namespace {

constexpr std::uint64_t kLinkBytes = 4;     // the next-cluster link of a virtual file
constexpr std::uint64_t kFatReference = 4;  // the cluster whose label names a cluster
constexpr std::uint64_t kDirReference = 6;  // the directory entry naming a first cluster

std::uint64_t ClustersFor(std::uint64_t bytes, std::uint64_t clusterBytes) {
    return (bytes + clusterBytes - 1) / clusterBytes;
}

}  // namespace

std::uint64_t WorkingTableClusters(int method, std::uint32_t clusters,
                                   std::uint32_t sectorsPerCluster) {
    const std::uint64_t labels = std::uint64_t{clusters} + 2;
    const std::uint64_t data = std::uint64_t{sectorsPerCluster} * 512 - kLinkBytes;
    const std::uint64_t bitMap = ClustersFor((labels + 7) / 8, data);
    // Every run: the map of clusters that stay where they are, and the relocation's
    // tables (clusters named by a label, clusters of directories, and the two
    // reference tables), made at the first move.
    std::uint64_t needed = 3 * bitMap + ClustersFor(labels * kFatReference, data) +
                           ClustersFor(labels * kDirReference, data);
    // Methods 1 and 2 choose the next file from a map of first clusters; method 2
    // also marks the files already whole.
    if (method == 1) needed += bitMap;
    if (method == 2) needed += 2 * bitMap;
    return needed;
}

std::uint64_t FreeClustersToMove(int method, std::uint32_t clusters,
                                 std::uint32_t sectorsPerCluster) {
    return WorkingTableClusters(method, clusters, sectorsPerCluster) + 1;
}

}  // namespace tidyfat::cli
