#pragma once
// What a user sees of a volume, through mtools: the listing of every entry with
// its size, date and time, the attributes, every file's contents and every
// file's clusters. Two snapshots compared tell whether a run changed anything
// but the places of the data.

#include <map>
#include <string>
#include <vector>

#include "engine/support/types.h"

namespace tidyfat::testing {

struct VolumeSnapshot {
    std::string listing;                   // mdir -/ -a, without the free-space line
    std::string attributes;                // mattrib -/
    std::vector<std::string> files;        // paths of files, "::/DIR/NAME"
    std::vector<std::string> directories;  // paths of directories, "::/DIR/"
    std::map<std::string, std::vector<std::uint8_t>> contents;  // per file
    std::map<std::string, std::vector<CLUSTER>> clusters;       // per file and directory
    std::map<std::string, std::string> attributesOf;            // "SH", "A", ... per path
};

// Throws std::runtime_error when an mtools command fails.
[[nodiscard]] VolumeSnapshot TakeSnapshot(const std::string& image);

// Every file's contents, copied out with one recursive mcopy (quicker than
// TakeSnapshot when only the data matters), keyed by path as TakeSnapshot keys
// them. Throws std::runtime_error when mcopy fails.
[[nodiscard]] std::map<std::string, std::vector<std::uint8_t>> ReadAllFiles(
    const std::string& image);

// True when the clusters form one ascending run (an empty list counts as one).
[[nodiscard]] bool IsConsecutive(const std::vector<CLUSTER>& clusters);

}  // namespace tidyfat::testing
