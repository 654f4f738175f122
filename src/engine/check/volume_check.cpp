#include "engine/check/volume_check.h"

#include <cstdint>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "engine/check/check_common.h"
#include "engine/check/fat_check.h"
#include "engine/check/tree_check.h"
#include "engine/fat/fat_access.h"
#include "engine/fat/fat_layout.h"
#include "engine/volume/boot_sector.h"
#include "engine/volume/fat_memory.h"
#include "engine/volume/fsinfo.h"

namespace tidyfat {
namespace check {
namespace {

// The largest cluster count a FAT32 label can address: 0x0FFFFFF6 is the last
// cluster number, and the count starts at 2.
constexpr std::uint32_t kMaxFat32Clusters = 0x0FFFFFF5;

CheckNameText nameText = nullptr;

// The 8.3 name as its bytes stand: "README.TXT".
std::string RawShortName(const DirectoryEntry& entry) {
    std::string base(entry.filename, sizeof entry.filename);
    std::string extension(entry.extension, sizeof entry.extension);
    while (!base.empty() && base.back() == ' ') base.pop_back();
    while (!extension.empty() && extension.back() == ' ') extension.pop_back();
    if (!base.empty() && base[0] == '\x05') base[0] = '\xE5';
    return extension.empty() ? base : base + "." + extension;
}

std::string Sectors(std::uint64_t count) {
    return Number(count) + (count == 1 ? " sector" : " sectors");
}

CheckResult Damaged(std::string what) {
    return Judge(Finding::kBootLayout, std::move(what));
}

bool IsPowerOfTwo(unsigned value) {
    return value != 0 && (value & (value - 1)) == 0;
}

// The boot sector's sizes, and a FAT type that fits the layout it describes.
CheckResult CheckBootSector(RDWRHandle handle, std::uint64_t availableSectors,
                            CheckLayout* layout) {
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
        return Unsupported("the file system (" + Sectors(total) +
                           ") is larger than what holds it (" + Sectors(availableSectors) + ")");

    // The engine's count is 0 also for a FAT too small for the data area; the
    // count by the FAT type rule then lets the checks below name the fault.
    std::uint32_t clusters = GetClustersInDataArea(handle);
    if (clusters == 0) clusters = CountClustersByRule(&boot);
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
    layout->sectorsPerFat = sectorsPerFat;
    layout->fats = boot.Fats;
    layout->media = boot.descriptor;
    layout->fatStart = boot.ReservedSectors;
    layout->rootStart = boot.ReservedSectors + std::uint32_t{boot.Fats} * sectorsPerFat;
    layout->rootEntries = type == FAT32 ? 0 : boot.NumberOfFiles;
    layout->dataStart =
        layout->rootStart + (layout->rootEntries + ENTRIES_PER_SECTOR - 1) / ENTRIES_PER_SECTOR;
    if (type == FAT32) {
        // Only version 0.0 is defined; a later one may lay out what the
        // engine reads differently.
        const std::uint16_t version = boot.fs.spc32.FSVersion;
        if (version != 0)
            return Unsupported("the volume is FAT32 version " + Number(version >> 8) + "." +
                               Number(version & 0xFF) + ", which tidyfat does not know (only 0.0)");
        // The engine works on the first FAT and copies it over the others.
        if (IsFat32MirroringOff(&boot))
            return Unsupported("FAT mirroring is off (the extended flags make FAT " +
                               Number(GetFat32ActiveFat(&boot) + 1) +
                               " the only FAT in use); tidyfat works only on mirrored FATs");
    }
    if (IsBootSectorDirty(&boot))
        return Judge(Finding::kDirty,
                     "the volume was not cleanly unmounted (the boot sector is marked dirty)");
    if (type != FAT32) return Sound();

    layout->rootCluster = boot.fs.spc32.RootCluster;
    if (layout->rootCluster < 2 || layout->rootCluster >= layout->labels)
        return Damaged("the root directory's first cluster " + Number(layout->rootCluster) +
                       " lies outside the volume");
    // The engine rewrites the free-cluster hint in the sector the boot sector
    // names, whatever lies there: it must be an FSInfo sector in the reserved area.
    const std::uint16_t fsinfo = boot.fs.spc32.FSInfo;
    if (fsinfo == 0)
        return Judge(Finding::kNoFSInfoSector, "the boot sector names no FSInfo sector");
    if (fsinfo >= boot.ReservedSectors)
        return Damaged("the boot sector names sector " + Number(fsinfo) +
                       " as the FSInfo sector, outside the reserved sectors");
    int faulty = 0;
    if (!CheckFSInfo(handle, &faulty)) return Failed("read error on the volume");
    if (faulty)
        return Judge(Finding::kFSInfoSignature,
                     "sector " + Number(fsinfo) + " is no FSInfo sector");

    // The backup boot sector, which the engine neither reads nor writes.
    const std::uint16_t backup = boot.fs.spc32.BackupBoot;
    if (backup != 0 && backup < boot.ReservedSectors) {
        BootSectorStruct copy;
        if (ReadSectors(handle, 1, backup, &copy) == -1) return Failed("read error on the volume");
        if (std::memcmp(&boot, &copy, sizeof boot) != 0) {
            const CheckResult differ = Judge(Finding::kBackupBootDiffers,
                                             "the backup boot sector differs from the boot sector");
            if (!IsSound(differ)) return differ;
        }
    }
    return Sound();
}

// The FSInfo counts against the FAT: the free-cluster count and the hint.
CheckResult CheckFreeCounts(RDWRHandle handle, const CheckLayout& layout, std::uint32_t free) {
    FSInfoStruct info{};
    if (!ReadFSInfo(handle, &info)) return Failed("read error on the volume");
    if (info.FreeClusterCount != free) {
        const CheckResult count =
            Judge(Finding::kFreeCount, "the FSInfo sector counts " + Number(info.FreeClusterCount) +
                                           " free clusters, the FAT " + Number(free));
        if (!IsSound(count)) return count;
    }
    // 0 and 0xFFFFFFFF stand for no hint; the engine reads them as cluster 2.
    const CLUSTER hint = info.FreeSearchStart;
    if (hint == 0 || hint == 0xFFFFFFFF) return Sound();
    if (hint < 2 || hint >= layout.labels)
        return Judge(Finding::kFreeHintOutside, "the FSInfo sector's free-cluster hint " +
                                                    Number(hint) + " lies outside the volume");
    CLUSTER label = 0;
    if (!ReadLabel(handle, hint, &label)) return Failed("read error on the FAT");
    if (label != FREE_CLUSTER_LABEL) {
        const CheckResult used =
            Judge(Finding::kFreeHint,
                  "the FSInfo sector's free-cluster hint " + Number(hint) + " is in use");
        if (!IsSound(used)) return used;
    }
    return Sound();
}

}  // namespace

std::string EntryNameText(const DirectoryEntry& entry) {
    return nameText != nullptr
               ? nameText({entry.filename, sizeof entry.filename},
                          {entry.extension, sizeof entry.extension}, entry.NTReserved)
               : RawShortName(entry);
}

}  // namespace check

void SetCheckNameText(CheckNameText text) {
    check::nameText = text;
}

CheckResult CheckVolume(RDWRHandle handle, std::uint64_t availableSectors) {
    using namespace check;
    try {
        CheckLayout layout;
        CheckResult result = CheckBootSector(handle, availableSectors, &layout);
        if (!IsSound(result)) return result;
        // Two bits per cluster: 64 MiB at the largest FAT32 volume, what the
        // default budget holds. The FAT held in memory only spares reads: it
        // gives way to the marks.
        ClusterMarks marks;
        if (!marks.Reserve(layout.labels, false)) {
            ReleaseHeldFat(handle);
            if (!marks.Reserve(layout.labels, true))
                return Failed("the check of " + Number(layout.labels - 2) + " clusters needs " +
                              Number(ClusterMarks::BytesFor(layout.labels) >> 20) +
                              " MiB, more than the memory budget of " +
                              Number(DEFAULT_MEMORY_BUDGET >> 20) + " MiB");
        }
        std::uint32_t freeClusters = 0;
        result = CheckFats(handle, layout, &marks, &freeClusters);
        if (!IsSound(result)) return result;
        result = CheckChains(handle, layout, &marks);
        if (!IsSound(result)) return result;
        result = CheckTree(handle, layout, &marks);
        if (!IsSound(result) || layout.fatType != FAT32) return result;
        return CheckFreeCounts(handle, layout, freeClusters);
    } catch (const std::bad_alloc&) {
        return Failed("out of memory for checking the volume");
    }
}

}  // namespace tidyfat
