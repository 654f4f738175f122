/*
 * Decodes a FAT image independently and collects every inconsistency it meets instead of stopping
 * at the first. The layout numbers come from the ImageBuilder, while the FAT and directory bytes
 * are read from the image. The first FAT is decoded into labels, then a recursive walk from the
 * root claims each chain in a table shared by the whole run. That table exposes cross-links during
 * the walk and, once the walk is over, the used clusters nobody claimed.
 */
#include "tests/support/volume_check.h"
#include "tests/support/raw_fat_labels.h"

#include <fstream>
#include <stdexcept>

#include "engine/fat/fat_access.h"
#include "engine/support/le_bytes.h"

namespace tidyfat::testing {
namespace {

constexpr unsigned kSectorBytes = 512;
// The root is depth 0, so a directory at depth 130 is still walked and one at 131 is reported as
// damage.
constexpr unsigned kMaxDepth = 130;

class ImageReader {
  public:
    explicit ImageReader(const std::string& path) : file_(path, std::ios::binary) {
        if (!file_) throw std::runtime_error("cannot open image " + path);
    }
    // Relies on the zero-filled buffer: a short read leaves the tail untouched, so sectors beyond
    // the end of the file come back as zeros rather than as an error.
    std::vector<std::uint8_t> Sectors(SECTOR first, std::uint32_t count) {
        std::vector<std::uint8_t> bytes(std::size_t{count} * kSectorBytes, 0);
        // A read past the end leaves eofbit and failbit set, and without this reset every later
        // read through the shared stream would fail.
        file_.clear();
        file_.seekg(static_cast<std::streamoff>(std::uint64_t{first} * kSectorBytes));
        file_.read(reinterpret_cast<char*>(bytes.data()),
                   static_cast<std::streamsize>(bytes.size()));
        return bytes;  // bytes past the end of a sparse image read as zeros
    }

  private:
    std::ifstream file_;
};

// Turns the padded 8+3 name field into a plain name: "FOO" and "TXT" give "FOO.TXT", and a blank
// extension gives no dot, so the "." and ".." entries come out as just that.
std::string EntryName(const std::uint8_t* slot) {
    auto trimmed = [](const std::uint8_t* from, std::size_t size) {
        std::string text(reinterpret_cast<const char*>(from), size);
        // For a field of spaces only, find_last_not_of returns npos, and npos + 1 wraps to 0, so
        // the whole text is erased.
        text.erase(text.find_last_not_of(' ') + 1);
        return text;
    };
    const std::string base = trimmed(slot, 8);
    const std::string ext = trimmed(slot + 8, 3);
    return ext.empty() ? base : base + "." + ext;
}

// Holds the state of one check. The layout is kept by reference and must outlive the object.
class Checker {
  public:
    Checker(const ImageBuilder& layout, const std::string& image)
        : layout_(layout), reader_(image), fatType_(layout.FatType()) {}

    // The order matters: ReadFats fills the labels and the claim table that Claim needs, and lost
    // clusters can be told only after the whole tree is walked. The result is moved out at the
    // end, so an object serves for one run.
    VolumeCheck Run() {
        ReadFats();
        if (fatType_ == FAT32) {
            // The FAT32 root is an ordinary chain and has to be claimed, or its clusters would be
            // counted as lost. It is still walked with self 0, because that is what ".." names in
            // its subdirectories.
            const std::vector<CLUSTER> root = Claim(layout_.Geometry().rootCluster, "the root");
            WalkDirectory("/", DirectorySectors(root), 0, 0, 0);
        } else {
            WalkDirectory("/", FixedRootSectors(), 0, 0, 0);
        }
        for (CLUSTER c = 2; c < labels_(); c++) {
            const CLUSTER label = result_.labels[c];
            if (label != FREE_CLUSTER_LABEL && label != BAD_CLUSTER_LABEL && !claimed_[c])
                result_.lost.push_back(c);
        }
        return std::move(result_);
    }

  private:
    CLUSTER labels_() const { return layout_.LabelsInFat(); }
    std::uint32_t SectorsPerCluster() const { return layout_.Geometry().sectorsPerCluster; }

