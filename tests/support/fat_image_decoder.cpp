/*
 * Decodes a FAT12, FAT16 or FAT32 image into a plain description of its geometry, cluster labels
 * and directory tree, and compares two such descriptions. Geometry comes first because every later
 * offset depends on it; the labels follow, since walking directories and files means following
 * chains through them. Damage is collected as text in the volume's fault list instead of being
 * thrown, and decoding continues where it can. The comparison ignores where clusters lie, so a
 * volume whose files were only moved compares as equal.
 */
#include "tests/support/fat_image_decoder.h"

#include "tests/support/image_compare.h"
#include "tests/support/raw_fat_labels.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <set>

#include "engine/fat/fat_access.h"
#include "engine/support/le_bytes.h"

namespace tidyfat::testing {
namespace {

// These two limits bound the recursion and the memory a damaged tree can cost.
constexpr std::size_t kMaxDepth = 64;
constexpr std::size_t kMaxEntries = 1u << 20;

// Reads bytes at any offset of the image; what lies past its end reads as zeros.
class ImageFile {
  public:
    explicit ImageFile(const std::string& path) : fd_(open(path.c_str(), O_RDONLY)) {
        // If the open or the fstat fails, the size stays 0 and every read yields zeros.
        struct stat info {};
        if (fd_ >= 0 && fstat(fd_, &info) == 0) size_ = static_cast<std::uint64_t>(info.st_size);
    }
    ~ImageFile() {
        if (fd_ >= 0) close(fd_);
    }
    ImageFile(const ImageFile&) = delete;
    ImageFile& operator=(const ImageFile&) = delete;

    [[nodiscard]] bool Open() const { return fd_ >= 0; }
    [[nodiscard]] std::uint64_t Size() const { return size_; }
    [[nodiscard]] std::vector<std::uint8_t> Read(std::uint64_t offset, std::size_t count) const {
        // The buffer starts zeroed, so a read that stops early, at the end of the file or on an
        // error, leaves zeros in the rest.
        std::vector<std::uint8_t> bytes(count, 0);
        std::size_t got = 0;
        while (got < count && offset + got < size_) {
            const ssize_t n =
                pread(fd_, bytes.data() + got, count - got, static_cast<off_t>(offset + got));
            if (n <= 0) break;
            got += static_cast<std::size_t>(n);
        }
        return bytes;
    }

  private:
    int fd_;
    std::uint64_t size_ = 0;
};

// Rotates the sum right by one bit and adds the next of the 11 name bytes, modulo 256. After 'A'
// (0x41) the sum is 0x41; rotated it is 0xA0, and a following blank makes it 0xC0.
std::uint8_t ShortNameChecksum(const std::uint8_t* slot) {
    std::uint8_t sum = 0;
    for (int i = 0; i < 11; i++)
        sum = static_cast<std::uint8_t>(((sum & 1) << 7) + (sum >> 1) + slot[i]);
    return sum;
}

// Three bytes are enough because the codes come from 16-bit fields. For example, 0xE9 becomes 0xC3
// 0xA9.
void AppendUtf8(std::string& text, unsigned code) {
    if (code < 0x80) {
        text += static_cast<char>(code);
    } else if (code < 0x800) {
        text += static_cast<char>(0xC0 | (code >> 6));
        text += static_cast<char>(0x80 | (code & 0x3F));
    } else {
        text += static_cast<char>(0xE0 | (code >> 12));
        text += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        text += static_cast<char>(0x80 | (code & 0x3F));
    }
}

std::string ShortName(const std::uint8_t* slot) {
    auto trimmed = [](const std::uint8_t* from, std::size_t size) {
        std::string text(reinterpret_cast<const char*>(from), size);
        // For an all-blank field find_last_not_of gives npos, and npos + 1 wraps to 0, so the
        // whole text is erased.
        text.erase(text.find_last_not_of(' ') + 1);
        return text;
    };
    std::string base = trimmed(slot, 8);
    // A first byte of 0xE5 would mark the slot as deleted, so FAT stores a name that really begins
    // with it as 0x05.
    if (!base.empty() && static_cast<std::uint8_t>(base[0]) == 0x05) base[0] = '\xE5';
    const std::string ext = trimmed(slot + 8, 3);
    return ext.empty() ? base : base + "." + ext;
}

// The pieces of a long name gathered in front of a short entry.
struct LongNameParts {
    std::map<unsigned, std::vector<unsigned>> pieces;  // sequence number -> 13 characters
    unsigned count = 0;
    std::uint8_t checksum = 0;
    bool valid = false;

