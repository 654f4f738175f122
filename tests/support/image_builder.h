#pragma once
// Builds small FAT12, FAT16 and FAT32 volumes in code, so that a test states the
// very layout it needs: the geometry of the boot sector, every FAT label (chains,
// bad clusters, end-of-chain variants, differing FAT copies), directory entries,
// cluster contents and raw patches over any byte. The volume is kept sparse in
// memory and written to a (sparse) image file, so even a FAT32 volume costs only
// the sectors that hold something.
//
// The builder computes the layout with its own code, independent of the engine,
// so that it can serve as the engine's oracle.

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "engine/fat/fat_layout.h"
#include "engine/support/types.h"
#include "engine/volume/rdwr_handle.h"
#include "tests/support/scratch_files.h"

namespace tidyfat::testing {

// What the boot sector of a built volume says.
struct VolumeGeometry {
    int fatType = FAT12;  // FAT12, FAT16 or FAT32; must agree with the cluster count
    // FAT32 with any cluster count, FAT32 by its layout alone (as mkfs.fat -F 32
    // makes on small partitions).
    bool fat32ByLayout = false;
    std::uint8_t sectorsPerCluster = 1;
    std::uint16_t reservedSectors = 1;
    std::uint8_t fats = 2;
    std::uint16_t rootEntries = 224;  // 0 on FAT32
    std::uint32_t totalSectors = 2880;
    std::uint8_t media = 0xF0;
    std::uint32_t sectorsPerFat = 0;  // 0: the fewest that hold every label
    std::uint16_t sectorsPerTrack = 18;
    std::uint16_t heads = 2;
    std::uint32_t volumeId = 0x1234ABCD;
    std::string volumeLabel = "NO NAME";  // up to 11 characters
    // FAT32 only.
    CLUSTER rootCluster = 2;
    std::uint16_t fsInfoSector = 1;
    std::uint16_t backupBootSector = 6;
};

// The 1.44 MB floppy: 2880 sectors, 1 per cluster, 1 reserved, 2 FATs of 9
// sectors, 224 root entries, media 0xF0 (2847 clusters, FAT12).
[[nodiscard]] VolumeGeometry FloppyGeometry();
// Small volumes of each type: FAT12 the floppy; FAT16 about 5 MB, 4 reserved,
// 512 root entries; FAT32 about 34 MB (sparse), 32 reserved, root at cluster 2.
[[nodiscard]] VolumeGeometry DefaultGeometry(int fatType);
// `base` with the total sector count and the sectors per FAT set so that the FAT
// type rule finds exactly `clusters` data clusters. The count must lie in the
// range of base.fatType (FAT12 below 4085, FAT16 below 65525, FAT32 from 65525).
[[nodiscard]] VolumeGeometry WithClusterCount(VolumeGeometry base, std::uint32_t clusters);
// The number of data clusters the FAT type rule finds for a geometry whose
// sectorsPerFat is set.
[[nodiscard]] std::uint32_t RuleClusterCount(const VolumeGeometry& geometry);

// A 32-byte short directory entry.
struct ShortEntry {
    std::string name;  // the on-disk 8.3 form, 11 characters: "README  TXT"
    std::uint8_t attributes = 0;
    CLUSTER firstCluster = 0;
    std::uint32_t fileSize = 0;
    std::uint16_t time = 0;
    std::uint16_t date = 0;
};
[[nodiscard]] std::array<std::uint8_t, 32> EncodeShortEntry(const ShortEntry& entry);

inline constexpr std::uint8_t ATTR_READONLY = 0x01;
inline constexpr std::uint8_t ATTR_HIDDEN = 0x02;
inline constexpr std::uint8_t ATTR_SYSTEM = 0x04;
inline constexpr std::uint8_t ATTR_VOLUME = 0x08;
inline constexpr std::uint8_t ATTR_DIRECTORY = 0x10;
inline constexpr std::uint8_t ATTR_ARCHIVE = 0x20;

class ImageBuilder {
  public:
    // A freshly formatted volume: boot sector, FAT copies holding only their
    // reserved entries 0 and 1, an empty root directory; on FAT32 also the root
    // cluster's end-of-chain label, the FSInfo sector and the backup boot sector
    // with its FSInfo copy behind it. Throws std::invalid_argument when the
    // geometry is inconsistent.
    explicit ImageBuilder(const VolumeGeometry& geometry);

    // Layout, as the builder computes it.
    const VolumeGeometry& Geometry() const { return geometry_; }
    int FatType() const { return geometry_.fatType; }
    std::uint32_t SectorsPerFat() const { return geometry_.sectorsPerFat; }
    std::uint32_t ClusterCount() const { return clusters_; }
    // Clusters 2 to LabelsInFat() - 1 exist.
    std::uint32_t LabelsInFat() const { return clusters_ + 2; }
    SECTOR FatStart(unsigned copy = 0) const;
    // FAT12/16: the root directory area.
    SECTOR RootDirStart() const;
    std::uint32_t RootDirSectors() const;
    SECTOR DataStart() const;
    SECTOR FirstSectorOfCluster(CLUSTER cluster) const;

