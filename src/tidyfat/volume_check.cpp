#include "tidyfat/volume_check.h"

#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "engine/directory/dir_entry.h"
#include "engine/directory/tree_walk.h"
#include "engine/fat/fat_access.h"
#include "engine/fat/fat_layout.h"
#include "engine/support/le_bytes.h"
#include "engine/volume/boot_sector.h"
#include "engine/volume/fsinfo.h"

namespace tidyfat::cli {
namespace {

// FAT allows a directory 65536 entries (2 MiB).
constexpr std::uint32_t kMaxDirectoryEntries = 65536;
// The largest cluster count a FAT32 label can address: 0x0FFFFFF6 is the last
// cluster number, and the count starts at 2.
constexpr std::uint32_t kMaxFat32Clusters = 0x0FFFFFF5;
// FAT sectors read in one transfer.
constexpr unsigned kFatChunkSectors = 64;
constexpr std::uint32_t kTransferSectors = MAX_SECTORS_PER_TRANSFER;

std::string Hex(std::uint32_t value) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%X", value);
    return text;
}

std::string Number(std::uint64_t value) {
    return std::to_string(value);
}

std::string Sectors(std::uint64_t count) {
    return Number(count) + (count == 1 ? " sector" : " sectors");
}

// One bit per cluster.
class ClusterBits {
  public:
    explicit ClusterBits(std::uint32_t labels) : words_((labels + 63) / 64, 0) {}
    bool Get(CLUSTER c) const { return (words_[c / 64] >> (c % 64)) & 1; }
    void Set(CLUSTER c) { words_[c / 64] |= std::uint64_t{1} << (c % 64); }

