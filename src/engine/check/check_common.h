#pragma once
// What the parts of the check before writing share: the layout read from the
// boot sector, two bits per cluster, the texts of numbers, and the verdict on a
// finding by the table of check_findings.

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "engine/check/check_findings.h"
#include "engine/check/volume_check.h"
#include "engine/directory/dir_entry.h"
#include "engine/fat/fat_access.h"
#include "engine/fat/fat_layout.h"
#include "engine/support/memory_budget.h"
#include "engine/support/types.h"

namespace tidyfat::check {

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

// Two bits per cluster: whether its label puts it in use (neither free nor
// bad), and whether another cluster's label leads to it ("entered"). An entry
// claiming a chain head marks it "owned", kept as entered without in use, a
// pair no label makes; the loop check marks reached clusters so for the time of
// its walks.
class ClusterMarks {
  public:
    ClusterMarks() = default;
    ClusterMarks(const ClusterMarks&) = delete;
    ClusterMarks& operator=(const ClusterMarks&) = delete;
    ~ClusterMarks() {
        if (taken_ != 0) ReturnToMemoryBudget(taken_);
    }

    // Room for `labels` clusters, taken from the memory budget; false when
    // they do not fit it. With `upToDefault`, bits that do not fit are held
    // all the same when they fit the default budget: a host that lowers the
    // budget (to 0: every read from the volume) lowers what spares reads, not
    // what the check cannot work without. The default holds the bits of the
    // largest FAT32 volume.
    [[nodiscard]] bool Reserve(std::uint32_t labels, bool upToDefault) {
        const std::uint64_t bytes = BytesFor(labels);
        if (TakeFromMemoryBudget(bytes))
            taken_ = bytes;
        else if (!upToDefault || bytes > DEFAULT_MEMORY_BUDGET)
            return false;
        const std::size_t words = (std::size_t{labels} + 63) / 64;
        inUse_.assign(words, 0);
        entered_.assign(words, 0);
        return true;
    }
    // Bytes the marks of `labels` clusters take.
    [[nodiscard]] static std::uint64_t BytesFor(std::uint32_t labels) {
        return (std::uint64_t{labels} + 63) / 64 * 2 * sizeof(std::uint64_t);
    }

    bool InUse(CLUSTER c) const { return Get(inUse_, c); }
    bool Entered(CLUSTER c) const { return Get(entered_, c); }
    bool Owned(CLUSTER c) const { return Entered(c) && !InUse(c); }
    bool IsHead(CLUSTER c) const { return InUse(c) && !Entered(c); }
    void SetInUse(CLUSTER c) { Set(&inUse_, c); }
    void SetEntered(CLUSTER c) { Set(&entered_, c); }
    // A head, or a cluster passed on a walk, becomes entered without in use.
    void SetOwned(CLUSTER c) {
        Clear(&inUse_, c);
        Set(&entered_, c);
    }
    // The first cluster in [from, to) in use, `to` when there is none; passes
    // 64 clusters out of use at a time.
    CLUSTER NextInUse(CLUSTER from, CLUSTER to) const {
        for (CLUSTER c = from; c < to;) {
            const std::uint64_t word = inUse_[c / 64] >> (c % 64);
            if (word != 0) {
                const CLUSTER found = c + static_cast<CLUSTER>(std::countr_zero(word));
                return found < to ? found : to;
            }
            c = (c / 64 + 1) * 64;
        }
        return to;
    }
    // Ends the walks of the loop check: every entered cluster is in use again.
    void RestoreInUse() {
        for (std::size_t i = 0; i < inUse_.size(); i++) inUse_[i] |= entered_[i];
    }

  private:
    static bool Get(const std::vector<std::uint64_t>& bits, CLUSTER c) {
        return (bits[c / 64] >> (c % 64)) & 1;
    }
    static void Set(std::vector<std::uint64_t>* bits, CLUSTER c) {
        (*bits)[c / 64] |= std::uint64_t{1} << (c % 64);
    }
    static void Clear(std::vector<std::uint64_t>* bits, CLUSTER c) {
        (*bits)[c / 64] &= ~(std::uint64_t{1} << (c % 64));
    }

    std::vector<std::uint64_t> inUse_;
    std::vector<std::uint64_t> entered_;
    std::uint64_t taken_ = 0;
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

// An entry's name in what the check reports, by the installed CheckNameText.
[[nodiscard]] std::string EntryNameText(const DirectoryEntry& entry);

// An entry's first cluster as fsck.fat reads it: on FAT12/16 the low word alone.
inline CLUSTER EntryFirstCluster(const DirectoryEntry& entry, int fatType) {
    const CLUSTER high = fatType == FAT32 ? CLUSTER{entry.firstclustHi} : 0;
    return high * 65536 + entry.firstclustLo;
}

}  // namespace tidyfat::check
