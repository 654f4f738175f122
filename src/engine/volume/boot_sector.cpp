#include "engine/volume/boot_sector.h"

#include <cstring>
#include <ctime>

#include "engine/fat/fat_layout.h"
#include "engine/support/engine_alloc.h"
#include "engine/support/engine_assert.h"
#include "engine/support/error_trace.h"

namespace tidyfat {
namespace {

constexpr std::uint32_t kFat12MaxClusters = 4084;   // 4085 clusters and more are FAT16
constexpr std::uint32_t kFat16MaxClusters = 65524;  // 65525 clusters and more are FAT32
// Clusters 2 to 0x0FFFFFF6: 0x0FFFFFF7 is the bad-cluster label.
constexpr std::uint32_t kFat32MaxClusters = 0x0FFFFFF5;
constexpr unsigned kDirectoryEntryBytes = 32;
constexpr unsigned kRootEntriesPerSector = BYTES_PER_SECTOR / kDirectoryEntryBytes;

bool IsFat32Record(const BootSectorStruct* boot) {
    return DetermineFATType(boot) == FAT32;
}

// Sector 0 read afresh into a buffer of its own; null (traced) when the buffer
// cannot be allocated or the sector cannot be read.
BootSectorBuffer ReadFreshBootSector(RDWRHandle handle) {
    BootSectorBuffer boot{AllocateBootSector()};
    if (!boot) return Traced(BootSectorBuffer{});
    if (!ReadBootSector(handle, boot.get())) return Traced(BootSectorBuffer{});
    return boot;
}

// The precondition of the FAT32-only getters. FALSE (traced) when the FAT type
// cannot be determined: an unreadable volume is a failure, not a programming
// error. A volume of another FAT type is one and asserts.
int CheckFat32Precondition(RDWRHandle handle) {
    if (GetFatLabelSize(handle) == 0) return Traced(FALSE);
    FTE_ASSERT(GetFatLabelSize(handle) == FAT32);
    return TRUE;
}

// Copies `text` into a field of `size` bytes, up to its terminator or the end of
// the field, and pads the rest with spaces.
void CopySpacePadded(char* field, std::size_t size, const char* text) {
    FTE_ASSERT(text != nullptr);
    std::size_t i = 0;
    for (; i < size && text[i] != '\0'; i++) field[i] = text[i];
    for (; i < size; i++) field[i] = ' ';
}

int PrivateIsVolumeDataFilled(RDWRHandle handle, unsigned char signature) {
    const BootSectorBuffer boot = ReadFreshBootSector(handle);
    if (!boot) return Traced(255);
    const std::uint8_t found =
        IsFat32Record(boot.get()) ? boot->fs.spc32.Signature : boot->fs.spc1216.Signature;
    return found == signature ? TRUE : FALSE;
}

// True when the record is laid out for FAT32 beyond doubt, as Linux, mtools and
// fsck.fat read it: no 16-bit FAT size but a 32-bit one, no root directory
// entries, and a root directory cluster.
bool HasFat32Layout(const BootSectorStruct* boot) {
    return boot->SectorsPerFat == 0 && boot->fs.spc32.SectorsPerFat != 0 &&
           boot->NumberOfFiles == 0 && boot->fs.spc32.RootCluster >= 2;
}

// The label size of a volume with `clusters` clusters: the type determined
// already, else the FAT type rule (the same rule, without I/O). The handle
// holds no root directory entries for a record that is FAT32 by its layout;
// a FAT12/16 record without them is damaged, and its FAT is measured in 32-bit
// labels, the stricter test.
int LabelSizeFor(RDWRHandle handle, std::uint32_t clusters) {
    if (handle->FATtype != 0) return handle->FATtype;
    if (handle->NumberOfFiles == 0) return FAT32;
    if (clusters <= kFat12MaxClusters) return FAT12;
    if (clusters <= kFat16MaxClusters) return FAT16;
    return FAT32;
}

}  // namespace

int ReadBootSector(RDWRHandle handle, BootSectorStruct* buffer) {
    FTE_ASSERT(buffer != nullptr);
    if (ReadSectors(handle, 1, 0, buffer) == -1) return Traced(FALSE);
    // The engine derives every size from these two fields. A sector where either
    // is 0 is no FAT boot sector; one that names another sector size than the 512
    // bytes the routes transfer would make every sector buffer the wrong size.
    if (buffer->BytesPerSector != BYTES_PER_SECTOR || buffer->SectorsPerCluster == 0)
        return Traced(FALSE);
    UpdateHandleStruct(handle, buffer);
    return TRUE;
}

int WriteBootSector(RDWRHandle handle, BootSectorStruct* buffer) {
    FTE_ASSERT(buffer != nullptr);
    FTE_ASSERT(buffer->BytesPerSector != 0);
    FTE_ASSERT(buffer->SectorsPerCluster != 0);
    UpdateHandleStruct(handle, buffer);
    if (WriteSectors(handle, 1, 0, buffer, WR_UNSPECIFIED) == -1) return Traced(FALSE);
    return TRUE;
}

int LoadBootFields(RDWRHandle handle) {
    BootSectorBuffer boot{AllocateBootSector()};
    if (!boot) return Traced(FALSE);
    if (!ReadBootSector(handle, boot.get())) return Traced(FALSE);
    return TRUE;
}

void InvalidateBootInfo(RDWRHandle handle) {
    handle->SectorsPerCluster = 0;
    handle->FATtype = 0;
    // The FAT may lie elsewhere or be read otherwise now: the free-run summaries
    // are made afresh on the next scan (no FAT has 0 labels).
    handle->FreeRunLabels = 0;
}

void UpdateHandleStruct(RDWRHandle handle, const BootSectorStruct* buffer) {
    handle->BytesPerSector = buffer->BytesPerSector;
    handle->SectorsPerCluster = buffer->SectorsPerCluster;
    handle->ReservedSectors = buffer->ReservedSectors;
    handle->Fats = buffer->Fats;
    handle->NumberOfFiles = buffer->NumberOfFiles;
    handle->NumberOfSectors =
        buffer->NumberOfSectors != 0 ? buffer->NumberOfSectors : buffer->NumberOfSectors32;
    handle->descriptor = buffer->descriptor;
    if (IsFat32Record(buffer)) {
        handle->SectorsPerFat = buffer->fs.spc32.SectorsPerFat;
        handle->NumberOfFiles = 0;
    } else {
        handle->SectorsPerFat = buffer->SectorsPerFat;
        handle->NumberOfFiles = buffer->NumberOfFiles;
    }
    handle->SectorsPerTrack = buffer->SectorsPerTrack;
    handle->Heads = buffer->Heads;
    // Meaningful on FAT32 only, copied for every type.
    handle->RootCluster = buffer->fs.spc32.RootCluster;
    handle->FSInfo = buffer->fs.spc32.FSInfo;
}

int DetermineFATType(const BootSectorStruct* boot) {
    FTE_ASSERT(boot != nullptr);
    FTE_ASSERT(boot->BytesPerSector != 0);
    FTE_ASSERT(boot->SectorsPerCluster != 0);
    // A FAT32 layout with fewer clusters than the count rule gives FAT32 (as
    // mkfs.fat -F 32 makes on small partitions) is FAT32; every other record
    // is typed by its cluster count.
    if (HasFat32Layout(boot)) return FAT32;
    const std::uint32_t rootDirSectors =
        (std::uint32_t{boot->NumberOfFiles} * kDirectoryEntryBytes + boot->BytesPerSector - 1) /
        boot->BytesPerSector;
    const std::uint32_t fatSize =
        boot->SectorsPerFat != 0 ? boot->SectorsPerFat : boot->fs.spc32.SectorsPerFat;
    const std::uint32_t totalSectors =
        boot->NumberOfSectors != 0 ? boot->NumberOfSectors : boot->NumberOfSectors32;
    const std::uint32_t dataSectors =
        totalSectors - (boot->ReservedSectors + boot->Fats * fatSize + rootDirSectors);
    const std::uint32_t clusters = dataSectors / boot->SectorsPerCluster;
    if (clusters <= kFat12MaxClusters) return FAT12;
    if (clusters <= kFat16MaxClusters) return FAT16;
    return FAT32;
}

std::uint32_t CountClustersByRule(const BootSectorStruct* boot) {
    FTE_ASSERT(boot != nullptr && boot->SectorsPerCluster != 0);
    const std::uint64_t rootSectors =
        (std::uint64_t{boot->NumberOfFiles} * kDirectoryEntryBytes + BYTES_PER_SECTOR - 1) /
        BYTES_PER_SECTOR;
    const std::uint64_t fatSize =
        boot->SectorsPerFat != 0 ? boot->SectorsPerFat : boot->fs.spc32.SectorsPerFat;
    const std::uint64_t overhead = boot->ReservedSectors + boot->Fats * fatSize + rootSectors;
    const std::uint32_t total =
        boot->NumberOfSectors != 0 ? boot->NumberOfSectors : boot->NumberOfSectors32;
    if (overhead >= total) return 0;
    return static_cast<std::uint32_t>((total - overhead) / boot->SectorsPerCluster);
}

std::uint32_t GetSectorsPerCluster(RDWRHandle handle) {
    if (!ReadBootSectorIfNeeded(handle)) return Traced(0U);
    return handle->SectorsPerCluster;
}

std::uint16_t GetReservedSectors(RDWRHandle handle) {
    if (!ReadBootSectorIfNeeded(handle)) return Traced<std::uint16_t>(0);
    return handle->ReservedSectors;
}

std::uint8_t GetNumberOfFats(RDWRHandle handle) {
    if (!ReadBootSectorIfNeeded(handle)) return Traced<std::uint8_t>(0);
    return handle->Fats;
}

std::uint16_t GetNumberOfRootEntries(RDWRHandle handle) {
    if (!ReadBootSectorIfNeeded(handle)) return Traced<std::uint16_t>(0);
    return handle->NumberOfFiles;
}

std::uint8_t GetMediaDescriptor(RDWRHandle handle) {
    if (!ReadBootSectorIfNeeded(handle)) return Traced<std::uint8_t>(0);
    return handle->descriptor;
}

std::uint32_t GetNumberOfSectors(RDWRHandle handle) {
    if (!ReadBootSectorIfNeeded(handle)) return Traced(0U);
    return handle->NumberOfSectors;
}

std::uint32_t GetSectorsPerFat(RDWRHandle handle) {
    if (!ReadBootSectorIfNeeded(handle)) return Traced(0U);
    return handle->SectorsPerFat;
}

std::uint16_t GetSectorsPerTrack(RDWRHandle handle) {
    if (!ReadBootSectorIfNeeded(handle)) return Traced<std::uint16_t>(0);
    return handle->SectorsPerTrack;
}

std::uint16_t GetReadWriteHeads(RDWRHandle handle) {
    if (!ReadBootSectorIfNeeded(handle)) return Traced<std::uint16_t>(0);
    return handle->Heads;
}

CLUSTER GetFAT32RootCluster(RDWRHandle handle) {
    if (!CheckFat32Precondition(handle)) return Traced(CLUSTER{0});
    if (!ReadBootSectorIfNeeded(handle)) return Traced(CLUSTER{0});
    return handle->RootCluster;
}

std::uint16_t GetFSInfoSector(RDWRHandle handle) {
    if (!CheckFat32Precondition(handle)) return Traced<std::uint16_t>(0);
    if (!ReadBootSectorIfNeeded(handle)) return Traced<std::uint16_t>(0);
    return handle->FSInfo;
}

std::uint32_t GetClustersInDataArea(RDWRHandle handle) {
    const std::uint32_t spc = GetSectorsPerCluster(handle);
    if (spc == 0) return Traced(0U);
    const std::uint32_t total = GetNumberOfSectors(handle);
    // The root directory occupies whole sectors: a count of entries that is no
    // multiple of 16 still takes its last sector whole, as the data area start
    // and the FAT type rule count it.
    const std::uint32_t rootSectors =
        (std::uint32_t{GetNumberOfRootEntries(handle)} + kRootEntriesPerSector - 1) /
        kRootEntriesPerSector;
    const std::uint64_t overhead =
        std::uint64_t{GetReservedSectors(handle)} + rootSectors +
        std::uint64_t{GetNumberOfFats(handle)} * GetSectorsPerFat(handle);
    // A boot sector whose reserved area, FATs and root directory reach past the
    // end of the volume leaves no data area at all.
    if (overhead >= total) return Traced(0U);
    // Without a FAT no cluster can be used.
    if (GetNumberOfFats(handle) == 0) return Traced(0U);
    const auto clusters = static_cast<std::uint32_t>((total - overhead) / spc);
    // Every cluster needs a FAT entry: a FAT too small for the data area, or a
    // FAT32 data area beyond what 28-bit entries number, would make the engine
    // read and write entries past the end of the FAT, in the next FAT copy or
    // in the data.
    const int labelsize = LabelSizeFor(handle, clusters);
    const std::uint64_t labelbits =
        (std::uint64_t{clusters} + 2) * static_cast<unsigned>(labelsize);
    if (labelbits > std::uint64_t{GetSectorsPerFat(handle)} * BYTES_PER_SECTOR * 8)
        return Traced(0U);
    if (labelsize == FAT32 && clusters > kFat32MaxClusters) return Traced(0U);
    return clusters;
}

std::uint32_t GetLabelsInFat(RDWRHandle handle) {
    const std::uint32_t clusters = GetClustersInDataArea(handle);
    if (clusters == 0) return Traced(0U);
    return clusters + 2;
}

std::uint8_t GetBiosDriveNumber(RDWRHandle handle) {
    const BootSectorBuffer boot = ReadFreshBootSector(handle);
    if (!boot) return Traced<std::uint8_t>(0xFF);
    return IsFat32Record(boot.get()) ? boot->fs.spc32.DriveNumber : boot->fs.spc1216.DriveNumber;
}

int IsVolumeDataFilled(RDWRHandle handle) {
    return PrivateIsVolumeDataFilled(handle, VOLUME_DATA_SIGNATURE);
}

int IsVolumeDataFilled_NT(RDWRHandle handle) {
    return PrivateIsVolumeDataFilled(handle, VOLUME_DATA_SIGNATURE_NT);
}

std::uint32_t GetDiskSerialNumber(RDWRHandle handle) {
    const BootSectorBuffer boot = ReadFreshBootSector(handle);
    if (!boot) return Traced(255U);
    return IsFat32Record(boot.get()) ? boot->fs.spc32.VolumeID : boot->fs.spc1216.VolumeID;
}

int GetBPBVolumeLabel(RDWRHandle handle, char* label) {
    FTE_ASSERT(label != nullptr);
    const BootSectorBuffer boot = ReadFreshBootSector(handle);
    if (!boot) return Traced(FALSE);
    const char* field =
        IsFat32Record(boot.get()) ? boot->fs.spc32.VolumeLabel : boot->fs.spc1216.VolumeLabel;
    std::memcpy(label, field, sizeof boot->fs.spc32.VolumeLabel);
    return TRUE;
}

int GetBPBFileSystemString(RDWRHandle handle, char* label) {
    FTE_ASSERT(label != nullptr);
    const BootSectorBuffer boot = ReadFreshBootSector(handle);
    if (!boot) return Traced(FALSE);
    const char* field = IsFat32Record(boot.get()) ? boot->fs.spc32.FSType : boot->fs.spc1216.FSType;
    std::memcpy(label, field, sizeof boot->fs.spc32.FSType);
    return TRUE;
}

std::uint16_t GetFAT32Version(RDWRHandle handle) {
    if (!CheckFat32Precondition(handle)) return Traced<std::uint16_t>(0);
    const BootSectorBuffer boot = ReadFreshBootSector(handle);
    if (!boot) return Traced<std::uint16_t>(0);
    return boot->fs.spc32.FSVersion;
}

std::uint16_t GetFAT32BackupBootSector(RDWRHandle handle) {
    if (!CheckFat32Precondition(handle)) return Traced<std::uint16_t>(0);
    const BootSectorBuffer boot = ReadFreshBootSector(handle);
    if (!boot) return Traced<std::uint16_t>(0);
    return boot->fs.spc32.BackupBoot;
}

int FatsAreMirrored(RDWRHandle handle) {
    const int labelsize = GetFatLabelSize(handle);
    if (labelsize == 0) return Traced(FAIL);
    if (labelsize != FAT32) return TRUE;
    const BootSectorBuffer boot = ReadFreshBootSector(handle);
    if (!boot) return Traced(FAIL);
    return IsFat32MirroringOff(boot.get()) ? FALSE : TRUE;
}

bool IsBootSectorDirty(const BootSectorStruct* boot) {
    FTE_ASSERT(boot != nullptr);
    const std::uint8_t state =
        IsFat32Record(boot) ? boot->fs.spc32.Reserved1 : boot->fs.spc1216.Reserved;
    return (state & BOOT_DIRTY_FLAG) != 0;
}

void WriteBootSectorDirty(BootSectorStruct* boot, bool dirty) {
    FTE_ASSERT(boot != nullptr);
    std::uint8_t& state =
        IsFat32Record(boot) ? boot->fs.spc32.Reserved1 : boot->fs.spc1216.Reserved;
    state = static_cast<std::uint8_t>(dirty ? state | BOOT_DIRTY_FLAG : state & ~BOOT_DIRTY_FLAG);
}

bool IsFat32MirroringOff(const BootSectorStruct* boot) {
    FTE_ASSERT(boot != nullptr);
    return (boot->fs.spc32.ExtendedFlags & FAT32_NO_MIRRORING) != 0;
}

unsigned GetFat32ActiveFat(const BootSectorStruct* boot) {
    FTE_ASSERT(boot != nullptr);
    return boot->fs.spc32.ExtendedFlags & FAT32_ACTIVE_FAT_MASK;
}

void WriteNumberOfRootEntries(BootSectorStruct* boot, std::uint16_t numentries) {
    FTE_ASSERT(boot != nullptr);
    boot->NumberOfFiles = numentries;
}

void WriteSectorsPerCluster(BootSectorStruct* boot, std::uint8_t sectorspercluster) {
    FTE_ASSERT(boot != nullptr);
    boot->SectorsPerCluster = sectorspercluster;
}

void WriteReservedSectors(BootSectorStruct* boot, std::uint16_t reserved) {
    FTE_ASSERT(boot != nullptr);
    boot->ReservedSectors = reserved;
}

void WriteNumberOfFats(BootSectorStruct* boot, std::uint8_t numberoffats) {
    FTE_ASSERT(boot != nullptr);
    boot->Fats = numberoffats;
}

void WriteMediaDescriptor(BootSectorStruct* boot, std::uint8_t descriptor) {
    FTE_ASSERT(boot != nullptr);
    boot->descriptor = descriptor;
}

void WriteNumberOfSectors(BootSectorStruct* boot, std::uint32_t count) {
    FTE_ASSERT(boot != nullptr);
    if (count < 65536) {
        boot->NumberOfSectors = static_cast<std::uint16_t>(count);
        boot->NumberOfSectors32 = 0;
    } else {
        boot->NumberOfSectors = 0;
        boot->NumberOfSectors32 = count;
    }
}

void WriteSectorsPerFat(BootSectorStruct* boot, std::uint32_t sectorsperfat) {
    FTE_ASSERT(boot != nullptr);
    if (IsFat32Record(boot))
        boot->fs.spc32.SectorsPerFat = sectorsperfat;
    else
        boot->SectorsPerFat = static_cast<std::uint16_t>(sectorsperfat);
}

void WriteSectorsPerTrack(BootSectorStruct* boot, std::uint16_t sectorspertrack) {
    FTE_ASSERT(boot != nullptr);
    boot->SectorsPerTrack = sectorspertrack;
}

void WriteReadWriteHeads(BootSectorStruct* boot, std::uint16_t heads) {
    FTE_ASSERT(boot != nullptr);
    boot->Heads = heads;
}

void WriteBiosDriveNumber(BootSectorStruct* boot, std::uint8_t drivenumber) {
    FTE_ASSERT(boot != nullptr);
    if (IsFat32Record(boot))
        boot->fs.spc32.DriveNumber = drivenumber;
    else
        boot->fs.spc1216.DriveNumber = drivenumber;
}

void WriteDiskSerialNumber(BootSectorStruct* boot, std::uint32_t serialnumber) {
    FTE_ASSERT(boot != nullptr);
    if (IsFat32Record(boot))
        boot->fs.spc32.VolumeID = serialnumber;
    else
        boot->fs.spc1216.VolumeID = serialnumber;
}

void IndicateVolumeDataFilled(BootSectorStruct* boot) {
    FTE_ASSERT(boot != nullptr);
    if (IsFat32Record(boot))
        boot->fs.spc32.Signature = VOLUME_DATA_SIGNATURE;
    else
        boot->fs.spc1216.Signature = VOLUME_DATA_SIGNATURE;
}

void IndicateVolumeDataFilled_NT(BootSectorStruct* boot) {
    FTE_ASSERT(boot != nullptr);
    if (IsFat32Record(boot))
        boot->fs.spc32.Signature = VOLUME_DATA_SIGNATURE_NT;
    else
        boot->fs.spc1216.Signature = VOLUME_DATA_SIGNATURE_NT;
}

void WriteBPBVolumeLabel(BootSectorStruct* boot, const char* label) {
    FTE_ASSERT(boot != nullptr);
    char* field = IsFat32Record(boot) ? boot->fs.spc32.VolumeLabel : boot->fs.spc1216.VolumeLabel;
    CopySpacePadded(field, sizeof boot->fs.spc32.VolumeLabel, label);
}

void WriteBPBFileSystemString(BootSectorStruct* boot, const char* label) {
    FTE_ASSERT(boot != nullptr);
    char* field = IsFat32Record(boot) ? boot->fs.spc32.FSType : boot->fs.spc1216.FSType;
    CopySpacePadded(field, sizeof boot->fs.spc32.FSType, label);
}

void WriteFAT32Version(BootSectorStruct* boot, std::uint16_t version) {
    FTE_ASSERT(boot != nullptr);
    boot->fs.spc32.FSVersion = version;
}

void WriteFAT32RootCluster(BootSectorStruct* boot, CLUSTER RootCluster) {
    FTE_ASSERT(boot != nullptr);
    boot->fs.spc32.RootCluster = RootCluster;
}

void WriteFSInfoSector(BootSectorStruct* boot, std::uint16_t sector) {
    FTE_ASSERT(boot != nullptr);
    boot->fs.spc32.FSInfo = sector;
}

void WriteFAT32BackupBootSector(BootSectorStruct* boot, std::uint16_t backupsect) {
    FTE_ASSERT(boot != nullptr);
    boot->fs.spc32.BackupBoot = backupsect;
}

std::uint32_t CalculateNewSerialNumber() {
    std::timespec now{};
    if (std::timespec_get(&now, TIME_UTC) == 0) now.tv_sec = std::time(nullptr);
    std::tm local{};
    localtime_r(&now.tv_sec, &local);
    return CalculateNewSerialNumber(DateAndTime{
        .year = static_cast<unsigned>(local.tm_year + 1900),
        .month = static_cast<unsigned>(local.tm_mon + 1),
        .day = static_cast<unsigned>(local.tm_mday),
        .hour = static_cast<unsigned>(local.tm_hour),
        .minute = static_cast<unsigned>(local.tm_min),
        .second = static_cast<unsigned>(local.tm_sec),
        .hundredths = static_cast<unsigned>(now.tv_nsec / 10'000'000),
    });
}

std::uint32_t CalculateNewSerialNumber(const DateAndTime& now) {
    const std::uint32_t first = (now.hour * 256 + now.minute + now.year + 1980) % 65536;
    const std::uint32_t second =
        (now.second * 256 + now.hundredths + now.month * 256 + now.day) % 65536;
    return second * 65536 + first;
}

}  // namespace tidyfat
