/*
 * Computes the layout of a small FAT volume, holds a test's edits in sparse maps and turns them
 * into an image file. The constructor settles the geometry first, since every later sector number,
 * label check and cluster count rests on it. Setters then change three separate stores: the labels
 * per FAT copy, whole sectors of content, and patches. Nothing is encoded until Sectors() renders
 * boot area and FATs and lays contents, then patches, over them; WriteTo() puts that result on
 * disk. Directory entries find their sector through the labels, so a directory's chain must be set
 * before its later slots are filled. TestVolume writes such an image to a temporary file and keeps
 * an engine handle open on it.
 */
#include "tests/support/image_builder.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <system_error>

#include "engine/support/error_trace.h"
#include "engine/support/le_bytes.h"

namespace tidyfat::testing {
namespace {

// The directory code relies on this size as well: it counts 16 slots of 32 bytes to a sector.
constexpr unsigned kSectorBytes = 512;
// Highest cluster counts of FAT12 and FAT16; one cluster more belongs to the next wider type.
constexpr std::uint32_t kMaxFat12Clusters = 4084;
constexpr std::uint32_t kMaxFat16Clusters = 65524;

using Sector = std::array<std::uint8_t, kSectorBytes>;

// Rounds up to whole sectors: 224 entries take 7168 bytes, exactly 14 sectors. With 0 entries, as
// on FAT32, the result is 0.
std::uint32_t RootDirSectorsOf(const VolumeGeometry& g) {
    return (std::uint32_t{g.rootEntries} * 32 + kSectorBytes - 1) / kSectorBytes;
}

// Sectors in front of the data area. The sum is 64 bits wide, so a large FAT size cannot wrap it.
std::uint64_t OverheadOf(const VolumeGeometry& g, std::uint32_t sectorsPerFat) {
    return std::uint64_t{g.reservedSectors} + std::uint64_t{g.fats} * sectorsPerFat +
           RootDirSectorsOf(g);
}

// Sectors left over at the end that do not fill a cluster are dropped. The floppy has 1 + 2 * 9 +
// 14 = 33 sectors of overhead, which leaves 2880 - 33 = 2847 clusters. Returns 0 when no data area
// remains, which also keeps the subtraction from going below zero.
std::uint32_t ClustersFor(const VolumeGeometry& g, std::uint32_t sectorsPerFat) {
    const std::uint64_t overhead = OverheadOf(g, sectorsPerFat);
    if (g.sectorsPerCluster == 0 || overhead >= g.totalSectors) return 0;
    return static_cast<std::uint32_t>((g.totalSectors - overhead) / g.sectorsPerCluster);
}

// Sectors one FAT needs to hold `labels` entries.
std::uint32_t FatSectorsFor(int fatType, std::uint64_t labels) {
    // Rounds up twice, to bytes and then to sectors. For 2849 FAT12 labels, 34188 bits become 4274
    // bytes and then 9 sectors.
    const std::uint64_t bytes = (labels * static_cast<unsigned>(fatType) + 7) / 8;
    return static_cast<std::uint32_t>((bytes + kSectorBytes - 1) / kSectorBytes);
}

// Any type other than FAT12 and FAT16 is taken as FAT32 here, as in the label encoding, so
// CheckFatType() has to run first.
bool CountFitsType(int fatType, std::uint32_t clusters) {
    if (fatType == FAT12) return clusters <= kMaxFat12Clusters;
    if (fatType == FAT16) return clusters > kMaxFat12Clusters && clusters <= kMaxFat16Clusters;
    return clusters > kMaxFat16Clusters;
}

void CheckFatType(int fatType) {
    if (fatType != FAT12 && fatType != FAT16 && fatType != FAT32)
        throw std::invalid_argument("FAT type must be 12, 16 or 32");
}

// Fills the rest of the field with spaces and writes no terminator; a text of exactly `size` bytes
// is accepted.
void CopyPadded(std::uint8_t* field, std::size_t size, const std::string& text) {
    if (text.size() > size) throw std::invalid_argument("text too long for its field: " + text);
    std::memset(field, ' ', size);
    std::memcpy(field, text.data(), text.size());
}

// The FAT12 encoding: entry n takes the 12 bits at bit 12 * n.
void StoreFat12(std::vector<std::uint8_t>& fat, std::uint32_t n, std::uint32_t value) {
    // Two entries share three bytes, so the 16-bit word read here also holds four bits of a
    // neighbour, which the masks below preserve. Entry 2 starts at byte 3 and takes the low 12
    // bits; entry 3 starts at byte 4 and takes the high 12.
    const std::size_t at = n + n / 2;
    std::uint16_t word = ReadLE16(&fat[at]);
    if (n % 2 == 0)
        word = static_cast<std::uint16_t>((word & 0xF000) | (value & 0x0FFF));
    else
        word = static_cast<std::uint16_t>((word & 0x000F) | ((value & 0x0FFF) << 4));
    WriteLE16(&fat[at], word);
}

}  // namespace

VolumeGeometry FloppyGeometry() {
    VolumeGeometry g;
    g.fatType = FAT12;
    g.sectorsPerCluster = 1;
    g.reservedSectors = 1;
    g.fats = 2;
    g.rootEntries = 224;
    g.totalSectors = 2880;
    g.media = 0xF0;
    // Given outright, so the constructor does not search for it; 9 is also the fewest that hold
    // the 2849 labels.
    g.sectorsPerFat = 9;
    g.sectorsPerTrack = 18;
    g.heads = 2;
    return g;
}

VolumeGeometry DefaultGeometry(int fatType) {
    CheckFatType(fatType);
    if (fatType == FAT12) return FloppyGeometry();
    // sectorsPerFat stays 0 for FAT16 and FAT32, so the constructor works it out.
    // RuleClusterCount() needs it set and must not be given this geometry directly.
    VolumeGeometry g;
    g.fatType = fatType;
    g.media = 0xF8;
    g.fats = 2;
    g.sectorsPerTrack = 32;
    if (fatType == FAT16) {
        g.sectorsPerCluster = 2;
        g.reservedSectors = 4;
        g.rootEntries = 512;
        g.totalSectors = 16384;
        g.heads = 2;
    } else {
        g.sectorsPerCluster = 1;
        g.reservedSectors = 32;
        g.rootEntries = 0;
        g.totalSectors = 70000;
        g.heads = 8;
    }
    return g;
}

// Works backwards from the clusters: the FAT size follows from the count plus the two reserved
// entries, and the total is the overhead plus the data, with no sectors to spare. On the floppy,
// 2847 clusters give 9 FAT sectors and 33 + 2847 = 2880 in total. The type's range applies even
// when fat32ByLayout is set.
VolumeGeometry WithClusterCount(VolumeGeometry base, std::uint32_t clusters) {
    CheckFatType(base.fatType);
    if (!CountFitsType(base.fatType, clusters))
        throw std::invalid_argument("cluster count outside the range of the FAT type");
    base.sectorsPerFat = FatSectorsFor(base.fatType, std::uint64_t{clusters} + 2);
    const std::uint64_t total =
        OverheadOf(base, base.sectorsPerFat) + std::uint64_t{clusters} * base.sectorsPerCluster;
    // The total must fit the 32-bit field of the boot sector, so it is summed in 64 bits and
    // checked before it is narrowed.
    if (total > 0xFFFFFFFFu) throw std::invalid_argument("volume too large");
    base.totalSectors = static_cast<std::uint32_t>(total);
    return base;
}

std::uint32_t RuleClusterCount(const VolumeGeometry& geometry) {
    return ClustersFor(geometry, geometry.sectorsPerFat);
}

// The first cluster is split: the high half goes to byte 20 and the low half to byte 26, so
// 0x00012345 is stored as 0x0001 and 0x2345. Bytes 12 to 19 stay zero. A name shorter than 11
// characters is padded with spaces.
std::array<std::uint8_t, 32> EncodeShortEntry(const ShortEntry& entry) {
    std::array<std::uint8_t, 32> bytes{};
    CopyPadded(bytes.data(), 11, entry.name);
    bytes[11] = entry.attributes;
    WriteLE16(&bytes[20], static_cast<std::uint16_t>(entry.firstCluster >> 16));
    WriteLE16(&bytes[22], entry.time);
    WriteLE16(&bytes[24], entry.date);
    WriteLE16(&bytes[26], static_cast<std::uint16_t>(entry.firstCluster));
    WriteLE32(&bytes[28], entry.fileSize);
    return bytes;
}

ImageBuilder::ImageBuilder(const VolumeGeometry& geometry) : geometry_(geometry) {
    CheckFatType(geometry_.fatType);
    const bool fat32 = geometry_.fatType == FAT32;
    if (geometry_.sectorsPerCluster == 0) throw std::invalid_argument("no sectors per cluster");
    if (geometry_.fats == 0) throw std::invalid_argument("no FATs");
    if (geometry_.reservedSectors == 0) throw std::invalid_argument("no reserved sectors");
    // Both sides are booleans, so this rejects FAT32 with root entries as well as FAT12/16 without
    // them.
    if (fat32 != (geometry_.rootEntries == 0))
        throw std::invalid_argument("root entries must be 0 on FAT32 and only there");
    if (geometry_.sectorsPerFat == 0) {
        // The fewest FAT sectors that label every cluster they leave. More FAT
        // sectors leave fewer clusters, so the test is monotone: climb until it
        // holds, then step back while it still does.
        const auto fits = [this](std::uint32_t spf) {
            return FatSectorsFor(geometry_.fatType,
                                 std::uint64_t{ClustersFor(geometry_, spf)} + 2) <= spf;
        };
        // Each failed test yields a larger size, so the climb ends, but it can overshoot because
        // the small first guess leaves too many clusters. The default FAT32 geometry goes from 1
        // to 547 and then steps back to 539, which leaves 68890 clusters.
        std::uint32_t spf = 1;
        while (!fits(spf))
            spf = FatSectorsFor(geometry_.fatType, std::uint64_t{ClustersFor(geometry_, spf)} + 2);
        while (spf > 1 && fits(spf - 1)) spf--;
        geometry_.sectorsPerFat = spf;
    }
    // FAT12/16 keep the FAT size in a 16-bit boot sector field; FAT32 has a 32-bit one.
    if (!fat32 && geometry_.sectorsPerFat > 0xFFFF)
        throw std::invalid_argument("FAT12/16 FAT size must fit 16 bits");
    clusters_ = ClustersFor(geometry_, geometry_.sectorsPerFat);
    if (clusters_ == 0) throw std::invalid_argument("no data area");
    // Matters when the caller chose the FAT size. A floppy with 8 sectors per FAT would have 2849
    // clusters, whose 2851 labels need 9. FatBytes() relies on this check to stay inside its
    // buffer.
    if (FatSectorsFor(geometry_.fatType, std::uint64_t{clusters_} + 2) > geometry_.sectorsPerFat)
        throw std::invalid_argument("FAT too small for its clusters");
    // fat32ByLayout lifts the count rule for FAT32 alone; FAT12 and FAT16 must always match their
    // range.
    if (!CountFitsType(geometry_.fatType, clusters_) && !(fat32 && geometry_.fat32ByLayout))
        throw std::invalid_argument("the cluster count " + std::to_string(clusters_) +
                                    " makes another FAT type");
    if (fat32) {
        if (geometry_.rootCluster < 2 || geometry_.rootCluster >= LabelsInFat())
            throw std::invalid_argument("root cluster outside the data area");
        // The backup needs two reserved sectors, because Sectors() puts a copy of FSInfo right
        // behind it.
        if (geometry_.fsInfoSector == 0 || geometry_.fsInfoSector >= geometry_.reservedSectors ||
            geometry_.backupBootSector == 0 ||
            geometry_.backupBootSector + 1u >= geometry_.reservedSectors)
            throw std::invalid_argument("FSInfo and backup boot sectors must be reserved sectors");
    }

    // The tables must have their full size before the first SetLabel(), which checks the entry
    // number and then indexes them directly.
    labels_.assign(geometry_.fats, std::vector<std::uint32_t>(LabelsInFat(), 0));
    const std::uint32_t eoc = EndOfChain();
    // Entry 0 carries the media byte in its low eight bits with the bits above taken from the
    // end-of-chain value: 0xFF0 on the floppy, 0x0FFFFFF8 on the default FAT32 volume.
    SetLabel(0, (eoc & ~0xFFu) | geometry_.media);
    SetLabel(1, eoc);
    if (fat32) SetLabel(geometry_.rootCluster, eoc);
}

// `copy` is not checked against the number of FATs: RootDirStart() passes that number itself to
// get the sector just past the last copy.
SECTOR ImageBuilder::FatStart(unsigned copy) const {
    return geometry_.reservedSectors + copy * geometry_.sectorsPerFat;
}

SECTOR ImageBuilder::RootDirStart() const {
    return FatStart(geometry_.fats);
}

std::uint32_t ImageBuilder::RootDirSectors() const {
    return RootDirSectorsOf(geometry_);
}

// On FAT32 the root area has no sectors, so the data starts right behind the FATs.
SECTOR ImageBuilder::DataStart() const {
    return RootDirStart() + RootDirSectors();
}

// The first data cluster has number 2, hence the subtraction. On the default FAT16 volume the data
// starts at sector 4 + 2 * 32 + 32 = 100, so cluster 5 starts at 100 + 3 * 2 = 106. Throws for
// entries 0 and 1 and for clusters past the end.
SECTOR ImageBuilder::FirstSectorOfCluster(CLUSTER cluster) const {
    CheckLabelNumber(cluster);
    if (cluster < 2) throw std::invalid_argument("clusters count from 2");
    return DataStart() + (cluster - 2) * geometry_.sectorsPerCluster;
}

std::uint32_t ImageBuilder::EndOfChain() const {
    return EndOfChainVariant(7);
}

std::uint32_t ImageBuilder::EndOfChainVariant(unsigned k) const {
    if (k > 7) throw std::invalid_argument("end-of-chain variants are 0 to 7");
    if (geometry_.fatType == FAT12) return 0xFF8 + k;
    if (geometry_.fatType == FAT16) return 0xFFF8 + k;
    return 0x0FFFFFF8 + k;
}

// The bad-cluster mark is the value just below the lowest end-of-chain value, in each of the three
// encodings.
std::uint32_t ImageBuilder::BadCluster() const {
    return EndOfChainVariant(0) - 1;
}

void ImageBuilder::CheckLabelNumber(CLUSTER n) const {
    if (n >= LabelsInFat())
        throw std::out_of_range("FAT entry " + std::to_string(n) + " does not exist");
}

void ImageBuilder::SetLabel(CLUSTER n, std::uint32_t raw) {
    for (unsigned copy = 0; copy < geometry_.fats; copy++) SetLabelInCopy(copy, n, raw);
}

void ImageBuilder::SetLabelInCopy(unsigned copy, CLUSTER n, std::uint32_t raw) {
    CheckLabelNumber(n);
    if (copy >= geometry_.fats) throw std::out_of_range("no such FAT copy");
    // A value too wide for the entry is refused instead of cut, so a FAT32 end-of-chain value used
    // on a FAT12 volume throws.
    const std::uint32_t mask = geometry_.fatType == FAT12   ? 0xFFFu
                               : geometry_.fatType == FAT16 ? 0xFFFFu
                                                            : 0xFFFFFFFFu;
    if ((raw & ~mask) != 0) throw std::invalid_argument("label wider than the FAT entry");
    labels_[copy][n] = raw;
}

std::uint32_t ImageBuilder::Label(CLUSTER n, unsigned copy) const {
    CheckLabelNumber(n);
    return labels_.at(copy)[n];
}

// {5, 9, 6} stores 9 in entry 5, 6 in entry 9 and the end mark in entry 6, in every FAT copy. An
// empty list changes nothing. Repeats are not rejected, and the last write to an entry wins. When
// a cluster is refused, the links already made stay.
void ImageBuilder::SetChain(const std::vector<CLUSTER>& clusters) {
    for (std::size_t i = 0; i < clusters.size(); i++) {
        if (clusters[i] < 2) throw std::invalid_argument("clusters count from 2");
        SetLabel(clusters[i], i + 1 < clusters.size() ? clusters[i + 1] : EndOfChain());
    }
}

void ImageBuilder::MarkBad(CLUSTER cluster) {
    SetLabel(cluster, BadCluster());
}

void ImageBuilder::WriteSector(SECTOR sector, const std::vector<std::uint8_t>& bytes) {
    if (bytes.size() > kSectorBytes) throw std::invalid_argument("more than one sector");
    Sector& s = contents_[sector];
    // Clears the whole sector first, so earlier bytes do not survive, directory entries set in it
    // included.
    s.fill(0);
    std::copy(bytes.begin(), bytes.end(), s.begin());
}

void ImageBuilder::WriteCluster(CLUSTER cluster, const std::vector<std::uint8_t>& bytes) {
    const SECTOR first = FirstSectorOfCluster(cluster);
    if (bytes.size() > std::size_t{geometry_.sectorsPerCluster} * kSectorBytes)
        throw std::invalid_argument("more than one cluster");
    for (unsigned i = 0; i < geometry_.sectorsPerCluster; i++) {
        // Clamping both ends to the data size gives empty slices past its end, which WriteSector()
        // turns into zero sectors. With 700 bytes and 4 sectors per cluster, the slices are 0 to
        // 512, 512 to 700 and twice 700 to 700.
        const std::size_t from = std::min(bytes.size(), std::size_t{i} * kSectorBytes);
        const std::size_t to = std::min(bytes.size(), from + kSectorBytes);
        WriteSector(first + i, std::vector<std::uint8_t>(bytes.begin() + static_cast<long>(from),
                                                         bytes.begin() + static_cast<long>(to)));
    }
}

// Lists a directory's sectors in slot order. Directory 0 on FAT12/16 is the fixed root area, which
// has no chain; on FAT32 it stands for the root cluster.
std::vector<SECTOR> ImageBuilder::DirectorySectors(CLUSTER directory) const {
    std::vector<SECTOR> sectors;
    if (directory == 0 && geometry_.fatType != FAT32) {
        for (std::uint32_t i = 0; i < RootDirSectors(); i++) sectors.push_back(RootDirStart() + i);
        return sectors;
    }
    CLUSTER cluster = directory == 0 ? geometry_.rootCluster : directory;
    // A chain visits each cluster at most once; anything longer is a loop.
    for (std::uint32_t steps = 0; steps < clusters_; steps++) {
        for (unsigned i = 0; i < geometry_.sectorsPerCluster; i++)
            sectors.push_back(FirstSectorOfCluster(cluster) + i);
        // Follows the first FAT copy, without the reserved top four bits of a FAT32 entry. A free
        // label ends the walk, and so does one past the last cluster, such as an end-of-chain or
        // bad mark.
        const std::uint32_t next = Label(cluster) & 0x0FFFFFFF;
        if (next < 2 || next >= LabelsInFat()) break;
        cluster = next;
    }
    return sectors;
}

void ImageBuilder::SetDirectoryEntry(CLUSTER directory, unsigned index,
                                     const std::array<std::uint8_t, 32>& entry) {
    const std::vector<SECTOR> sectors = DirectorySectors(directory);
    if (index / 16 >= sectors.size())
        throw std::out_of_range("directory slot " + std::to_string(index) + " does not exist");
    // Creates a zeroed sector on first use and otherwise keeps its other slots. Slot 35 lies in
    // the directory's third sector at byte 3 * 32 = 96.
    Sector& s = contents_[sectors[index / 16]];
    std::copy(entry.begin(), entry.end(), s.begin() + (index % 16) * 32);
}

// Both values are stored as given, unchecked against the labels. They have no effect on FAT12/16,
// where no FSInfo sector is made.
void ImageBuilder::SetFSInfoHints(std::uint32_t freeCount, std::uint32_t nextFree) {
    fsInfoFree_ = freeCount;
    fsInfoNextFree_ = nextFree;
}

void ImageBuilder::Patch(SECTOR sector, unsigned offset, const std::vector<std::uint8_t>& bytes) {
    if (offset + bytes.size() > kSectorBytes) throw std::invalid_argument("patch beyond sector");
    // Kept in call order and applied in that order, so where patches overlap the later one wins.
    patches_.push_back({sector, offset, bytes});
}

void ImageBuilder::PatchLE16(SECTOR sector, unsigned offset, std::uint16_t value) {
    std::vector<std::uint8_t> bytes(2);
    WriteLE16(bytes.data(), value);
    Patch(sector, offset, bytes);
}

void ImageBuilder::PatchLE32(SECTOR sector, unsigned offset, std::uint32_t value) {
    std::vector<std::uint8_t> bytes(4);
    WriteLE32(bytes.data(), value);
    Patch(sector, offset, bytes);
}

std::array<std::uint8_t, 512> ImageBuilder::BootSectorBytes() const {
    const VolumeGeometry& g = geometry_;
    const bool fat32 = g.fatType == FAT32;
    Sector b{};
    b[0] = 0xEB;
    // The short jump counts from byte 2, so it lands at byte 90 on FAT32 and 62 otherwise, just
    // past the type text that ends the fields below.
    b[1] = fat32 ? 0x58 : 0x3C;
    b[2] = 0x90;
    CopyPadded(&b[3], 8, "TIDYFAT");
    WriteLE16(&b[11], static_cast<std::uint16_t>(kSectorBytes));
    b[13] = g.sectorsPerCluster;
    WriteLE16(&b[14], g.reservedSectors);
    b[16] = g.fats;
    WriteLE16(&b[17], g.rootEntries);
    // The sector count goes into one of two fields and the other is zero: 16 bits at byte 19 for
    // FAT12/16 below 65536 sectors, else 32 bits at byte 32. The floppy's 2880 goes to byte 19.
    const bool small = !fat32 && g.totalSectors < 65536;
    WriteLE16(&b[19], small ? static_cast<std::uint16_t>(g.totalSectors) : 0);
    b[21] = g.media;
    // Zero here sends a reader to the 32-bit FAT size at byte 36, which exists on FAT32 only.
    WriteLE16(&b[22], fat32 ? 0 : static_cast<std::uint16_t>(g.sectorsPerFat));
    WriteLE16(&b[24], g.sectorsPerTrack);
    WriteLE16(&b[26], g.heads);
    WriteLE32(&b[32], small ? 0 : g.totalSectors);
    const unsigned tail = fat32 ? 64 : 36;  // drive number, signature, serial, label, type
    if (fat32) {
        WriteLE32(&b[36], g.sectorsPerFat);
        WriteLE32(&b[44], g.rootCluster);
        WriteLE16(&b[48], g.fsInfoSector);
        WriteLE16(&b[50], g.backupBootSector);
    }
    b[tail] = g.media == 0xF0 ? 0x00 : 0x80;
    // Marks the serial number, label and type text that follow as present.
    b[tail + 2] = 0x29;
    WriteLE32(&b[tail + 3], g.volumeId);
    CopyPadded(&b[tail + 7], 11, g.volumeLabel);
    CopyPadded(&b[tail + 18], 8,
               g.fatType == FAT12   ? "FAT12"
               : g.fatType == FAT16 ? "FAT16"
                                    : "FAT32");
    b[510] = 0x55;
    b[511] = 0xAA;
    return b;
}

std::array<std::uint8_t, 512> ImageBuilder::FSInfoBytes() const {
    std::uint32_t freeCount = 0;
    std::uint32_t firstFree = 0xFFFFFFFF;
    // Counts down so that the last free cluster met is the lowest one, which gives both hints in a
    // single pass. Without a free cluster the results are 0 and 0xFFFFFFFF. Only the first FAT
    // copy is consulted.
    for (CLUSTER c = LabelsInFat() - 1; c >= 2; c--) {
        // The reserved top four bits do not count: a FAT32 label of 0xF0000000 is still free.
        if ((labels_[0][c] & 0x0FFFFFFF) != 0) continue;
        freeCount++;
        firstFree = c;
    }
    Sector s{};
    WriteLE32(&s[0], 0x41615252);
    WriteLE32(&s[484], 0x61417272);
    WriteLE32(&s[488], fsInfoFree_.value_or(freeCount));
    WriteLE32(&s[492], fsInfoNextFree_.value_or(firstFree));
    WriteLE32(&s[508], 0xAA550000);
    return s;
}

// Encodes one copy from its own labels, so copies that were made to differ stay different in the
// image.
std::vector<std::uint8_t> ImageBuilder::FatBytes(unsigned copy) const {
    std::vector<std::uint8_t> fat(std::size_t{geometry_.sectorsPerFat} * kSectorBytes + 1, 0);
    const std::vector<std::uint32_t>& labels = labels_[copy];
    for (std::uint32_t n = 0; n < labels.size(); n++) {
        if (geometry_.fatType == FAT12)
            StoreFat12(fat, n, labels[n]);
        else if (geometry_.fatType == FAT16)
            WriteLE16(&fat[2 * std::size_t{n}], static_cast<std::uint16_t>(labels[n]));
        else
            WriteLE32(&fat[4 * std::size_t{n}], labels[n]);
    }
    fat.pop_back();  // the spare byte lets the last FAT12 word be read whole
    return fat;
}

// The order of the layers is the rule here: each later one overrides what the earlier ones put in
// the same place.
std::map<SECTOR, std::array<std::uint8_t, 512>> ImageBuilder::Sectors() const {
    std::map<SECTOR, Sector> image;
    const Sector boot = BootSectorBytes();
    image[0] = boot;
    if (geometry_.fatType == FAT32) {
        const Sector info = FSInfoBytes();
        image[geometry_.fsInfoSector] = info;
        image[geometry_.backupBootSector] = boot;
        image[geometry_.backupBootSector + 1u] = info;
    }
    for (unsigned copy = 0; copy < geometry_.fats; copy++) {
        const std::vector<std::uint8_t> fat = FatBytes(copy);
        for (std::uint32_t i = 0; i < geometry_.sectorsPerFat; i++) {
            const auto from = fat.begin() + static_cast<long>(std::size_t{i} * kSectorBytes);
            const auto to = from + kSectorBytes;
            // An all-zero FAT sector is left out of the map, which keeps the image sparse.
            if (std::all_of(from, to, [](std::uint8_t v) { return v == 0; })) continue;
            std::copy(from, to, image[FatStart(copy) + i].begin());
        }
    }
    // Contents replace whole sectors, so content written to a boot or FAT sector discards what was
    // generated for it.
    for (const auto& [sector, bytes] : contents_) image[sector] = bytes;
    for (const PatchBytes& p : patches_) {
        // A patch changes only its own bytes, and a sector not yet in the map starts as zeros.
        // Patching sector 0 leaves the FAT32 backup boot sector as built; it needs its own patch.
        Sector& s = image[p.sector];
        std::copy(p.bytes.begin(), p.bytes.end(), s.begin() + p.offset);
    }
    return image;
}

void ImageBuilder::WriteTo(const std::string& path) const {
    const int fd = open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0644);
    if (fd < 0) throw std::system_error(errno, std::generic_category(), "create " + path);
    const auto size = static_cast<off_t>(std::uint64_t{geometry_.totalSectors} * kSectorBytes);
    // Sets the full volume size first, so sectors that are never written read back as zeros.
    bool ok = ftruncate(fd, size) == 0;
    for (const auto& [sector, bytes] : Sectors()) {
        if (!ok) break;
        const auto at = static_cast<off_t>(std::uint64_t{sector} * kSectorBytes);
        // A short write counts as a failure too and ends the loop.
        ok = pwrite(fd, bytes.data(), bytes.size(), at) == static_cast<ssize_t>(bytes.size());
    }
    // Saved before close(), which may overwrite errno.
    const int writeError = errno;
    // close() stands first in the condition so that it runs even after a failed write; its own
    // error is reported only when the writing succeeded.
    if (close(fd) != 0 && ok)
        throw std::system_error(errno, std::generic_category(), "close " + path);
    if (!ok) throw std::system_error(writeError, std::generic_category(), "write " + path);
}