  private:
    std::vector<std::uint64_t> words_;
};

struct Layout {
    int fatType = 0;
    std::uint32_t labels = 0;  // clusters + 2
    std::uint32_t sectorsPerCluster = 0;
    SECTOR fatStart = 0;
    SECTOR rootStart = 0;  // FAT12/16: the fixed root directory
    std::uint32_t rootEntries = 0;
    SECTOR dataStart = 0;
    CLUSTER rootCluster = 0;  // FAT32
};

CheckResult Damaged(std::string what) {
    return {CheckVerdict::kDamaged, std::move(what)};
}
CheckResult Failed(std::string what) {
    return {CheckVerdict::kFailed, std::move(what)};
}
CheckResult Sound() {
    return {CheckVerdict::kSound, {}};
}

bool IsPowerOfTwo(unsigned value) {
    return value != 0 && (value & (value - 1)) == 0;
}

// Data clusters by the FAT type rule: what the sectors after the reserved area,
// the FATs and the root directory hold; 0 when nothing is left.
std::uint32_t RuleClusterCount(const BootSectorStruct& boot, std::uint32_t total) {
    const std::uint64_t rootSectors =
        (std::uint64_t{boot.NumberOfFiles} * 32 + BYTES_PER_SECTOR - 1) / BYTES_PER_SECTOR;
    const std::uint64_t fatSize =
        boot.SectorsPerFat != 0 ? boot.SectorsPerFat : boot.fs.spc32.SectorsPerFat;
    const std::uint64_t overhead = boot.ReservedSectors + boot.Fats * fatSize + rootSectors;
    if (overhead >= total) return 0;
    return static_cast<std::uint32_t>((total - overhead) / boot.SectorsPerCluster);
}

// The boot sector's sizes, and a FAT type that fits the layout it describes.
CheckResult CheckLayout(RDWRHandle handle, std::uint64_t availableSectors, Layout* layout) {
    BootSectorStruct boot;
    if (ReadSectors(handle, 1, 0, &boot) == -1) return Failed("read error on the volume");
    if (!IsPowerOfTwo(boot.SectorsPerCluster))
        return Damaged("the boot sector gives " + Number(boot.SectorsPerCluster) +
                       " sectors per cluster");
    if (boot.ReservedSectors == 0) return Damaged("the boot sector gives no reserved sectors");
    if (boot.Fats == 0) return Damaged("the boot sector gives no FAT");
    const std::uint32_t total =
        boot.NumberOfSectors != 0 ? boot.NumberOfSectors : boot.NumberOfSectors32;
    if (total == 0) return Damaged("the boot sector gives the volume no size");
    if (total > availableSectors)
        return {CheckVerdict::kUnsupported, "the file system (" + Sectors(total) +
                                                ") is larger than what holds it (" +
                                                Sectors(availableSectors) + ")"};

    // The engine's count is 0 also for a FAT too small for the data area; the
    // count by the FAT type rule then lets the checks below name the fault.
    std::uint32_t clusters = GetClustersInDataArea(handle);
    if (clusters == 0) clusters = RuleClusterCount(boot, total);
    if (clusters == 0) return Damaged("the boot sector leaves no room for a data area");
    const int type = GetFatLabelSize(handle);
    if (type == 0) return Failed("read error on the volume");
    // The cluster count decides the FAT type; the boot sector must be laid out
    // for that type, or the engine would take its FAT size from the wrong field.
    if (type == FAT32) {
        if (boot.SectorsPerFat != 0 || boot.NumberOfFiles != 0)
            return Damaged("FAT type does not fit the layout: " + Number(clusters) +
                           " clusters make FAT32, but the boot sector is laid out for FAT12/16");
        if (clusters > kMaxFat32Clusters)
            return Damaged("FAT type does not fit the layout: " + Number(clusters) +
                           " clusters are more than FAT32 can address");
    } else {
        if (boot.SectorsPerFat == 0)
            return Damaged("FAT type does not fit the layout: " + Number(clusters) +
                           " clusters make FAT" + Number(static_cast<unsigned>(type)) +
                           ", but the boot sector is laid out for FAT32");
        if (boot.NumberOfFiles == 0)
            return Damaged("the boot sector gives the FAT" + Number(static_cast<unsigned>(type)) +
                           " root directory no entries");
    }
    const std::uint32_t sectorsPerFat = GetSectorsPerFat(handle);
    const std::uint64_t fatBits = std::uint64_t{clusters + 2} * static_cast<unsigned>(type);
    if (std::uint64_t{sectorsPerFat} * BYTES_PER_SECTOR * 8 < fatBits)
        return Damaged("the FAT (" + Sectors(sectorsPerFat) + ") is too small for " +
                       Number(clusters) + " clusters of FAT" + Number(static_cast<unsigned>(type)));

    layout->fatType = type;
    layout->labels = clusters + 2;
    layout->sectorsPerCluster = boot.SectorsPerCluster;
    layout->fatStart = boot.ReservedSectors;
    layout->rootStart = boot.ReservedSectors + std::uint32_t{boot.Fats} * sectorsPerFat;
    layout->rootEntries = type == FAT32 ? 0 : boot.NumberOfFiles;
    layout->dataStart =
        layout->rootStart + (layout->rootEntries + ENTRIES_PER_SECTOR - 1) / ENTRIES_PER_SECTOR;
    if (type == FAT32) {
        layout->rootCluster = boot.fs.spc32.RootCluster;
        if (layout->rootCluster < 2 || layout->rootCluster >= layout->labels)
            return Damaged("the root directory's first cluster " + Number(layout->rootCluster) +
                           " lies outside the volume");
        // The engine rewrites the free-cluster hint in the sector the boot sector
        // names, whatever lies there: it must be an FSInfo sector in the reserved area.
        const std::uint16_t fsinfo = boot.fs.spc32.FSInfo;
        if (fsinfo == 0 || fsinfo >= boot.ReservedSectors)
            return Damaged("the boot sector names sector " + Number(fsinfo) +
                           " as the FSInfo sector, outside the reserved sectors");
        int faulty = 0;
        if (!CheckFSInfo(handle, &faulty)) return Failed("read error on the volume");
        if (faulty) return Damaged("sector " + Number(fsinfo) + " is no FSInfo sector");
    }
    return Sound();
}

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

// Reads the labels of the first FAT, in the generic form, into `next`.
CheckResult ReadFat(RDWRHandle handle, const Layout& layout, std::vector<CLUSTER>* next) {
    const auto type = static_cast<unsigned>(layout.fatType);
    const std::uint64_t bytes = (std::uint64_t{layout.labels} * type + 7) / 8;
    const auto sectors =
        static_cast<std::uint32_t>((bytes + BYTES_PER_SECTOR - 1) / BYTES_PER_SECTOR);
    // FAT12 labels straddle sector boundaries, but a FAT12 FAT is at most 12
    // sectors: it is read whole. FAT16 and FAT32 labels never straddle a sector.
    const std::uint32_t chunk = type == FAT12 ? sectors : kFatChunkSectors;
    std::vector<std::uint8_t> buffer(std::size_t{chunk} * BYTES_PER_SECTOR);
    next->assign(layout.labels, FREE_CLUSTER_LABEL);
    for (std::uint32_t done = 0; done < sectors; done += chunk) {
        const std::uint32_t count = sectors - done < chunk ? sectors - done : chunk;
        for (std::uint32_t part = 0; part < count; part += kTransferSectors) {
            const std::uint32_t n =
                count - part < kTransferSectors ? count - part : kTransferSectors;
            if (ReadSectors(handle, static_cast<int>(n), layout.fatStart + done + part,
                            buffer.data() + std::size_t{part} * BYTES_PER_SECTOR) == -1)
                return Failed("read error on the FAT");
        }
        if (type == FAT12) {
            for (CLUSTER c = 0; c < layout.labels; c++) {
                const std::size_t at = c + c / 2;
                std::uint32_t raw = ReadLE16(&buffer[at]);
                raw = c % 2 ? raw >> 4 : raw & 0xFFF;
                (*next)[c] = Generic(FAT12, raw);
            }
            break;
        }
        const std::uint32_t perSector = BYTES_PER_SECTOR * 8 / type;
        const CLUSTER first = done * perSector;
        for (std::uint32_t i = 0; i < count * perSector && first + i < layout.labels; i++) {
            const std::uint8_t* at = buffer.data() + std::size_t{i} * type / 8;
            const std::uint32_t raw = type == FAT16 ? ReadLE16(at) : ReadLE32(at);
            (*next)[first + i] = Generic(layout.fatType, raw);
        }
    }
    return Sound();
}

bool InUse(CLUSTER label) {
    return label != FREE_CLUSTER_LABEL && label != BAD_CLUSTER_LABEL;
}
bool NamesCluster(CLUSTER label) {
    return InUse(label) && label != END_OF_CHAIN_LABEL;
}

// One pass over the labels: every label names a cluster of the volume or none,
// no chain runs into a free or bad cluster, no two clusters lead to the same
// one; then every chain is followed once from its first cluster, and a cluster
// in use that no chain reached lies on a loop. Sets `entered` for every cluster
// that another cluster leads to.
CheckResult CheckChains(const Layout& layout, const std::vector<CLUSTER>& next,
                        ClusterBits* entered) {
    for (CLUSTER c = 2; c < layout.labels; c++) {
        const CLUSTER label = next[c];
        if (!NamesCluster(label)) continue;
        if (label < 2 || label >= layout.labels)
            return Damaged("cluster " + Number(c) + " holds the FAT label " + Hex(label) +
                           ", which names no cluster of the volume");
        if (next[label] == FREE_CLUSTER_LABEL)
            return Damaged("the chain through cluster " + Number(c) + " runs into free cluster " +
                           Number(label));
        if (next[label] == BAD_CLUSTER_LABEL)
            return Damaged("the chain through cluster " + Number(c) + " runs into bad cluster " +
                           Number(label));
        if (entered->Get(label)) {
            CLUSTER other = 2;
            while (next[other] != label) other++;
            return Damaged("clusters " + Number(other) + " and " + Number(c) +
                           " both lead to cluster " + Number(label) + " (cross-linked chains)");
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
            return Damaged("the chain through cluster " + Number(c) + " loops back on itself");
    return Sound();
}

// An entry's name as the user knows it in 8.3 form: "README.TXT".
std::string ShortName(const DirectoryEntry& entry) {
    auto trimmed = [](const char* text, std::size_t size) {
        std::string s(text, size);
        while (!s.empty() && s.back() == ' ') s.pop_back();
        return s;
    };
    std::string name = trimmed(entry.filename, 8);
    if (!name.empty() && static_cast<unsigned char>(name[0]) == 0x05) name[0] = '\xE5';
    const std::string extension = trimmed(entry.extension, 3);
    return extension.empty() ? name : name + "." + extension;
}

struct PendingDirectory {
    CLUSTER first;   // 0: the root
    CLUSTER parent;  // first cluster of the parent, 0 for the root
    std::string path;
    unsigned depth;  // levels below the root
};

// The walk of the tree: every directory read once, cluster by cluster.
class TreeCheck {
  public:
    TreeCheck(RDWRHandle handle, const Layout& layout, const std::vector<CLUSTER>& next,
              const ClusterBits& entered)
        : handle_(handle), layout_(layout), next_(next), entered_(entered), owned_(layout.labels) {}

    CheckResult Run() {
        if (layout_.fatType == FAT32) {
            const CheckResult root = Claim(layout_.rootCluster, "the root directory");
            if (root.verdict != CheckVerdict::kSound) return root;
        }
        pending_.push_back({0, 0, "/", 0});
        while (!pending_.empty()) {
            const PendingDirectory directory = std::move(pending_.back());
            pending_.pop_back();
            const CheckResult result = CheckDirectory(directory);
            if (result.verdict != CheckVerdict::kSound) return result;
        }
        return CheckLostChains();
    }

  private:
    // An entry's first cluster must start a chain that nothing else owns.
    CheckResult Claim(CLUSTER first, const std::string& what) {
        if (first < 2 || first >= layout_.labels)
            return Damaged(what + " names first cluster " + Number(first) + ", outside the volume");
        if (next_[first] == FREE_CLUSTER_LABEL)
            return Damaged(what + " starts at free cluster " + Number(first));
        if (next_[first] == BAD_CLUSTER_LABEL)
            return Damaged(what + " starts at bad cluster " + Number(first));
        if (entered_.Get(first))
            return Damaged(what + " starts at cluster " + Number(first) +
                           ", inside another chain (cross-linked)");
        if (owned_.Get(first))
            return Damaged(what + " starts at cluster " + Number(first) +
                           ", where another entry starts too (cross-linked)");
        owned_.Set(first);
        return Sound();
    }

    // Reads the directory's slots into `slots_`, up to the FAT limit.
    CheckResult ReadDirectory(const PendingDirectory& directory) {
        slots_.clear();
        if (directory.first == 0 && layout_.fatType != FAT32) {
            const std::uint32_t sectors =
                (layout_.rootEntries + ENTRIES_PER_SECTOR - 1) / ENTRIES_PER_SECTOR;
            return ReadRun(layout_.rootStart, sectors);
        }
        CLUSTER c = directory.first == 0 ? layout_.rootCluster : directory.first;
        // The chains are known to end: the loop check came first.
        for (;;) {
            if (slots_.size() >= kMaxDirectoryEntries * DIRECTORY_ENTRY_BYTES)
                return Damaged("directory " + directory.path + " holds more than " +
                               Number(kMaxDirectoryEntries) + " entries");
            const SECTOR sector = layout_.dataStart + (c - 2) * layout_.sectorsPerCluster;
            const CheckResult read = ReadRun(sector, layout_.sectorsPerCluster);
            if (read.verdict != CheckVerdict::kSound) return read;
            if (next_[c] == END_OF_CHAIN_LABEL) return Sound();
            c = next_[c];
        }
    }

    CheckResult ReadRun(SECTOR sector, std::uint32_t sectors) {
        const std::size_t at = slots_.size();
        slots_.resize(at + std::size_t{sectors} * BYTES_PER_SECTOR);
        for (std::uint32_t done = 0; done < sectors; done += kTransferSectors) {
            const std::uint32_t n =
                sectors - done < kTransferSectors ? sectors - done : kTransferSectors;
            if (ReadSectors(handle_, static_cast<int>(n), sector + done,
                            slots_.data() + at + std::size_t{done} * BYTES_PER_SECTOR) == -1)
                return Failed("read error in a directory");
        }
        return Sound();
    }

    DirectoryEntry Slot(std::size_t index) const {
        DirectoryEntry entry;
        std::memcpy(&entry, slots_.data() + index * DIRECTORY_ENTRY_BYTES, sizeof entry);
        return entry;
    }

    // "." names the directory itself, ".." its parent (0 for the root; FAT32
    // writers also name the root's cluster).
    CheckResult CheckDotEntries(const PendingDirectory& directory) {
        const std::size_t count = slots_.size() / DIRECTORY_ENTRY_BYTES;
        const DirectoryEntry dot = count > 0 ? Slot(0) : DirectoryEntry{};
        const DirectoryEntry dotdot = count > 1 ? Slot(1) : DirectoryEntry{};
        if (count < 2 || !IsCurrentDir(dot) || (dot.attribute & FA_DIREC) == 0)
            return Damaged("directory " + directory.path + " has no \".\" entry");
        if (!IsPreviousDir(dotdot) || (dotdot.attribute & FA_DIREC) == 0)
            return Damaged("directory " + directory.path + " has no \"..\" entry");
        if (GetFirstCluster(&dot) != directory.first)
            return Damaged("the \".\" entry of directory " + directory.path + " names cluster " +
                           Number(GetFirstCluster(&dot)) + " instead of " +
                           Number(directory.first));
        const CLUSTER parent = GetFirstCluster(&dotdot);
        const bool rootByCluster =
            layout_.fatType == FAT32 && directory.parent == 0 && parent == layout_.rootCluster;
        if (parent != directory.parent && !rootByCluster)
            return Damaged("the \"..\" entry of directory " + directory.path + " names cluster " +
                           Number(parent) + " instead of its parent's " + Number(directory.parent));
        return Sound();
    }

    CheckResult CheckDirectory(const PendingDirectory& directory) {
        const CheckResult read = ReadDirectory(directory);
        if (read.verdict != CheckVerdict::kSound) return read;
        const bool root = directory.first == 0;
        if (!root) {
            const CheckResult dots = CheckDotEntries(directory);
            if (dots.verdict != CheckVerdict::kSound) return dots;
        }
        const std::size_t count = slots_.size() / DIRECTORY_ENTRY_BYTES;
        for (std::size_t i = root ? 0 : 2; i < count; i++) {
            const DirectoryEntry entry = Slot(i);
            if (IsLastLabel(entry)) break;
            if (IsDeletedLabel(entry) || IsLFNEntry(entry) || IsVolumeLabel(entry) ||
                IsCurrentDir(entry) || IsPreviousDir(entry))
                continue;
            const std::string path = (root ? "/" : directory.path + "/") + ShortName(entry);
            const CLUSTER first = GetFirstCluster(&entry);
            const bool isDirectory = (entry.attribute & FA_DIREC) != 0;
            if (first == 0) {
                if (isDirectory) return Damaged("directory " + path + " has no first cluster");
                continue;  // an empty file
            }
            const CheckResult claim = Claim(first, path);
            if (claim.verdict != CheckVerdict::kSound) return claim;
            if (!isDirectory) continue;
            if (directory.depth + 1 > MAX_DIRECTORY_DEPTH)
                return {CheckVerdict::kUnsupported,
                        "the directory tree is deeper than " + Number(MAX_DIRECTORY_DEPTH) +
                            " levels (at " + path + "), deeper than tidyfat can walk"};
            pending_.push_back({first, directory.first, path, directory.depth + 1});
        }
        return Sound();
    }

    // Every chain in use belongs to a file or directory.
    CheckResult CheckLostChains() const {
        std::uint32_t lost = 0;
        CLUSTER firstLost = 0;
        for (CLUSTER c = 2; c < layout_.labels; c++) {
            if (!InUse(next_[c]) || entered_.Get(c) || owned_.Get(c)) continue;
            if (lost++ == 0) firstLost = c;
        }
        if (lost == 0) return Sound();
        return Damaged(Number(lost) + (lost == 1 ? " cluster chain" : " cluster chains") +
                       " in use by no file (lost chains, the first at cluster " +
                       Number(firstLost) + ")");
    }

    RDWRHandle handle_;
    const Layout& layout_;
    const std::vector<CLUSTER>& next_;
    const ClusterBits& entered_;
    ClusterBits owned_;
    std::vector<PendingDirectory> pending_;
    std::vector<std::uint8_t> slots_;
};

}  // namespace

CheckResult CheckVolume(RDWRHandle handle, std::uint64_t availableSectors) {
    try {
        Layout layout;
        CheckResult result = CheckLayout(handle, availableSectors, &layout);
        if (result.verdict != CheckVerdict::kSound) return result;
        std::vector<CLUSTER> next;
        result = ReadFat(handle, layout, &next);
        if (result.verdict != CheckVerdict::kSound) return result;
        ClusterBits entered(layout.labels);
        result = CheckChains(layout, next, &entered);
        if (result.verdict != CheckVerdict::kSound) return result;
        return TreeCheck(handle, layout, next, entered).Run();
    } catch (const std::bad_alloc&) {
        return Failed("out of memory for checking the volume");
    }
}

}  // namespace tidyfat::cli