    void Reset() { *this = LongNameParts{}; }
    void Add(const std::uint8_t* slot) {
        const unsigned sequence = slot[0] & 0x1Fu;
        // Long-name slots are stored last piece first, and the 0x40 bit marks that last piece. A
        // 20-character name arrives as 0x42, then 0x01: the first sets count to 2 and the checksum
        // that the others must repeat.
        if (slot[0] & 0x40) {
            Reset();
            count = sequence;
            checksum = slot[13];
            valid = sequence > 0;
        } else if (!valid || slot[13] != checksum || pieces.count(sequence) || sequence == 0) {
            valid = false;
        }
        // A piece numbered above the count spoils the whole name, and so does an earlier mismatch;
        // it stays spoiled until the next starting slot or a reset.
        if (!valid || sequence > count) {
            valid = false;
            return;
        }
        std::vector<unsigned> chars;
        // The 13 characters sit in three groups of 5, 6 and 2, around the attribute, type,
        // checksum and cluster bytes.
        for (int at : {1, 3, 5, 7, 9, 14, 16, 18, 20, 22, 24, 28, 30})
            chars.push_back(ReadLE16(slot + at));
        pieces[sequence] = chars;
    }
    // The name, when the pieces are complete and belong to this short entry.
    std::string NameFor(const std::uint8_t* slot) const {
        // Piece numbers are distinct and lie between 1 and count, so an equal size means that none
        // is missing. The checksum ties the name to this short entry; otherwise the result is
        // empty and the caller uses the short name.
        if (!valid || pieces.size() != count || ShortNameChecksum(slot) != checksum) return {};
        std::string name;
        // The map iterates by sequence number, which restores reading order.
        for (const auto& [sequence, chars] : pieces) {
            for (unsigned c : chars) {
                // A zero ends the name early; a name of exactly 13 or 26 characters has no
                // terminator and leaves through the final return.
                if (c == 0) return name;
                AppendUtf8(name, c);
            }
        }
        return name;
    }
};

class Decoder {
  public:
    Decoder(const std::string& image, bool withContents, DecodedVolume& volume)
        : file_(image), withContents_(withContents), v_(volume) {}

    // The order matters: the FATs need the geometry, and both Chain and the directory walk need
    // the labels and stamps that ReadFats sets up.
    void Run() {
        if (!file_.Open()) return Fault("cannot open the image");
        if (!ReadGeometry()) return;
        ReadFats();
        if (v_.fatType == FAT32) {
            bool broken = false;
            v_.rootClusters = Chain(v_.rootCluster, &broken);
            if (broken) Fault("the root directory's chain is broken");
            ReadFsInfo();
        }
        WalkDirectory(0, "", 0);
    }

  private:
    void Fault(const std::string& what) { v_.faults.push_back(what); }

