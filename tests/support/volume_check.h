#pragma once
// A file-system check of a built volume's image, in the process and with its own
// decoding of the FAT and the directories (the layout comes from the
// ImageBuilder): every chain followed, cross-links, broken chains and wrong "."
// and ".." entries reported as damage, used clusters that no chain claims as
// lost, and the contents of every file, so that two checks tell whether a run
// changed anything but the places of the data.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "engine/support/types.h"
#include "tests/support/image_builder.h"

namespace tidyfat::testing {

struct CheckedEntry {
    bool directory = false;
    std::uint8_t attributes = 0;
    std::vector<CLUSTER> clusters;       // in chain order
    std::vector<std::uint8_t> contents;  // files: the bytes of their clusters, whole
};

struct VolumeCheck {
    // "/NAME.EXT" for files, "/DIR/" for directories, in walk order of the paths.
    std::map<std::string, CheckedEntry> entries;
    std::vector<std::string> damage;  // what fsck would repair at a loss; empty when sound
    std::vector<CLUSTER> lost;        // used clusters no chain claims
    // The first FAT in generic form (FREE_CLUSTER_LABEL, BAD_CLUSTER_LABEL,
    // END_OF_CHAIN_LABEL or the next cluster), indexed by cluster.
    std::vector<CLUSTER> labels;
    bool fatCopiesEqual = false;  // every FAT copy holds the bytes of the first

    // The clusters of an entry; throws std::out_of_range for an unknown path.
    [[nodiscard]] const std::vector<CLUSTER>& ClustersOf(const std::string& path) const {
        return entries.at(path).clusters;
    }
    // Path -> contents of every file.
    [[nodiscard]] std::map<std::string, std::vector<std::uint8_t>> Contents() const;
};

// Checks the image file `image` laid out as `layout` says.
[[nodiscard]] VolumeCheck CheckVolume(const ImageBuilder& layout, const std::string& image);

// A cluster's worth of bytes that differs for every (seed, index), for stamping
// the clusters of the files a test lays out.
[[nodiscard]] std::vector<std::uint8_t> ClusterPattern(const ImageBuilder& layout, unsigned seed,
                                                       unsigned index);

}  // namespace tidyfat::testing
