#pragma once
// The boot sector (sector 0): the on-disk record, reading and writing it, the
// geometry the handle caches from it, the FAT type rule, the derived cluster and
// label counts, accessors for the remaining fields and setters on a record in memory.

#include <cstddef>
#include <cstdint>

#include "engine/support/types.h"
#include "engine/volume/rdwr_handle.h"
#include "tidyfat/engine/layout.h"

namespace tidyfat {

// Tail of a FAT32 boot sector, from byte 36 on.
struct [[gnu::packed]] FAT32Specific {
    std::uint32_t SectorsPerFat;
    std::uint16_t ExtendedFlags;  // FAT mirroring and the active FAT (see below)
    std::uint16_t FSVersion;
    std::uint32_t RootCluster;  // first cluster of the root directory
    std::uint16_t FSInfo;       // sector number of the FSInfo sector
    std::uint16_t BackupBoot;   // sector number of the backup boot sector
    std::uint8_t Reserved[12];
    std::uint8_t DriveNumber;
    std::uint8_t Reserved1;  // state flags: BOOT_DIRTY_FLAG
    std::uint8_t Signature;  // extended boot signature
    std::uint32_t VolumeID;
    char VolumeLabel[11];  // space-padded, no terminator
    char FSType[8];        // space-padded, no terminator
    std::uint8_t UnUsed[420];
    std::uint16_t LastTwoBytes;
};

// Tail of a FAT12 or FAT16 boot sector, from byte 36 on.
struct [[gnu::packed]] FAT1216Specific {
    std::uint8_t DriveNumber;
    std::uint8_t Reserved;  // state flags: BOOT_DIRTY_FLAG
    std::uint8_t Signature;
    std::uint32_t VolumeID;
    char VolumeLabel[11];
    char FSType[8];
    std::uint8_t UnUsed[448];
    std::uint16_t LastTwoBytes;
};

// Which tail applies is decided by DetermineFATType on the record itself.
union FATSpecific {
    FAT32Specific spc32;
    FAT1216Specific spc1216;
};

// Sector 0 exactly as it lies on disk (little-endian, no gaps).
struct [[gnu::packed]] BootSectorStruct {
    std::uint8_t Jump[3];
    char Identification[8];
    std::uint16_t BytesPerSector;
    std::uint8_t SectorsPerCluster;
    std::uint16_t ReservedSectors;
    std::uint8_t Fats;
    std::uint16_t NumberOfFiles;    // root directory entries; 0 on FAT32
    std::uint16_t NumberOfSectors;  // 0 when the total is in NumberOfSectors32
    std::uint8_t descriptor;
    std::uint16_t SectorsPerFat;  // 0 on FAT32
    std::uint16_t SectorsPerTrack;
    std::uint16_t Heads;
    std::uint32_t HiddenSectors;
    std::uint32_t NumberOfSectors32;
    FATSpecific fs;
};

static_assert(sizeof(FAT32Specific) == 476);
static_assert(sizeof(FAT1216Specific) == 476);
static_assert(sizeof(BootSectorStruct) == 512);
static_assert(offsetof(BootSectorStruct, Identification) == 3);
static_assert(offsetof(BootSectorStruct, BytesPerSector) == 11);
static_assert(offsetof(BootSectorStruct, SectorsPerCluster) == 13);
static_assert(offsetof(BootSectorStruct, ReservedSectors) == 14);
static_assert(offsetof(BootSectorStruct, Fats) == 16);
static_assert(offsetof(BootSectorStruct, NumberOfFiles) == 17);
static_assert(offsetof(BootSectorStruct, NumberOfSectors) == 19);
static_assert(offsetof(BootSectorStruct, descriptor) == 21);
static_assert(offsetof(BootSectorStruct, SectorsPerFat) == 22);
static_assert(offsetof(BootSectorStruct, SectorsPerTrack) == 24);
static_assert(offsetof(BootSectorStruct, Heads) == 26);
static_assert(offsetof(BootSectorStruct, HiddenSectors) == 28);
static_assert(offsetof(BootSectorStruct, NumberOfSectors32) == 32);
static_assert(offsetof(BootSectorStruct, fs) == 36);
static_assert(36 + offsetof(FAT32Specific, ExtendedFlags) == 40);
static_assert(36 + offsetof(FAT32Specific, FSVersion) == 42);
static_assert(36 + offsetof(FAT32Specific, RootCluster) == 44);
static_assert(36 + offsetof(FAT32Specific, FSInfo) == 48);
static_assert(36 + offsetof(FAT32Specific, BackupBoot) == 50);
static_assert(36 + offsetof(FAT32Specific, Reserved) == 52);
static_assert(36 + offsetof(FAT32Specific, DriveNumber) == 64);
static_assert(36 + offsetof(FAT32Specific, Reserved1) == 65);
static_assert(36 + offsetof(FAT32Specific, Signature) == 66);
static_assert(36 + offsetof(FAT32Specific, VolumeID) == 67);
static_assert(36 + offsetof(FAT32Specific, VolumeLabel) == 71);
static_assert(36 + offsetof(FAT32Specific, FSType) == 82);
static_assert(36 + offsetof(FAT32Specific, UnUsed) == 90);
static_assert(36 + offsetof(FAT32Specific, LastTwoBytes) == 510);
static_assert(36 + offsetof(FAT1216Specific, Reserved) == 37);
static_assert(36 + offsetof(FAT1216Specific, Signature) == 38);
static_assert(36 + offsetof(FAT1216Specific, VolumeID) == 39);
static_assert(36 + offsetof(FAT1216Specific, VolumeLabel) == 43);
static_assert(36 + offsetof(FAT1216Specific, FSType) == 54);
static_assert(36 + offsetof(FAT1216Specific, UnUsed) == 62);
static_assert(36 + offsetof(FAT1216Specific, LastTwoBytes) == 510);

// Extended boot signatures.
inline constexpr std::uint8_t VOLUME_DATA_SIGNATURE = 0x29;     // serial, label, type present
inline constexpr std::uint8_t VOLUME_DATA_SIGNATURE_NT = 0x80;  // the NT variant

// Bit 0 of the state byte behind the drive number: set while the volume is in
// use (Linux sets it on mounting and clears it on a clean unmount).
inline constexpr std::uint8_t BOOT_DIRTY_FLAG = 0x01;
// FAT32 extended flags: with this bit set the FATs are not mirrored, and only
// the FAT numbered by the low four bits (from 0) is in use.
inline constexpr std::uint16_t FAT32_NO_MIRRORING = 0x0080;
inline constexpr std::uint16_t FAT32_ACTIVE_FAT_MASK = 0x000F;

// --- Reading and writing the sector -------------------------------------------------

// Reads sector 0 into `buffer`, refuses it when it is no usable FAT boot sector
// and copies its fields into the handle. TRUE, or FALSE with the handle unchanged.
[[nodiscard]] int ReadBootSector(RDWRHandle handle, BootSectorStruct* buffer);
// Copies the record's fields into the handle, then writes it to sector 0. TRUE
// when the write succeeded; the handle is updated in either case.
[[nodiscard]] int WriteBootSector(RDWRHandle handle, BootSectorStruct* buffer);
// Loads the handle's boot fields; TRUE or FALSE.
[[nodiscard]] int LoadBootFields(RDWRHandle handle);
// Loads the handle's boot fields unless they are loaded already. TRUE or FALSE.
// Inline: every geometry question asks it first.
[[nodiscard]] inline int ReadBootSectorIfNeeded(RDWRHandle handle) {
    return handle->SectorsPerCluster != 0 ? TRUE : LoadBootFields(handle);
}
// Marks the boot fields and the FAT type stale, so the next question rereads sector 0.
void InvalidateBootInfo(RDWRHandle handle);
// Copies the geometry of a boot-sector record into the handle.
void UpdateHandleStruct(RDWRHandle handle, const BootSectorStruct* buffer);
// FAT12, FAT16 or FAT32: FAT32 for a record laid out for FAT32 beyond doubt
// (16-bit FAT size 0 and a 32-bit one, no root directory entries, a root
// cluster), else by the cluster count of the record.
[[nodiscard]] int DetermineFATType(const BootSectorStruct* boot);

// --- Geometry cached in the handle (0 on failure) ----------------------------------

[[nodiscard]] std::uint8_t GetMediaDescriptor(RDWRHandle handle);
[[nodiscard]] std::uint16_t GetSectorsPerTrack(RDWRHandle handle);
[[nodiscard]] std::uint16_t GetReadWriteHeads(RDWRHandle handle);
// Sector number of the FSInfo sector; FAT32 volumes only.
[[nodiscard]] std::uint16_t GetFSInfoSector(RDWRHandle handle);

// Data clusters of a record by the FAT type rule: what the sectors after the
// reserved area, the FATs and the root directory hold, whether or not the FAT
// has room for their labels; 0 when nothing is left.
[[nodiscard]] std::uint32_t CountClustersByRule(const BootSectorStruct* boot);
// --- Fields read afresh from sector 0 on every call ---------------------------------

// BIOS drive number; 0xFF on failure.
[[nodiscard]] std::uint8_t GetBiosDriveNumber(RDWRHandle handle);
// TRUE when the extended boot signature is 0x80, else FALSE; 255 on failure.
[[nodiscard]] int IsVolumeDataFilled_NT(RDWRHandle handle);
// Volume serial number; 255 on failure.
[[nodiscard]] std::uint32_t GetDiskSerialNumber(RDWRHandle handle);
// Copies the 8 file-system string bytes (no terminator added) to `label`. TRUE or FALSE.
[[nodiscard]] int GetBPBFileSystemString(RDWRHandle handle, char* label);
// File-system version; FAT32 volumes only; 0 on failure.
[[nodiscard]] std::uint16_t GetFAT32Version(RDWRHandle handle);
// Sector number of the backup boot sector; FAT32 volumes only; 0 on failure.
[[nodiscard]] std::uint16_t GetFAT32BackupBootSector(RDWRHandle handle);

// TRUE when every FAT is a copy of the first, as the engine keeps them: always
// on FAT12 and FAT16, on FAT32 unless the extended flags turn mirroring off.
// FALSE, or FAIL (traced) when sector 0 cannot be read.
[[nodiscard]] int FatsAreMirrored(RDWRHandle handle);

// --- Flags of a record in memory (no I/O) -------------------------------------------

// The boot sector's dirty flag, in the tail chosen by type.
[[nodiscard]] bool IsBootSectorDirty(const BootSectorStruct* boot);
// Sets or clears the dirty flag, leaving the other bits of the state byte.
void WriteBootSectorDirty(BootSectorStruct* boot, bool dirty);
// FAT32 only: the extended flags turn mirroring off.
[[nodiscard]] bool IsFat32MirroringOff(const BootSectorStruct* boot);
// FAT32 only: the FAT in use when mirroring is off, numbered from 0.
[[nodiscard]] unsigned GetFat32ActiveFat(const BootSectorStruct* boot);

// --- Setters on a record in memory (no I/O) -----------------------------------------
// Those that pick the tail by FAT type need the type-deciding fields set first.

void WriteNumberOfRootEntries(BootSectorStruct* boot, std::uint16_t numentries);
void WriteSectorsPerCluster(BootSectorStruct* boot, std::uint8_t sectorspercluster);
void WriteReservedSectors(BootSectorStruct* boot, std::uint16_t reserved);
void WriteNumberOfFats(BootSectorStruct* boot, std::uint8_t numberoffats);
void WriteMediaDescriptor(BootSectorStruct* boot, std::uint8_t descriptor);
// Below 65536 into the 16-bit field (32-bit field 0), else into the 32-bit field.
void WriteNumberOfSectors(BootSectorStruct* boot, std::uint32_t count);
// FAT32: the tail's 32-bit field; else the low 16 bits into the common field.
void WriteSectorsPerFat(BootSectorStruct* boot, std::uint32_t sectorsperfat);
void WriteSectorsPerTrack(BootSectorStruct* boot, std::uint16_t sectorspertrack);
void WriteReadWriteHeads(BootSectorStruct* boot, std::uint16_t heads);
void WriteBiosDriveNumber(BootSectorStruct* boot, std::uint8_t drivenumber);
void WriteDiskSerialNumber(BootSectorStruct* boot, std::uint32_t serialnumber);
// Sets the extended boot signature to 0x29.
void IndicateVolumeDataFilled(BootSectorStruct* boot);
// Sets the extended boot signature to 0x80.
void IndicateVolumeDataFilled_NT(BootSectorStruct* boot);
// Stores `label` space-padded to 11 bytes, cut when longer.
void WriteBPBVolumeLabel(BootSectorStruct* boot, const char* label);
// Stores `label` space-padded to 8 bytes, cut when longer.
void WriteBPBFileSystemString(BootSectorStruct* boot, const char* label);
// The FAT32 tail's fields, written without a type check.
void WriteFAT32Version(BootSectorStruct* boot, std::uint16_t version);
void WriteFAT32RootCluster(BootSectorStruct* boot, CLUSTER RootCluster);
void WriteFSInfoSector(BootSectorStruct* boot, std::uint16_t sector);
void WriteFAT32BackupBootSector(BootSectorStruct* boot, std::uint16_t backupsect);

// A calendar date (full year, month 1-12, day 1-31) and a time of day.
struct DateAndTime {
    unsigned year;
    unsigned month;
    unsigned day;
    unsigned hour;
    unsigned minute;
    unsigned second;
    unsigned hundredths;
};

// A new volume serial number made from the current local date and time.
[[nodiscard]] std::uint32_t CalculateNewSerialNumber();
// The serial number for the given date and time.
[[nodiscard]] std::uint32_t CalculateNewSerialNumber(const DateAndTime& now);

}  // namespace tidyfat