TestVolume::TestVolume(const ImageBuilder& builder, bool readOnly) {
    builder.WriteTo(file_.Path());
    Reopen(readOnly);
}

// The body runs before the members are destroyed, so the handle is closed while the temporary file
// object still exists.
TestVolume::~TestVolume() {
    CloseReadWriteSectors(&handle_);
}

// Also does the first open for the constructor, when handle_ is still null. Fetch Handle() again
// after a call, since a copy taken earlier refers to the closed handle.
void TestVolume::Reopen(bool readOnly) {
    CloseReadWriteSectors(&handle_);
    const int opened = readOnly ? InitReadSectors(file_.c_str(), &handle_)
                                : InitReadWriteSectors(file_.c_str(), &handle_);
    if (opened != TRUE)
        throw std::runtime_error("cannot open " + file_.Path() + ": engine error " +
                                 std::to_string(GetFTEerror()));
}

// Reads the file by its path and not through the handle, so it shows what has reached the file.
// Sector 2 with a count of 2 covers bytes 1024 to 2047.
std::vector<std::uint8_t> TestVolume::ReadSectorBytes(SECTOR sector, unsigned count) const {
    return ReadFileBytes(file_.Path(), std::uint64_t{sector} * kSectorBytes,
                         std::size_t{count} * kSectorBytes);
}

}  // namespace tidyfat::testing