    bool ReadGeometry() {
        v_.bootSector = file_.Read(0, 512);
        const std::uint8_t* b = v_.bootSector.data();
        v_.bytesPerSector = ReadLE16(b + 11);
        v_.sectorsPerCluster = b[13];
        v_.reservedSectors = ReadLE16(b + 14);
        v_.fats = b[16];
        v_.rootEntries = ReadLE16(b + 17);
        // A zero in the 16-bit sector count or FAT size means that the 32-bit field holds the
        // value.
        const std::uint32_t total16 = ReadLE16(b + 19);
        v_.totalSectors = total16 != 0 ? total16 : ReadLE32(b + 32);
        const std::uint32_t fat16Size = ReadLE16(b + 22);
        v_.fatSectors = fat16Size != 0 ? fat16Size : ReadLE32(b + 36);
        // Clearing the lowest set bit leaves zero just for powers of two: 8 & 7 is 0, but 6 & 5 is
        // 4.
        const bool powerOfTwo =
            v_.sectorsPerCluster != 0 && (v_.sectorsPerCluster & (v_.sectorsPerCluster - 1)) == 0;
        if (v_.bytesPerSector != 512 || !powerOfTwo || v_.reservedSectors == 0 || v_.fats == 0 ||
            v_.fatSectors == 0 || v_.totalSectors == 0) {
            Fault("the boot sector gives no usable geometry");
            return false;
        }
        v_.clusterBytes = v_.bytesPerSector * v_.sectorsPerCluster;
        // The root directory area is rounded up to whole sectors: 224 entries take 7168 bytes, or
        // 14 sectors. A FAT32 root has no such area and gives 0.
        const std::uint64_t rootSectors = (std::uint64_t{v_.rootEntries} * 32 + 511) / 512;
        v_.firstDataSector =
            v_.reservedSectors + std::uint64_t{v_.fats} * v_.fatSectors + rootSectors;
        if (v_.firstDataSector >= v_.totalSectors) {
            Fault("the data area lies past the end of the volume");
            return false;
        }
        // A tail too short for a whole cluster is dropped. With 1 reserved sector, two FATs of 9
        // and 14 root sectors, data starts at sector 33, so 2880 sectors at one per cluster leave
        // 2847 clusters, which is FAT12.
        const std::uint64_t clusters =
            (v_.totalSectors - v_.firstDataSector) / v_.sectorsPerCluster;
        // A FAT32 layout (no 16-bit FAT size, no root entries, a root cluster) is
        // FAT32 with any cluster count, as fsck.fat reads it.
        const bool fat32Layout = fat16Size == 0 && v_.rootEntries == 0 && ReadLE32(b + 44) >= 2;
        v_.fatType = fat32Layout        ? FAT32
                     : clusters < 4085  ? FAT12
                     : clusters < 65525 ? FAT16
                                        : FAT32;
        // The label count is limited by what one FAT can hold, with the type serving as the label
        // width in bits. Nine sectors hold 36864 bits, or 3072 FAT12 labels, so 2847 clusters keep
        // their full 2849 labels, numbers 0 and 1 included.
        const std::uint64_t capacity =
            std::uint64_t{v_.fatSectors} * 512 * 8 / static_cast<unsigned>(v_.fatType);
        v_.labelCount = static_cast<CLUSTER>(std::min<std::uint64_t>(clusters + 2, capacity));
        if (v_.fatType == FAT32) {
            v_.rootCluster = ReadLE32(b + 44);
            v_.fsinfoSector = ReadLE16(b + 48);
        }
        // A short image is reported but still decoded, because the missing part reads as zeros.
        if (file_.Size() < v_.totalSectors * 512) Fault("the image ends before the volume does");
        // Set only once the geometry is usable; ImageWithoutFreeClusters relies on it before
        // computing offsets.
        v_.decoded = true;
        return true;
    }

    void ReadFats() {
        const std::size_t fatBytes = std::size_t{v_.fatSectors} * 512;
        const std::vector<std::uint8_t> first =
            file_.Read(std::uint64_t{v_.reservedSectors} * 512, fatBytes);
        // Later copies are compared with the first, whose labels are the ones used. A volume with
        // a single FAT counts as equal.
        v_.fatCopiesEqual = true;
        for (std::uint32_t copy = 1; copy < v_.fats; copy++)
            if (file_.Read((v_.reservedSectors + std::uint64_t{copy} * v_.fatSectors) * 512,
                           fatBytes) != first)
                v_.fatCopiesEqual = false;
        // Labels 0 and 1 belong to no cluster, so they keep the filler value and the counting
        // loops start at 2.
        v_.labels.assign(v_.labelCount, FREE_CLUSTER_LABEL);
        // Labels are converted to a form common to all FAT widths, which lets Chain test for one
        // end, one free and one bad value.
        for (CLUSTER c = 2; c < v_.labelCount; c++)
            v_.labels[c] = GenericFatLabel(RawFatLabel(first, v_.fatType, c), v_.fatType);
        stamp_.assign(v_.labelCount, 0);
    }

