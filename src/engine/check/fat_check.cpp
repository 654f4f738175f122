#include "engine/check/fat_check.h"

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "engine/fat/fat_access.h"

namespace tidyfat::check {
namespace {

// FAT blocks read in one go: 63 sectors, one transfer. A block holds whole
// labels on every FAT type, so a chunk of blocks is decoded on its own.
constexpr std::uint32_t kChunkBlocks = 21;
constexpr std::uint32_t kChunkSectors = kChunkBlocks * FAT_BLOCK_SECTORS;
static_assert(kChunkSectors <= MAX_SECTORS_PER_TRANSFER);

CheckResult ReadRun(RDWRHandle handle, SECTOR sector, std::uint32_t count, char* into) {
    if (ReadSectors(handle, static_cast<int>(count), sector, into) == -1)
        return Failed("read error on the FAT");
    return Sound();
}

// Label `labelnr` in its own encoding from `block`, the FAT block holding it.
// GetFatLabel takes no label 0: label L of a block of L labels stands at the
// same place as label 0.
std::uint32_t OwnLabel(RDWRHandle handle, const char* block, CLUSTER labelnr) {
    const CLUSTER asked = labelnr != 0 ? labelnr : LabelsPerFatBlock(GetFatLabelSize(handle));
    CLUSTER label = 0;
    if (!GetFatLabel(handle, block, asked, &label)) return 0;
    return label;
}

// FAT[0] carries the media byte in its low byte, every other bit of the label
// set; FAT[1] of FAT16/32 has its clean bit (the top bit of the label) set.
CheckResult CheckFatHead(const CheckLayout& layout, std::uint32_t fat0, std::uint32_t fat1) {
    const int type = layout.fatType;
    const std::uint32_t width = type == FAT12 ? 0xFFF : type == FAT16 ? 0xFFFF : 0x0FFFFFFF;
    const std::uint32_t expected = (width & ~std::uint32_t{0xFF}) | layout.media;
    if ((fat0 & width & ~std::uint32_t{0xFF}) != (expected & ~std::uint32_t{0xFF}))
        return Judge(Finding::kFatHead, "the first FAT starts with " + Hex(fat0 & width) +
                                            " instead of " + Hex(expected) + " (the media byte " +
                                            Hex(layout.media) +
                                            "): the sectors at the FAT start hold no FAT");
    if ((fat0 & 0xFF) != layout.media)
        return Judge(Finding::kMediaMismatch, "the first FAT starts with " + Hex(fat0 & width) +
                                                  " instead of " + Hex(expected) +
                                                  ": its first byte is not the media byte " +
                                                  Hex(layout.media));
    const std::uint32_t clean = type == FAT16 ? 0x8000 : type == FAT32 ? 0x08000000 : 0;
    if ((fat1 & clean) != clean)
        return Judge(Finding::kDirty,
                     "the volume was not cleanly unmounted (the FAT is marked dirty)");
    return Sound();
}

// The other copies must hold the same labels as the first, byte for byte: the
// engine copies the first over them at the end of a run. `first` holds the
// `count` sectors of the first FAT from sector `done` of it.
CheckResult CompareCopies(RDWRHandle handle, const CheckLayout& layout, std::uint32_t done,
                          std::uint32_t count, std::uint64_t bytes, const char* first, char* copy) {
    const auto type = static_cast<unsigned>(layout.fatType);
    const std::uint64_t from = std::uint64_t{done} * BYTES_PER_SECTOR;
    const std::uint64_t left = bytes - from;
    const std::size_t compared = left < std::uint64_t{count} * BYTES_PER_SECTOR
                                     ? static_cast<std::size_t>(left)
                                     : std::size_t{count} * BYTES_PER_SECTOR;
    for (unsigned k = 1; k < layout.fats; k++) {
        const CheckResult read =
            ReadRun(handle, layout.fatStart + k * layout.sectorsPerFat + done, count, copy);
        if (!IsSound(read)) return read;
        if (std::memcmp(first, copy, compared) == 0) continue;
        std::size_t at = 0;
        while (first[at] == copy[at]) at++;
        const std::uint64_t label = (from + at) * 8 / type;
        const CheckResult differ =
            Judge(Finding::kFatCopiesDiffer,
                  "FAT " + Number(k + 1) + " differs from FAT 1 (first at the label of cluster " +
                      Number(label) + "), as a run or a write that was cut short leaves them");
        if (!IsSound(differ)) return differ;
    }
    return Sound();
}

// Reads the first FAT a chunk at a time and hands the label of every cluster
// from 2 on, in generic form and in cluster order, to `visit` (a result that is
// not sound ends the reading). With `checkCopies`, the head of the FAT and the
// other copies are checked on the way. With `inUse`, only the clusters it marks
// in use are handed on.
template <typename Visit>
CheckResult StreamFat(RDWRHandle handle, const CheckLayout& layout, bool checkCopies,
                      const ClusterMarks* inUse, Visit visit) {
    const auto type = static_cast<unsigned>(layout.fatType);
    const std::uint64_t bytes = (std::uint64_t{layout.labels} * type + 7) / 8;
    const auto sectors =
        static_cast<std::uint32_t>((bytes + BYTES_PER_SECTOR - 1) / BYTES_PER_SECTOR);
    const CLUSTER perBlock = LabelsPerFatBlock(layout.fatType);
    std::vector<char> first(std::size_t{kChunkSectors} * BYTES_PER_SECTOR);
    std::vector<char> copy(checkCopies && layout.fats > 1 ? first.size() : 0);
    for (std::uint32_t done = 0; done < sectors; done += kChunkSectors) {
        const std::uint32_t count = sectors - done < kChunkSectors ? sectors - done : kChunkSectors;
        CheckResult result = ReadRun(handle, layout.fatStart + done, count, first.data());
        if (!IsSound(result)) return result;
        // The last block may be read in part; its other bytes hold no label.
        std::memset(first.data() + std::size_t{count} * BYTES_PER_SECTOR, 0,
                    first.size() - std::size_t{count} * BYTES_PER_SECTOR);
        if (checkCopies) {
            if (done == 0) {
                result = CheckFatHead(layout, OwnLabel(handle, first.data(), 0),
                                      OwnLabel(handle, first.data(), 1));
                if (!IsSound(result)) return result;
            }
            result = CompareCopies(handle, layout, done, count, bytes, first.data(), copy.data());
            if (!IsSound(result)) return result;
        }
        const CLUSTER firstBlock = done / FAT_BLOCK_SECTORS;
        const CLUSTER blocks = (count + FAT_BLOCK_SECTORS - 1) / FAT_BLOCK_SECTORS;
        const CLUSTER from = firstBlock * perBlock;
        const CLUSTER to = from + blocks * perBlock;
        const CLUSTER end = to < layout.labels ? to : layout.labels;
        for (CLUSTER c = from < 2 ? 2 : from; c < end; c++) {
            if (inUse != nullptr && (c = inUse->NextInUse(c, end)) == end) break;
            const char* block =
                first.data() + std::size_t{c / perBlock - firstBlock} * FAT_BLOCK_BYTES;
            result = visit(c, GeneralizeLabel(handle, OwnLabel(handle, block, c)));
            if (!IsSound(result)) return result;
        }
    }
    return Sound();
}

// The first cluster whose label leads to `target`; 0 when the FAT cannot be read.
CLUSTER FindLeader(RDWRHandle handle, const CheckLayout& layout, const ClusterMarks& marks,
                   CLUSTER target) {
    CLUSTER leader = 0;
    const CheckResult found =
        StreamFat(handle, layout, false, &marks, [&](CLUSTER c, CLUSTER label) -> CheckResult {
            if (label != target) return Sound();
            leader = c;
            return Failed({});
        });
    return IsSound(found) ? 0 : leader;
}

}  // namespace

bool ReadLabel(RDWRHandle handle, CLUSTER c, CLUSTER* label) {
    return GetNthCluster(handle, c, label) == TRUE;
}

CheckResult CheckFats(RDWRHandle handle, const CheckLayout& layout, ClusterMarks* marks,
                      std::uint32_t* freeClusters) {
    *freeClusters = 0;
    return StreamFat(handle, layout, true, nullptr, [&](CLUSTER c, CLUSTER label) -> CheckResult {
        if (label == FREE_CLUSTER_LABEL) ++*freeClusters;
        if (InUse(label)) marks->SetInUse(c);
        return Sound();
    });
}

CheckResult CheckChains(RDWRHandle handle, const CheckLayout& layout, ClusterMarks* marks) {
    CLUSTER crossed = 0;  // the second of two clusters leading to one
    CLUSTER joined = 0;   // the cluster they lead to
    CheckResult result =
        StreamFat(handle, layout, false, marks, [&](CLUSTER c, CLUSTER label) -> CheckResult {
            if (!NamesCluster(label)) return Sound();
            if (label < 2 || label >= layout.labels)
                return Judge(Finding::kLabelOutOfRange,
                             "cluster " + Number(c) + " holds the FAT label " + Hex(label) +
                                 ", which names no cluster of the volume");
            if (!marks->InUse(label)) {
                CLUSTER target = 0;
                if (!ReadLabel(handle, label, &target)) return Failed("read error on the FAT");
                if (target == FREE_CLUSTER_LABEL)
                    return Judge(Finding::kChainIntoFree, "the chain through cluster " + Number(c) +
                                                              " runs into free cluster " +
                                                              Number(label));
                return Judge(Finding::kChainIntoBad, "the chain through cluster " + Number(c) +
                                                         " runs into bad cluster " + Number(label));
            }
            if (marks->Entered(label)) {
                crossed = c;
                joined = label;
                return Failed({});
            }
            marks->SetEntered(label);
            return Sound();
        });
    if (joined != 0) {
        const CLUSTER other = FindLeader(handle, layout, *marks, joined);
        if (other == 0) return Failed("read error on the FAT");
        return Judge(Finding::kCrossLinked, "clusters " + Number(other) + " and " +
                                                Number(crossed) + " both lead to cluster " +
                                                Number(joined) + " (cross-linked chains)");
    }
    if (!IsSound(result)) return result;

    // With no cluster entered twice, a walk from a chain's first cluster can
    // neither loop nor meet another walk: all walks together take one step per
    // cluster in use. A cluster a walk passes is marked entered without in
    // use; what stays entered and in use lies on a loop. The bound guards the
    // reasoning all the same.
    for (CLUSTER head = marks->NextInUse(2, layout.labels); head < layout.labels;
         head = marks->NextInUse(head + 1, layout.labels)) {
        if (!marks->IsHead(head)) continue;
        CLUSTER c = head;
        for (std::uint32_t steps = 0; steps < layout.labels; steps++) {
            if (c != head) marks->SetOwned(c);
            CLUSTER label = 0;
            if (!ReadLabel(handle, c, &label)) return Failed("read error on the FAT");
            if (label == END_OF_CHAIN_LABEL) break;
            c = label;
        }
    }
    for (CLUSTER c = marks->NextInUse(2, layout.labels); c < layout.labels;
         c = marks->NextInUse(c + 1, layout.labels))
        if (marks->Entered(c))
            return Judge(Finding::kChainLoop,
                         "the chain through cluster " + Number(c) + " loops back on itself");
    marks->RestoreInUse();
    return Sound();
}

}  // namespace tidyfat::check
