#pragma once
// A reader of any FAT12/16/32 image, independent of the engine and of mtools:
// the geometry from the boot sector, the first FAT in generic form, and the
// directory tree with long names, attributes, times, sizes, cluster chains and
// file contents. Every walk is bounded and every offset checked, so a damaged
// image is decoded as far as it goes and its faults are listed, never thrown.

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "engine/support/types.h"

namespace tidyfat::testing {

struct DecodedEntry {
    std::string path;  // "/Dir/long name.txt" (long names where present)
    bool directory = false;
    std::array<std::uint8_t, 32> slot{};  // the short entry as on disk
    std::string longName;                 // UTF-8; empty without a valid long name
    CLUSTER firstCluster = 0;
    std::uint64_t slotOffset = 0;        // byte offset of the short entry in the image
    std::vector<CLUSTER> clusters;       // in chain order
    std::vector<std::uint8_t> contents;  // files: `size` bytes (fewer if the chain is short)
    bool chainBroken = false;            // chain too short, looping or leaving the FAT

    [[nodiscard]] std::uint8_t Attributes() const { return slot[11]; }
    [[nodiscard]] std::uint32_t Size() const;
    // Hidden or system: the engine never moves its clusters.
    [[nodiscard]] bool Unmovable() const { return (slot[11] & 0x06) != 0; }
    // The slot without its first-cluster fields: names, attributes, times, size.
    [[nodiscard]] std::array<std::uint8_t, 32> Metadata() const;
};

struct DecodedVolume {
    bool decoded = false;             // the boot sector gave a usable geometry
    std::vector<std::string> faults;  // what did not decode (empty on a sound volume)

    int fatType = 0;  // 12, 16 or 32
    std::uint32_t bytesPerSector = 0;
    std::uint32_t sectorsPerCluster = 0;
    std::uint32_t clusterBytes = 0;
    std::uint32_t reservedSectors = 0;
    std::uint32_t fats = 0;
    std::uint32_t rootEntries = 0;
    std::uint64_t totalSectors = 0;
    std::uint32_t fatSectors = 0;
    std::uint64_t firstDataSector = 0;
    std::uint32_t rootCluster = 0;   // FAT32
    std::uint32_t fsinfoSector = 0;  // FAT32
    std::uint32_t fsinfoFree = 0xFFFFFFFF;
    std::uint32_t fsinfoNextFree = 0xFFFFFFFF;
    CLUSTER labelCount = 0;  // one past the last cluster

    std::vector<std::uint8_t> bootSector;  // the first sector as read
    std::vector<CLUSTER> labels;           // first FAT, generic form, indexed by cluster
    bool fatCopiesEqual = false;
    std::vector<CLUSTER> rootClusters;  // FAT32: the root directory's chain
    std::string volumeLabel;            // the root's volume-label entry, as on disk
    std::vector<DecodedEntry> entries;  // every file and directory, in walk order (no . or ..)

    [[nodiscard]] const DecodedEntry* Find(const std::string& path) const;
    [[nodiscard]] std::uint32_t FreeClusters() const;
    [[nodiscard]] std::uint32_t BadClusters() const;
};

// Decodes the image file `image`; `withContents` false skips reading file data.
[[nodiscard]] DecodedVolume DecodeImage(const std::string& image, bool withContents = true);

// The bytes of the image file `image` with every cluster that is free in its
// first FAT zeroed: what a run leaves, without the bytes of its working tables,
// which lie in free clusters when they do not stay in memory. Empty when the
// image cannot be decoded.
[[nodiscard]] std::vector<std::uint8_t> ImageWithoutFreeClusters(const std::string& image);

// The differences a user could see between two decodings of the same volume:
// entries gone, added or reordered, and for every entry its name, attributes,
// times, size and contents. Where the data lies is not compared. Empty when
// they agree.
[[nodiscard]] std::vector<std::string> CompareVolumes(const DecodedVolume& before,
                                                      const DecodedVolume& after);

// One entry compared the same way; empty when equal.
[[nodiscard]] std::vector<std::string> CompareEntry(const DecodedEntry& before,
                                                    const DecodedEntry& after);

}  // namespace tidyfat::testing