    void ReadFsInfo() {
        // Both values mean that the volume has no FSInfo sector.
        if (v_.fsinfoSector == 0 || v_.fsinfoSector == 0xFFFF) return;
        const auto sector = file_.Read(std::uint64_t{v_.fsinfoSector} * 512, 512);
        // Both signatures must match before the counters are believed; otherwise the volume's
        // FSInfo fields keep their initial values.
        if (ReadLE32(sector.data()) != 0x41615252u || ReadLE32(sector.data() + 484) != 0x61417272u)
            return;
        v_.fsinfoFree = ReadLE32(sector.data() + 488);
        v_.fsinfoNextFree = ReadLE32(sector.data() + 492);
    }

    // The chain from `first`, bounded by the number of clusters; `broken` tells
    // of a label that leaves the FAT, a free or bad cluster inside, or a loop.
    std::vector<CLUSTER> Chain(CLUSTER first, bool* broken) {
        std::vector<CLUSTER> chain;
        // A new generation number makes all earlier stamps stale, so the array need not be cleared
        // for each chain.
        generation_++;
        CLUSTER c = first;
        while (true) {
            // The range test must precede the stamp lookup, which it keeps inside the array. A
            // stamp from this generation means a loop: 5, 6, 5 stops at the second 5 and returns 5
            // and 6 as a broken chain.
            if (c < 2 || c >= v_.labelCount || stamp_[c] == generation_) {
                *broken = true;
                break;
            }
            stamp_[c] = generation_;
            chain.push_back(c);
            const CLUSTER next = v_.labels[c];
            if (next == END_OF_CHAIN_LABEL) break;
            if (next == FREE_CLUSTER_LABEL || next == BAD_CLUSTER_LABEL) {
                *broken = true;
                break;
            }
            c = next;
        }
        return chain;
    }

    std::uint64_t ClusterOffset(CLUSTER c) const {
        // Cluster numbers start at 2, so cluster 2 lies at the first data sector; if that is
        // sector 33, the offset is 16896.
        return (v_.firstDataSector + std::uint64_t{c - 2} * v_.sectorsPerCluster) * 512;
    }

    // The bytes of the clusters in order, runs of neighbours read at once.
    std::vector<std::uint8_t> ReadClusters(const std::vector<CLUSTER>& clusters,
                                           std::uint64_t limit) {
        std::vector<std::uint8_t> bytes;
        for (std::size_t i = 0; i < clusters.size() && bytes.size() < limit;) {
            // Clusters 5, 6, 7, 10 are fetched with two reads, one of three clusters and one of a
            // single cluster.
            std::size_t run = 1;
            while (i + run < clusters.size() && clusters[i + run] == clusters[i] + run) run++;
            // The limit cuts the last read to the file size: 700 bytes in two 512-byte clusters
            // read 700, not 1024.
            const std::uint64_t want =
                std::min<std::uint64_t>(run * std::uint64_t{v_.clusterBytes}, limit - bytes.size());
            const auto piece =
                file_.Read(ClusterOffset(clusters[i]), static_cast<std::size_t>(want));
            bytes.insert(bytes.end(), piece.begin(), piece.end());
            i += run;
        }
        return bytes;
    }

