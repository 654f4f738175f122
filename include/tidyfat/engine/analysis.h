#pragma once
// A read-only look at a volume: its geometry, its files and directories and how
// many pieces their data lies in, its free space, and the state of every
// cluster as a drive map shows it.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "tidyfat/engine/types.h"
#include "tidyfat/engine/volume.h"

namespace tidyfat {

// What a cluster holds, as the drive map shows it.
enum class ClusterState : std::uint8_t {
    Free,
    Consecutive,  // used by a file in one piece, or by no file at all
    Fragmented,   // used by a file whose data lies in more than one piece
    Unmovable,    // hidden or system file or directory, the FAT32 root
    Bad,
};
inline constexpr unsigned kClusterStates = 5;

// A piece of physically consecutive clusters of a chain.
struct ChainExtent {
    std::uint32_t first = 0;     // its first cluster
    std::uint32_t clusters = 0;  // its length
};

// A file or directory whose data lies in more than one piece.
struct FragmentedEntry {
    std::string path;  // from the root: "/PHOTOS/holiday picture 1.jpg"; "/" is the root
    bool directory = false;
    std::uint32_t fragments = 0;
    std::uint32_t clusters = 0;
    std::vector<ChainExtent> extents;  // the pieces, in the chain's order
};

struct VolumeAnalysis {
    // Geometry.
    int fatType = 0;  // 12, 16 or 32
    std::uint32_t sectorsPerCluster = 0;
    std::uint32_t totalSectors = 0;
    std::uint32_t clusters = 0;  // data clusters, numbered from 2
    std::uint32_t reservedSectors = 0;
    std::uint32_t fats = 0;
    std::uint32_t sectorsPerFat = 0;
    std::uint32_t rootEntries = 0;  // 0 on FAT32
    std::string label;              // from the boot sector, blanks cut; may be empty

    // Where the data lies: the sector of cluster 2, and the bytes from the
    // start of the device (a partition's offset) to the volume's sector 0,
    // which the handle does not know: the host that opened the volume fills
    // it in after AnalyzeVolume.
    std::uint32_t dataStart = 0;
    std::uint64_t volumeOffset = 0;

    // Files and directories (the root not counted among the directories, but
    // among the fragmented ones when it is a FAT32 root in pieces).
    std::uint32_t files = 0;
    std::uint32_t filesWithData = 0;  // files holding at least one cluster
    std::uint32_t directories = 0;
    std::uint32_t fragmentedFiles = 0;
    std::uint32_t fileFragments = 0;  // pieces of the fragmented files together
    std::uint32_t fragmentedDirectories = 0;
    std::uint32_t directoryFragments = 0;
    std::vector<FragmentedEntry> fragmented;  // in the order of the directory tree

    // Clusters.
    std::uint32_t usedClusters = 0;  // neither free nor bad
    std::uint32_t freeClusters = 0;
    std::uint32_t freeRuns = 0;
    std::uint32_t largestFreeRun = 0;
    std::uint32_t badClusters = 0;
    std::uint32_t unmovableClusters = 0;
    std::vector<ClusterState> states;  // states[i] is cluster i + 2

    // Bytes in one cluster.
    [[nodiscard]] std::uint64_t ClusterBytes() const { return sectorsPerCluster * 512ULL; }
    // Byte offset of `cluster` on the device (the partition's offset included).
    [[nodiscard]] std::uint64_t DeviceOffset(std::uint32_t cluster) const {
        return volumeOffset + dataStart * 512ULL + (cluster - 2ULL) * ClusterBytes();
    }
    // Percent of the files holding data that lie in one piece; 100 when none does.
    [[nodiscard]] double ContiguousPercent() const;
};

// How the names on the volume become the text of the analysis' paths and
// label: the host decides, as it knows the code page its user reads them in.
class NameReader {
  public:
    virtual ~NameReader() = default;
    // A long name from its UTF-16 (empty: the entry has none).
    [[nodiscard]] virtual std::string LongName(std::u16string_view name) const = 0;
    // An 8.3 name from the entry's 8 name and 3 extension bytes, blank-padded,
    // and its byte 12, whose bits ask for lower case.
    [[nodiscard]] virtual std::string ShortName(std::string_view name, std::string_view extension,
                                                std::uint8_t caseBits) const = 0;
    // The boot sector's label field (11 bytes, blank-padded).
    [[nodiscard]] virtual std::string Label(std::string_view field) const = 0;
};

// Looks at the whole volume through `handle` without writing to it, naming
// its files through `names`. TRUE, or FALSE with the engine's error code and
// trace (FTE_FILESYSTEM_BAD for a damaged FAT chain or directory tree).
[[nodiscard]] int AnalyzeVolume(RDWRHandle handle, const NameReader& names,
                                VolumeAnalysis* analysis);

}  // namespace tidyfat
