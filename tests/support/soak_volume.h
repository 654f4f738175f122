#pragma once
// Seeded volumes for the soak suite: mkfs.fat makes the file system and mtools
// fills it through rounds of writes, deletions, rewrites and directory growth,
// so that files and directories end up fragmented the way long use leaves them.
// The seed picks the profile (FAT type, size, cluster size, what the volume
// holds) and every choice inside it; the same seed gives the same volume.

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace tidyfat::testing {

enum class SoakKind {
    kUsersVolume,    // FAT32, 40 MiB of 512-byte clusters, ~630 files, 35 dirs, a 20-level tree
    kSmallFat12,     // FAT12 of any cluster size, a deep tree, hidden and system files
    kBadClusters,    // FAT16 with bad clusters from mkfs.fat -l
    kManyClusters,   // FAT32 of 80 000 clusters or more, the next-free hint in the middle
    kNearlyFull,     // any FAT type filled to a few clusters short of full
    kPacked,         // any FAT type written once, nothing deleted: already packed
    kLargeClusters,  // FAT12 or FAT16 with 16 or 32 KiB clusters
    kGrownDirs,      // FAT16 or FAT32, directories grown over many clusters, rewrites
};
inline constexpr unsigned kSoakKinds = 8;

struct SoakProfile {
    unsigned seed = 0;
    SoakKind kind = SoakKind::kUsersVolume;
    int fatType = 12;
    unsigned kib = 0;                 // size of the image
    unsigned spc = 1;                 // sectors per cluster
    unsigned files = 0;               // files written in the first round
    unsigned dirs = 0;                // directories besides the root
    unsigned depth = 0;               // levels of the deepest branch
    std::vector<unsigned> badBlocks;  // 1 KiB blocks mkfs.fat marks bad
    bool label = false;               // a volume label
    bool hiddenSystem = false;        // hidden and system files and a hidden directory
    bool nearlyFull = false;
    bool packed = false;        // no deletions: every file and directory in one piece
    bool middleHint = false;    // FAT32: the FSInfo next-free hint left mid-volume
    unsigned fillPercent = 40;  // about how much of the data area the files take

    [[nodiscard]] std::string Describe() const;
};

// The profile the seed picks: seed % kSoakKinds chooses the kind, so any
// kSoakKinds consecutive seeds cover every kind and every FAT type.
[[nodiscard]] SoakProfile SoakProfileFor(unsigned seed);

// What the generator wrote, for a cross-check of the decoder.
struct SoakVolume {
    SoakProfile profile;
    std::map<std::string, std::vector<std::uint8_t>> files;  // "/Dir/name" -> contents
    std::set<std::string> directories;                       // "/Dir/Sub"
};

// Makes the image `image` for `profile`. Throws std::runtime_error when a tool fails.
[[nodiscard]] SoakVolume BuildSoakVolume(const std::string& image, const SoakProfile& profile);

}  // namespace tidyfat::testing