    // Cluster 0 stands for the root on every FAT type. Subdirectories are walked as soon as their
    // entry is stored, so entries end up in depth-first order.
    void WalkDirectory(CLUSTER dirCluster, const std::string& path, std::size_t depth) {
        if (depth > kMaxDepth) return Fault(path + ": the tree is too deep");
        std::vector<std::uint8_t> slots;
        std::vector<CLUSTER> chain;
        std::uint64_t rootStart = 0;
        // The FAT12 and FAT16 root is a fixed area outside the clusters. Its chain stays empty,
        // which the slot offset calculation below uses to tell the two layouts apart.
        if (dirCluster == 0 && v_.fatType != FAT32) {
            rootStart = (v_.reservedSectors + std::uint64_t{v_.fats} * v_.fatSectors) * 512;
            slots = file_.Read(rootStart, std::size_t{v_.rootEntries} * 32);
        } else {
            bool broken = false;
            const CLUSTER first = dirCluster == 0 ? v_.rootCluster : dirCluster;
            chain = Chain(first, &broken);
            if (broken) Fault((path.empty() ? "/" : path) + ": the directory's chain is broken");
            slots = ReadClusters(chain, std::uint64_t{chain.size()} * v_.clusterBytes);
        }
        LongNameParts longName;
        std::set<std::string> names;
        for (std::size_t at = 0; at + 32 <= slots.size(); at += 32) {
            const std::uint8_t* slot = &slots[at];
            // A zero first byte means that no slot from here on is in use.
            if (slot[0] == 0x00) break;
            // A deleted slot separates the pieces before it from any later short entry, so they
            // are dropped.
            if (slot[0] == 0xE5) {
                longName.Reset();
                continue;
            }
            // This test must come before the volume label test, because attribute 0x0F also
            // contains the label bit 0x08.
            if (slot[11] == 0x0F) {
                longName.Add(slot);
                continue;
            }
            if (slot[11] & 0x08) {
                if (dirCluster == 0) v_.volumeLabel.assign(reinterpret_cast<const char*>(slot), 11);
                longName.Reset();
                continue;
            }
            // The high half of the cluster number is taken just for FAT32, since the other types
            // do not keep a cluster number in those bytes.
            const CLUSTER first = static_cast<CLUSTER>(
                ReadLE16(slot + 26) | (v_.fatType == FAT32 ? ReadLE16(slot + 20) << 16 : 0u));
            if (slot[0] == '.') {
                CheckDotEntry(slot, first, dirCluster, path);
                longName.Reset();
                continue;
            }
            if (v_.entries.size() >= kMaxEntries) return Fault("too many entries");
            DecodedEntry entry;
            std::copy(slot, slot + 32, entry.slot.begin());
            entry.longName = longName.NameFor(slot);
            longName.Reset();
            entry.directory = (slot[11] & 0x10) != 0;
            entry.firstCluster = first;
            // Turns the position in the joined slots back into an image offset. With 512-byte
            // clusters, position 544 is byte 32 of the second cluster in the chain.
            entry.slotOffset =
                chain.empty() ? rootStart + at
                              : ClusterOffset(chain[at / v_.clusterBytes]) + at % v_.clusterBytes;
            std::string name = entry.longName.empty() ? ShortName(slot) : entry.longName;
            // Repeated names get a suffix, as in A.TXT, A.TXT#2, A.TXT#3. CompareVolumes looks
            // entries up by path and needs the names within a directory to differ.
            for (int n = 2; !names.insert(name).second; n++)
                name = (entry.longName.empty() ? ShortName(slot) : entry.longName) + "#" +
                       std::to_string(n);
            entry.path = path + "/" + name;
            // A first cluster of 0 means that nothing is allocated, as for an empty file, and is
            // not a broken chain.
            if (first != 0) entry.clusters = Chain(first, &entry.chainBroken);
            if (!entry.directory) {
                // Only files are checked against their size, because FAT directories record 0
                // there. A chain too short for the size counts as broken: 1500 bytes need three
                // 512-byte clusters.
                const std::uint64_t size = entry.Size();
                if (std::uint64_t{entry.clusters.size()} * v_.clusterBytes < size)
                    entry.chainBroken = true;
                if (withContents_) entry.contents = ReadClusters(entry.clusters, size);
            }
            if (entry.chainBroken) Fault(entry.path + ": broken chain");
            // The insertion is tested last, so a directory is marked as visited only when it is
            // really entered. A second entry naming the same cluster is listed but not walked,
            // which stops cycles in the tree.
            const bool descend = entry.directory && first != 0 && !entry.chainBroken &&
                                 visitedDirs_.insert(first).second;
            // The path is copied because the entry is moved away before the recursive call.
            const std::string childPath = entry.path;
            v_.entries.push_back(std::move(entry));
            if (descend) {
                // The parent must be known before the descent, since the child's ".." entry is
                // checked against it.
                parents_[first] = dirCluster;
                WalkDirectory(first, childPath, depth + 1);
            }
        }
    }

