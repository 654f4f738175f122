#include "tidyfat/fat_check.h"

#include <cstdint>
#include <cstring>
#include <string>

#include "engine/support/le_bytes.h"

namespace tidyfat::cli {
namespace {

// FAT sectors read in one go.
constexpr unsigned kFatChunkSectors = 64;
constexpr std::uint32_t kTransferSectors = MAX_SECTORS_PER_TRANSFER;

// A label in its own encoding, in the generic form.
CLUSTER Generic(int type, std::uint32_t raw) {
    std::uint32_t bad = 0xFF7, endfrom = 0xFF8;
    if (type == FAT16) bad = 0xFFF7, endfrom = 0xFFF8;
    if (type == FAT32) raw &= 0x0FFFFFFF, bad = 0x0FFFFFF7, endfrom = 0x0FFFFFF8;
    if (raw == 0) return FREE_CLUSTER_LABEL;
    if (raw == bad) return BAD_CLUSTER_LABEL;
    if (raw >= endfrom) return END_OF_CHAIN_LABEL;
    return raw;
}

// Label i of a buffer that starts at a FAT sector holding label `first`
// (FAT16/32), or at the start of a FAT12 FAT (first 0).
std::uint32_t RawLabel(int type, const std::uint8_t* buffer, std::uint32_t i) {
    if (type == FAT12) {
        const std::uint32_t word = ReadLE16(buffer + i + i / 2);
        return i % 2 ? word >> 4 : word & 0xFFF;
    }
    return type == FAT16 ? ReadLE16(buffer + std::size_t{i} * 2)
                         : ReadLE32(buffer + std::size_t{i} * 4);
}

CheckResult ReadRun(RDWRHandle handle, SECTOR sector, std::uint32_t count, std::uint8_t* into) {
    for (std::uint32_t part = 0; part < count; part += kTransferSectors) {
        const std::uint32_t n = count - part < kTransferSectors ? count - part : kTransferSectors;
        if (ReadSectors(handle, static_cast<int>(n), sector + part,
                        into + std::size_t{part} * BYTES_PER_SECTOR) == -1)
            return Failed("read error on the FAT");
    }
    return Sound();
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

}  // namespace

CheckResult CheckFats(RDWRHandle handle, const CheckLayout& layout, std::vector<CLUSTER>* next) {
    const auto type = static_cast<unsigned>(layout.fatType);
    const std::uint64_t bytes = (std::uint64_t{layout.labels} * type + 7) / 8;
    const auto sectors =
        static_cast<std::uint32_t>((bytes + BYTES_PER_SECTOR - 1) / BYTES_PER_SECTOR);
    // FAT12 labels straddle sector boundaries, but a FAT12 FAT is at most 12
    // sectors: it is read whole. FAT16 and FAT32 labels never straddle a sector.
    const std::uint32_t chunk = type == FAT12 ? sectors : kFatChunkSectors;
    std::vector<std::uint8_t> first(std::size_t{chunk} * BYTES_PER_SECTOR);
    std::vector<std::uint8_t> copy(layout.fats > 1 ? first.size() : 0);
    next->assign(layout.labels, FREE_CLUSTER_LABEL);
    const std::uint32_t perSector = BYTES_PER_SECTOR * 8 / type;
    for (std::uint32_t done = 0; done < sectors; done += chunk) {
        const std::uint32_t count = sectors - done < chunk ? sectors - done : chunk;
        CheckResult read = ReadRun(handle, layout.fatStart + done, count, first.data());
        if (!IsSound(read)) return read;
        if (done == 0) {
            const CheckResult head = CheckFatHead(layout, RawLabel(layout.fatType, first.data(), 0),
                                                  RawLabel(layout.fatType, first.data(), 1));
            if (!IsSound(head)) return head;
        }
        // The other copies must hold the same labels, byte for byte: the engine
        // copies the first over them at the end of a run.
        const std::uint64_t from = std::uint64_t{done} * BYTES_PER_SECTOR;
        const std::uint64_t left = bytes - from;
        const std::size_t compared = left < std::uint64_t{count} * BYTES_PER_SECTOR
                                         ? static_cast<std::size_t>(left)
                                         : std::size_t{count} * BYTES_PER_SECTOR;
        for (unsigned k = 1; k < layout.fats; k++) {
            read = ReadRun(handle, layout.fatStart + k * layout.sectorsPerFat + done, count,
                           copy.data());
            if (!IsSound(read)) return read;
            if (std::memcmp(first.data(), copy.data(), compared) == 0) continue;
            std::size_t at = 0;
            while (first[at] == copy[at]) at++;
            const std::uint64_t label = (from + at) * 8 / type;
            const CheckResult differ = Judge(
                Finding::kFatCopiesDiffer,
                "FAT " + Number(k + 1) + " differs from FAT 1 (first at the label of cluster " +
                    Number(label) + "), as a run or a write that was cut short leaves them");
            if (!IsSound(differ)) return differ;
        }
        const CLUSTER base = type == FAT12 ? 0 : done * perSector;
        const std::uint32_t inChunk = type == FAT12 ? layout.labels : count * perSector;
        for (std::uint32_t i = 0; i < inChunk && base + i < layout.labels; i++)
            (*next)[base + i] = Generic(layout.fatType, RawLabel(layout.fatType, first.data(), i));
    }
    return Sound();
}

CheckResult CheckChains(const CheckLayout& layout, const std::vector<CLUSTER>& next,
                        ClusterBits* entered) {
    for (CLUSTER c = 2; c < layout.labels; c++) {
        const CLUSTER label = next[c];
        if (!NamesCluster(label)) continue;
        if (label < 2 || label >= layout.labels)
            return Judge(Finding::kLabelOutOfRange, "cluster " + Number(c) +
                                                        " holds the FAT label " + Hex(label) +
                                                        ", which names no cluster of the volume");
        if (next[label] == FREE_CLUSTER_LABEL)
            return Judge(Finding::kChainIntoFree, "the chain through cluster " + Number(c) +
                                                      " runs into free cluster " + Number(label));
        if (next[label] == BAD_CLUSTER_LABEL)
            return Judge(Finding::kChainIntoBad, "the chain through cluster " + Number(c) +
                                                     " runs into bad cluster " + Number(label));
        if (entered->Get(label)) {
            CLUSTER other = 2;
            while (next[other] != label) other++;
            return Judge(Finding::kCrossLinked, "clusters " + Number(other) + " and " + Number(c) +
                                                    " both lead to cluster " + Number(label) +
                                                    " (cross-linked chains)");
        }
        entered->Set(label);
    }

    // With no cluster entered twice, a walk from a chain's first cluster can
    // neither loop nor meet another walk: all walks together take one step per
    // cluster in use. The bound guards the reasoning all the same.
    ClusterBits reached(layout.labels);
    for (CLUSTER head = 2; head < layout.labels; head++) {
        if (!InUse(next[head]) || entered->Get(head)) continue;
        CLUSTER c = head;
        for (std::uint32_t steps = 0; steps < layout.labels; steps++) {
            reached.Set(c);
            if (next[c] == END_OF_CHAIN_LABEL) break;
            c = next[c];
        }
    }
    for (CLUSTER c = 2; c < layout.labels; c++)
        if (InUse(next[c]) && !reached.Get(c))
            return Judge(Finding::kChainLoop,
                         "the chain through cluster " + Number(c) + " loops back on itself");
    return Sound();
}

}  // namespace tidyfat::cli
