#pragma once
// One volume layout with something of everything a report on a volume counts:
// files in one piece and in several, an empty file, hidden and system files
// (one of them fragmented), a fragmented directory, a long name, a deleted
// entry, a volume label and bad clusters; with the figures it must give.

#include <cstdint>
#include <map>
#include <string>

#include "engine/support/types.h"
#include "tests/support/image_builder.h"

namespace tidyfat::testing {

struct KnownLayout {
    struct Pieces {
        bool directory = false;
        std::uint32_t fragments = 0;
        std::uint32_t clusters = 0;
        bool operator==(const Pieces&) const = default;
    };

    std::uint32_t files = 0;
    std::uint32_t filesWithData = 0;
    std::uint32_t directories = 0;
    std::uint32_t fragmentedFiles = 0;
    std::uint32_t fileFragments = 0;
    std::uint32_t fragmentedDirectories = 0;
    std::uint32_t directoryFragments = 0;
    std::uint32_t unmovable = 0;
    std::uint32_t bad = 0;
    std::uint32_t freeClusters = 0;
    std::uint32_t freeRuns = 0;
    std::uint32_t largestFreeRun = 0;
    std::map<std::string, Pieces> fragmented;  // by path from the root

    // One cluster in each state, for pictures of the volume.
    CLUSTER consecutiveCluster = 0;
    CLUSTER fragmentedCluster = 0;
    CLUSTER unmovableCluster = 0;
    CLUSTER badCluster = 0;
    CLUSTER freeCluster = 0;
};

// The 1.44 MB floppy for FAT12, the small default volumes for FAT16 and
// FAT32; each with the boot-sector label "TESTVOL".
[[nodiscard]] VolumeGeometry KnownGeometry(int fatType);
// Lays the volume out on a fresh builder of at least 2000 clusters; the
// figures come from the layout itself and, for free space, from the labels
// the builder holds.
[[nodiscard]] KnownLayout LayOutKnownVolume(ImageBuilder& builder);
// Free clusters, free runs and the largest run among the builder's labels.
void CountFreeSpace(const ImageBuilder& builder, KnownLayout* layout);

}  // namespace tidyfat::testing