    void CheckDotEntry(const std::uint8_t* slot, CLUSTER first, CLUSTER dirCluster,
                       const std::string& path) {
        if (dirCluster == 0) return Fault("a dot entry in the root directory");
        const bool dotdot = slot[1] == '.';
        // A directory directly below the root has parent 0, and FAT32 also writes 0 there instead
        // of the root's real cluster.
        const CLUSTER parent = parents_.count(dirCluster) ? parents_[dirCluster] : 0;
        const CLUSTER want = dotdot ? parent : dirCluster;
        if (first != want)
            Fault(path + (dotdot ? ": '..'" : ": '.'") + " names cluster " + std::to_string(first));
    }

    ImageFile file_;
    bool withContents_;
    DecodedVolume& v_;
    std::vector<std::uint32_t> stamp_;
    std::uint32_t generation_ = 0;
    std::set<CLUSTER> visitedDirs_;
    std::map<CLUSTER, CLUSTER> parents_;  // directory -> its parent, for the ".." checks
};

}  // namespace

std::uint32_t DecodedEntry::Size() const {
    return ReadLE32(slot.data() + 28);
}

std::array<std::uint8_t, 32> DecodedEntry::Metadata() const {
    // Bytes 20-21 and 26-27 hold the first cluster, which changes when a file is moved; zeroing
    // them leaves what must stay the same.
    std::array<std::uint8_t, 32> metadata = slot;
    metadata[20] = metadata[21] = metadata[26] = metadata[27] = 0;
    return metadata;
}

// Paths begin with a slash and use the decoded names, as in "/DIR/A.TXT"; the result points into
// entries and is null when nothing matches.
const DecodedEntry* DecodedVolume::Find(const std::string& path) const {
    for (const DecodedEntry& entry : entries)
        if (entry.path == path) return &entry;
    return nullptr;
}

std::uint32_t DecodedVolume::FreeClusters() const {
    std::uint32_t count = 0;
    // Each comparison adds 0 or 1. On a volume that was not decoded the labels are empty and the
    // count is 0.
    for (CLUSTER c = 2; c < labels.size(); c++) count += labels[c] == FREE_CLUSTER_LABEL;
    return count;
}

std::uint32_t DecodedVolume::BadClusters() const {
    std::uint32_t count = 0;
    for (CLUSTER c = 2; c < labels.size(); c++) count += labels[c] == BAD_CLUSTER_LABEL;
    return count;
}

DecodedVolume DecodeImage(const std::string& image, bool withContents) {
    DecodedVolume volume;
    Decoder decoder(image, withContents, volume);
    decoder.Run();
    return volume;
}

// Zeroes the clusters labelled free and keeps all other bytes, so two images can be compared
// without regard to leftovers in unused space. An image whose geometry cannot be read gives an
// empty result.
std::vector<std::uint8_t> ImageWithoutFreeClusters(const std::string& image) {
    const DecodedVolume volume = DecodeImage(image, false);
    if (!volume.decoded) return {};
    std::vector<std::uint8_t> bytes = FileContents(image);
    for (CLUSTER c = 2; c < volume.labelCount && c < volume.labels.size(); c++) {
        if (volume.labels[c] != 0) continue;
        const std::uint64_t from =
            (volume.firstDataSector + std::uint64_t{c - 2} * volume.sectorsPerCluster) *
            volume.bytesPerSector;
        // The range is clipped to the file, because an image may end before its volume does.
        const std::uint64_t to = std::min<std::uint64_t>(from + volume.clusterBytes, bytes.size());
        if (from < to)
            std::fill(bytes.begin() + static_cast<std::ptrdiff_t>(from),
                      bytes.begin() + static_cast<std::ptrdiff_t>(to), 0);
    }
    return bytes;
}

// Returns one line for each difference, or nothing when the entries match. Cluster numbers and the
// slot's position are left out on purpose, as moving data changes them.
std::vector<std::string> CompareEntry(const DecodedEntry& before, const DecodedEntry& after) {
    std::vector<std::string> differences;
    const auto a = before.Metadata(), b = after.Metadata();
    static const char* const kFields[] = {"short name",  "attributes",  "case flags", "create time",
                                          "access date", "modify time", "size"};
    // The ranges are half-open and parallel to the field names. The gaps at 20-22 and 26-28 are
    // the cluster halves that Metadata zeroes.
    const std::pair<int, int> ranges[] = {{0, 11},  {11, 12}, {12, 13}, {13, 18},
                                          {18, 20}, {22, 26}, {28, 32}};
    for (std::size_t f = 0; f < std::size(ranges); f++)
        if (!std::equal(a.begin() + ranges[f].first, a.begin() + ranges[f].second,
                        b.begin() + ranges[f].first))
            differences.push_back(before.path + ": " + kFields[f] + " changed");
    if (before.longName != after.longName)
        differences.push_back(before.path + ": long name changed");
    if (before.directory != after.directory) differences.push_back(before.path + ": kind changed");
    if (before.chainBroken != after.chainBroken)
        differences.push_back(before.path + ": chain state changed");
    if (before.contents != after.contents) {
        // Finds the length of the common prefix. If one content is merely shorter, the position
        // reported is the shorter length.
        std::size_t at = 0;
        while (at < before.contents.size() && at < after.contents.size() &&
               before.contents[at] == after.contents[at])
            at++;
        differences.push_back(before.path + ": contents changed (first difference at byte " +
                              std::to_string(at) + " of " + std::to_string(before.contents.size()) +
                              ")");
    }
    return differences;
}

// Pairs entries by path, so a renamed entry shows up as one gone and one new.
std::vector<std::string> CompareVolumes(const DecodedVolume& before, const DecodedVolume& after) {
    std::vector<std::string> differences;
    if (before.volumeLabel != after.volumeLabel) differences.push_back("the volume label changed");
    // The pointers refer to entries inside the second volume, which stays unchanged during the
    // comparison.
    std::map<std::string, const DecodedEntry*> found;
    for (const DecodedEntry& entry : after.entries) found[entry.path] = &entry;
    std::vector<std::string> order, afterOrder;
    for (const DecodedEntry& entry : before.entries) {
        order.push_back(entry.path);
        const auto it = found.find(entry.path);
        if (it == found.end()) {
            differences.push_back(entry.path + ": gone");
            continue;
        }
        for (std::string& d : CompareEntry(entry, *it->second)) differences.push_back(std::move(d));
    }
    std::set<std::string> known(order.begin(), order.end());
    for (const DecodedEntry& entry : after.entries) {
        afterOrder.push_back(entry.path);
        if (!known.count(entry.path)) differences.push_back(entry.path + ": new");
    }
    // The order is compared only when all else matches, because a missing or added entry would
    // already make the two lists differ.
    if (differences.empty() && order != afterOrder)
        differences.push_back("the order of entries changed");
    return differences;
}

}  // namespace tidyfat::testing
