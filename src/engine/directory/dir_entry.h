#pragma once
// The on-disk short directory entry, the address of an entry on disk, and the
// small operations on an entry that need no disk: its first cluster, its state,
// the length of a long-name group and the checksum that ties long-name entries
// to their short entry.

#include <cstddef>
#include <cstdint>

#include "engine/support/types.h"

namespace tidyfat {

// A time of day, two-second resolution, as FAT stores it.
struct [[gnu::packed]] PackedTime {
    std::uint16_t second : 5;  // in units of two seconds
    std::uint16_t minute : 6;
    std::uint16_t hours : 5;
};

// A calendar date, as FAT stores it.
struct [[gnu::packed]] PackedDate {
    std::uint16_t day : 5;
    std::uint16_t month : 4;
    std::uint16_t year : 7;  // years since 1980
};

static_assert(sizeof(PackedTime) == 2);
static_assert(sizeof(PackedDate) == 2);

// A 32-byte short directory entry exactly as it lies on disk.
struct [[gnu::packed]] DirectoryEntry {
    char filename[8];   // space-padded; byte 0 also tells the entry's state
    char extension[3];  // space-padded
    std::uint8_t attribute;
    std::uint8_t NTReserved;
    std::uint8_t MilisecondStamp;  // creation time, 10 ms units (0-199)
    PackedTime timestamp;          // creation time
    PackedDate datestamp;          // creation date
    PackedDate LastAccessDate;
    std::uint16_t firstclustHi;  // high half of the first cluster (FAT32); 0 otherwise
    PackedTime LastWriteTime;
    PackedDate LastWriteDate;
    std::uint16_t firstclustLo;  // low half of the first cluster
    std::uint32_t filesize;      // bytes; 0 for directories
};

static_assert(sizeof(DirectoryEntry) == 32);
static_assert(offsetof(DirectoryEntry, filename) == 0);
static_assert(offsetof(DirectoryEntry, extension) == 8);
static_assert(offsetof(DirectoryEntry, attribute) == 11);
static_assert(offsetof(DirectoryEntry, NTReserved) == 12);
static_assert(offsetof(DirectoryEntry, MilisecondStamp) == 13);
static_assert(offsetof(DirectoryEntry, timestamp) == 14);
static_assert(offsetof(DirectoryEntry, datestamp) == 16);
static_assert(offsetof(DirectoryEntry, LastAccessDate) == 18);
static_assert(offsetof(DirectoryEntry, firstclustHi) == 20);
static_assert(offsetof(DirectoryEntry, LastWriteTime) == 22);
static_assert(offsetof(DirectoryEntry, LastWriteDate) == 24);
static_assert(offsetof(DirectoryEntry, firstclustLo) == 26);
static_assert(offsetof(DirectoryEntry, filesize) == 28);

inline constexpr unsigned DIRECTORY_ENTRY_BYTES = 32;
inline constexpr unsigned ENTRIES_PER_SECTOR = 16;

// Attribute bits.
inline constexpr std::uint8_t FA_RDONLY = 0x01;
inline constexpr std::uint8_t FA_HIDDEN = 0x02;
inline constexpr std::uint8_t FA_SYSTEM = 0x04;
inline constexpr std::uint8_t FA_LABEL = 0x08;
inline constexpr std::uint8_t FA_DIREC = 0x10;
inline constexpr std::uint8_t FA_ARCH = 0x20;
// The exact attribute value of a long-name entry.
inline constexpr std::uint8_t FA_LFN = 0x0F;

// First bytes of the name that tell an entry's state.
inline constexpr unsigned char LASTLABEL = 0x00;     // never used; nothing used follows
inline constexpr unsigned char DELETEDLABEL = 0xE5;  // deleted, the slot is free

// Where an entry lies: an absolute sector and the entry's index (0-15) in it.
// Sector 0 with offset 0 means no position.
struct DirectoryPosition {
    SECTOR sector;
    std::int16_t offset;
};

// firstclustHi * 65536 + firstclustLo. Entries read with GetDirectory carry a
// zero firstclustHi on FAT12/16, where those bytes are no part of the cluster.
[[nodiscard]] CLUSTER GetFirstCluster(const DirectoryEntry* entry);
// Stores `cluster` in the two halves of the entry's first-cluster field.
void SetFirstCluster(CLUSTER cluster, DirectoryEntry* entry);

// The entry is never used: the end marker of its directory.
[[nodiscard]] bool IsLastLabel(const DirectoryEntry& entry);
// The entry was deleted.
[[nodiscard]] bool IsDeletedLabel(const DirectoryEntry& entry);
// The entry is a long-name entry (attribute exactly 0x0F).
[[nodiscard]] bool IsLFNEntry(const DirectoryEntry& entry);
// The "." entry of a subdirectory.
[[nodiscard]] bool IsCurrentDir(const DirectoryEntry& entry);
// The ".." entry of a subdirectory.
[[nodiscard]] bool IsPreviousDir(const DirectoryEntry& entry);
// A used entry, not a long-name entry, not deleted, carrying a volume label.
[[nodiscard]] bool IsVolumeLabel(const DirectoryEntry& entry);
// A used subdirectory entry other than "." and "..": one that names a directory
// below; the directory bit decides, whatever other bits (the label bit too) are set.
[[nodiscard]] bool IsSubdirectoryEntry(const DirectoryEntry& entry);

// Entries in the group that starts at `entry`: the long-name entries that lie
// consecutively from it in memory, plus the short entry behind them.
[[nodiscard]] std::uint32_t EntryLength(const DirectoryEntry* entry);
// The long-file-name checksum of the entry's 8 + 3 name bytes.
[[nodiscard]] std::uint8_t CalculateSFNCheckSum(const DirectoryEntry* entry);

}  // namespace tidyfat