    void ReadFats() {
        const std::uint32_t spf = layout_.SectorsPerFat();
        const std::vector<std::uint8_t> first = reader_.Sectors(layout_.FatStart(0), spf);
        result_.fatCopiesEqual = true;
        // Only the first copy is decoded; the others are compared with it byte for byte. With a
        // single FAT the flag stays true.
        for (unsigned copy = 1; copy < layout_.Geometry().fats; copy++)
            if (reader_.Sectors(layout_.FatStart(copy), spf) != first)
                result_.fatCopiesEqual = false;
        // Entries 0 and 1 describe no data cluster and keep the free label; the vector still
        // covers them so that a cluster number is its own index.
        result_.labels.assign(labels_(), FREE_CLUSTER_LABEL);
        for (CLUSTER c = 2; c < labels_(); c++)
            result_.labels[c] = GenericFatLabel(RawFatLabel(first, fatType_, c), fatType_);
        claimed_.assign(labels_(), false);
    }

    // Follows and claims the chain from `first`; what is wrong goes to damage.
    std::vector<CLUSTER> Claim(CLUSTER first, const std::string& what) {
        std::vector<CLUSTER> chain;
        CLUSTER c = first;
        // Each pass either claims a new cluster or leaves the loop, so even a circular chain ends.
        // With 5 -> 6 -> 5 the result is {5, 6} and cluster 5 is reported as cross-linked. On
        // damage the part followed so far is returned.
        for (;;) {
            // Must come first, since the tests below index by c.
            if (c < 2 || c >= labels_()) {
                Damage(what + ": chain leads to cluster " + std::to_string(c));
                break;
            }
            if (claimed_[c]) {
                Damage(what + ": cluster " + std::to_string(c) + " is cross-linked");
                break;
            }
            const CLUSTER label = result_.labels[c];
            if (label == FREE_CLUSTER_LABEL || label == BAD_CLUSTER_LABEL) {
                Damage(what + ": chain runs into free or bad cluster " + std::to_string(c));
                break;
            }
            // Claimed before the end-of-chain test, so the last cluster belongs to the chain too.
            claimed_[c] = true;
            chain.push_back(c);
            if (label == END_OF_CHAIN_LABEL) break;
            c = label;
        }
        return chain;
    }

    // The fixed root of FAT12 and FAT16 lies outside the clusters, so there is nothing to claim
    // for it.
    std::vector<SECTOR> FixedRootSectors() const {
        std::vector<SECTOR> sectors;
        for (std::uint32_t i = 0; i < layout_.RootDirSectors(); i++)
            sectors.push_back(layout_.RootDirStart() + i);
        return sectors;
    }

    // Keeps chain order, which is the order of the directory's entries: {5, 9} with two sectors
    // per cluster gives both sectors of 5, then both of 9.
    std::vector<SECTOR> DirectorySectors(const std::vector<CLUSTER>& chain) const {
        std::vector<SECTOR> sectors;
        for (const CLUSTER c : chain)
            for (std::uint32_t i = 0; i < SectorsPerCluster(); i++)
                sectors.push_back(layout_.FirstSectorOfCluster(c) + i);
        return sectors;
    }

    // Takes whole clusters without cutting at the file size, so a change in the slack after the
    // last byte shows up as well.
    std::vector<std::uint8_t> ContentsOf(const std::vector<CLUSTER>& chain) {
        std::vector<std::uint8_t> bytes;
        for (const CLUSTER c : chain) {
            const std::vector<std::uint8_t> cluster =
                reader_.Sectors(layout_.FirstSectorOfCluster(c), SectorsPerCluster());
            bytes.insert(bytes.end(), cluster.begin(), cluster.end());
        }
        return bytes;
    }

