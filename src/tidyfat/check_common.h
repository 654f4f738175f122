#pragma once
// What the parts of the check before writing share: the layout read from the
// boot sector, a bit per cluster, the texts of numbers, and the verdict on a
// finding by the table of check_findings.

#include <cstdint>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "engine/directory/dir_entry.h"
#include "engine/fat/fat_access.h"
#include "engine/fat/fat_layout.h"
#include "engine/support/types.h"
#include "tidyfat/check_findings.h"
#include "tidyfat/volume_check.h"

namespace tidyfat::cli {

struct CheckLayout {
    int fatType = 0;
    std::uint32_t labels = 0;  // clusters + 2
    std::uint32_t sectorsPerCluster = 0;
    std::uint32_t sectorsPerFat = 0;
    unsigned fats = 0;
    std::uint8_t media = 0;
    SECTOR fatStart = 0;
    SECTOR rootStart = 0;  // FAT12/16: the fixed root directory
    std::uint32_t rootEntries = 0;
    SECTOR dataStart = 0;
    CLUSTER rootCluster = 0;  // FAT32
};

// One bit per cluster.
class ClusterBits {
  public:
    explicit ClusterBits(std::uint32_t labels) : words_((labels + 63) / 64, 0) {}
    bool Get(CLUSTER c) const { return (words_[c / 64] >> (c % 64)) & 1; }
    void Set(CLUSTER c) { words_[c / 64] |= std::uint64_t{1} << (c % 64); }

  private:
    std::vector<std::uint64_t> words_;
};

inline std::string Hex(std::uint32_t value) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%X", value);
    return text;
}

inline std::string Number(std::uint64_t value) {
    return std::to_string(value);
}

inline CheckResult Sound() {
    return {CheckVerdict::kSound, {}, {}};
}
inline CheckResult Failed(std::string what) {
    return {CheckVerdict::kFailed, std::move(what), {}};
}
inline CheckResult Unsupported(std::string what) {
    return {CheckVerdict::kUnsupported, std::move(what), {}};
}
// The verdict on `finding`: damage named by `what` when the table refuses it,
// else sound.
inline CheckResult Judge(Finding finding, std::string what) {
    if (!Refuses(finding)) return Sound();
    return {CheckVerdict::kDamaged, std::move(what), AdviceFor(finding)};
}
inline bool IsSound(const CheckResult& result) {
    return result.verdict == CheckVerdict::kSound;
}

inline bool InUse(CLUSTER label) {
    return label != FREE_CLUSTER_LABEL && label != BAD_CLUSTER_LABEL;
}
inline bool NamesCluster(CLUSTER label) {
    return InUse(label) && label != END_OF_CHAIN_LABEL;
}

// An entry's first cluster as fsck.fat reads it: on FAT12/16 the low word alone.
inline CLUSTER EntryFirstCluster(const DirectoryEntry& entry, int fatType) {
    const CLUSTER high = fatType == FAT32 ? CLUSTER{entry.firstclustHi} : 0;
    return high * 65536 + entry.firstclustLo;
}

}  // namespace tidyfat::cli