    // Label values in the volume's own encoding.
    std::uint32_t EndOfChain() const;  // 0xFFF, 0xFFFF or 0x0FFFFFFF
    // One of the eight end-of-chain values, 0 giving the lowest (0xFF8, ...).
    std::uint32_t EndOfChainVariant(unsigned k) const;
    std::uint32_t BadCluster() const;  // 0xFF7, 0xFFF7 or 0x0FFFFFF7

    // Sets FAT entry `n` (0 to LabelsInFat() - 1) to `raw` in every FAT copy; on
    // FAT32 all 32 bits are stored, the reserved top four included.
    void SetLabel(CLUSTER n, std::uint32_t raw);
    // The same in one FAT copy only.
    void SetLabelInCopy(unsigned copy, CLUSTER n, std::uint32_t raw);
    [[nodiscard]] std::uint32_t Label(CLUSTER n, unsigned copy = 0) const;
    // Links the clusters in the order given and ends the chain.
    void SetChain(const std::vector<CLUSTER>& clusters);
    void MarkBad(CLUSTER cluster);

    // Raw sector contents (the last 512 bytes win); shorter data is zero-padded.
    void WriteSector(SECTOR sector, const std::vector<std::uint8_t>& bytes);
    // Contents of a cluster, spread over its sectors; at most one cluster of data.
    void WriteCluster(CLUSTER cluster, const std::vector<std::uint8_t>& bytes);
    // Slot `index` of a directory: `directory` 0 names the root directory (on
    // FAT32 its cluster chain), anything else the first cluster of a directory
    // whose chain is followed through the labels set so far.
    void SetDirectoryEntry(CLUSTER directory, unsigned index,
                           const std::array<std::uint8_t, 32>& entry);
    void SetDirectoryEntry(CLUSTER directory, unsigned index, const ShortEntry& entry) {
        SetDirectoryEntry(directory, index, EncodeShortEntry(entry));
    }

    // FAT32: the FSInfo free-cluster count and next-free hint. Unless set, the
    // image gets the true free count and the first free cluster.
    void SetFSInfoHints(std::uint32_t freeCount, std::uint32_t nextFree);

    // Bytes laid over the finished image, after everything else: damaged boot
    // sectors, odd field values.
    void Patch(SECTOR sector, unsigned offset, const std::vector<std::uint8_t>& bytes);
    void PatchLE16(SECTOR sector, unsigned offset, std::uint16_t value);
    void PatchLE32(SECTOR sector, unsigned offset, std::uint32_t value);

    // The finished volume: boot area, FATs, contents and patches, sector by sector
    // (sectors not listed are zero).
    [[nodiscard]] std::map<SECTOR, std::array<std::uint8_t, 512>> Sectors() const;
    // Writes the image file (created or truncated), sparse where it is zero.
    void WriteTo(const std::string& path) const;

  private:
    std::array<std::uint8_t, 512> BootSectorBytes() const;
    std::array<std::uint8_t, 512> FSInfoBytes() const;
    std::vector<std::uint8_t> FatBytes(unsigned copy) const;
    void CheckLabelNumber(CLUSTER n) const;
    std::vector<SECTOR> DirectorySectors(CLUSTER directory) const;

    VolumeGeometry geometry_;
    std::uint32_t clusters_ = 0;
    std::vector<std::vector<std::uint32_t>> labels_;  // per FAT copy, entries 0 on
    std::map<SECTOR, std::array<std::uint8_t, 512>> contents_;
    struct PatchBytes {
        SECTOR sector;
        unsigned offset;
        std::vector<std::uint8_t> bytes;
    };
    std::vector<PatchBytes> patches_;
    std::optional<std::uint32_t> fsInfoFree_;
    std::optional<std::uint32_t> fsInfoNextFree_;
};

// A built image in a temporary file, opened as a volume handle for the life of
// the object; the handle is closed and the file removed at the end.
class TestVolume {
  public:
    // Writes the image and opens it for reading and writing (or reading only).
    // Throws std::runtime_error when the engine cannot open it.
    explicit TestVolume(const ImageBuilder& builder, bool readOnly = false);
    ~TestVolume();
    TestVolume(const TestVolume&) = delete;
    TestVolume& operator=(const TestVolume&) = delete;

    RDWRHandle Handle() const { return handle_; }
    const std::string& Path() const { return file_.Path(); }
    // Closes the handle (if open) and opens the file again.
    void Reopen(bool readOnly = false);
    // Bytes of the image file as they are now.
    [[nodiscard]] std::vector<std::uint8_t> ReadSectorBytes(SECTOR sector,
                                                            unsigned count = 1) const;

  private:
    TempFile file_;
    RDWRHandle handle_ = nullptr;
};

}  // namespace tidyfat::testing