    // `self` and `parent`: first clusters that "." and ".." must name (0: root).
    void WalkDirectory(const std::string& path, const std::vector<SECTOR>& sectors, CLUSTER self,
                       CLUSTER parent, unsigned depth) {
        if (depth > kMaxDepth) {
            Damage(path + ": too deep");
            return;
        }
        bool sawDot = false;
        bool sawDotDot = false;
        for (const SECTOR sector : sectors) {
            const std::vector<std::uint8_t> bytes = reader_.Sectors(sector, 1);
            for (unsigned slot = 0; slot < kSectorBytes / 32; slot++) {
                const std::uint8_t* entry = &bytes[slot * 32];
                // A first byte of zero ends the directory: later slots and sectors are not looked
                // at, but the dot entries still have to be checked.
                if (entry[0] == 0x00) return CheckDots(path, self, sawDot, sawDotDot);
                const std::uint8_t attributes = entry[11];
                // Skips deleted entries, long-name slots and the volume label.
                if (entry[0] == 0xE5 || attributes == 0x0F || (attributes & 0x08)) continue;
                CLUSTER first = ReadLE16(entry + 26);
                // FAT32 keeps the upper 16 bits of the cluster number apart: high 1 and low 5 make
                // 65541.
                if (fatType_ == FAT32) first |= CLUSTER{ReadLE16(entry + 20)} << 16;
                const std::string name = EntryName(entry);
                if (name == "." || name == "..") {
                    const bool dot = name == ".";
                    (dot ? sawDot : sawDotDot) = true;
                    const CLUSTER expected = dot ? self : parent;
                    if (self == 0)
                        Damage(path + ": the root holds a " + name + " entry");
                    else if (first != expected)
                        Damage(path + ": " + name + " names " + std::to_string(first) +
                               " instead of " + std::to_string(expected));
                    continue;
                }
                CheckedEntry checked;
                checked.attributes = attributes;
                checked.directory = (attributes & 0x10) != 0;
                const std::string full = path + name + (checked.directory ? "/" : "");
                if (result_.entries.count(full)) Damage(full + ": listed twice");
                if (first != 0) checked.clusters = Claim(first, full);
                if (checked.directory) {
                    if (first == 0) {
                        Damage(full + ": directory without clusters");
                    } else {
                        // Stored before descending, and the continue then skips the store below. A
                        // child's ".." must name this directory's first cluster, hence self is
                        // passed as the parent.
                        result_.entries[full] = checked;
                        WalkDirectory(full, DirectorySectors(checked.clusters), first, self,
                                      depth + 1);
                        continue;
                    }
                } else {
                    const std::uint32_t size = ReadLE32(entry + 28);
                    const std::uint32_t clusterBytes = SectorsPerCluster() * kSectorBytes;
                    // Rounds up: 1025 bytes in 512-byte clusters need 3, and an empty file needs
                    // 0, so it must own no chain. The sum is done in size_t so that, where that is
                    // 64 bits wide, sizes near 4 GiB do not wrap.
                    const std::size_t needed =
                        (std::size_t{size} + clusterBytes - 1) / clusterBytes;
                    if (needed != checked.clusters.size())
                        Damage(full + ": " + std::to_string(checked.clusters.size()) +
                               " clusters for " + std::to_string(size) + " bytes");
                    checked.contents = ContentsOf(checked.clusters);
                }
                result_.entries[full] = checked;
            }
        }
        // Reached when the directory fills its last sector and has no end marker.
        CheckDots(path, self, sawDot, sawDotDot);
    }

    // Self is 0 only for the root, which has no dot entries.
    void CheckDots(const std::string& path, CLUSTER self, bool sawDot, bool sawDotDot) {
        if (self != 0 && !(sawDot && sawDotDot)) Damage(path + ": \".\" or \"..\" missing");
    }

    void Damage(const std::string& what) { result_.damage.push_back(what); }

    const ImageBuilder& layout_;
    ImageReader reader_;
    int fatType_;
    std::vector<bool> claimed_;
    VolumeCheck result_;
};

}  // namespace

std::map<std::string, std::vector<std::uint8_t>> VolumeCheck::Contents() const {
    std::map<std::string, std::vector<std::uint8_t>> contents;
    for (const auto& [path, entry] : entries)
        if (!entry.directory) contents[path] = entry.contents;
    return contents;
}

VolumeCheck CheckVolume(const ImageBuilder& layout, const std::string& image) {
    return Checker(layout, image).Run();
}

std::vector<std::uint8_t> ClusterPattern(const ImageBuilder& layout, unsigned seed,
                                         unsigned index) {
    std::vector<std::uint8_t> bytes(std::size_t{layout.Geometry().sectorsPerCluster} *
                                    kSectorBytes);
    // The remainder plus 1 keeps pattern bytes within 1 to 251, never zero: seed 1, index 2, i 8
    // gives 245 + 1 = 246.
    for (std::size_t i = 0; i < bytes.size(); i++)
        bytes[i] = static_cast<std::uint8_t>((seed * 131 + index * 29 + i * 7 + i / 256) % 251 + 1);
    // The first bytes name the stamp outright, so no two stamps are alike.
    WriteLE32(bytes.data(), seed);
    WriteLE32(bytes.data() + 4, index);
    return bytes;
}

}  // namespace tidyfat::testing
