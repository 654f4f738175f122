#pragma once
// The volume handle record, opening and closing a volume, and whole-sector
// transfers through the route chosen at open. What a host calls (opening,
// closing, the barriers) is declared in the public header.

#include <cstdint>

#include "engine/support/free_run_summary.h"
#include "engine/support/sector_size.h"
#include "engine/support/types.h"
#include "tidyfat/engine/volume.h"

namespace tidyfat {

// Area words of sector writes (the flags word of the extended disk service).
inline constexpr unsigned WR_UNSPECIFIED = 0x0001;  // boot, backup boot, FSInfo sectors
inline constexpr unsigned WR_FAT = 0x2001;          // FAT sectors
inline constexpr unsigned WR_DIRECTORY = 0x4001;    // directory sectors
inline constexpr unsigned WR_DATA = 0x6001;         // cluster contents

// Open modes kept in ReadWriteMode.
inline constexpr int RW_READONLY = 1;
inline constexpr int RW_READWRITE = 2;

inline constexpr unsigned FAT_CACHE_SECTORS = 3;
inline constexpr unsigned FAT_CACHE_BYTES = FAT_CACHE_SECTORS * BYTES_PER_SECTOR;

// A route's sector read: 0 on success, -1 on failure.
using ReadRoutine = int (*)(std::int16_t handle, std::int16_t nsects, SECTOR lsect, void* buffer);
// A route's sector write; `area` is one of the WR_ words and never 0.
using WriteRoutine = int (*)(std::int16_t handle, std::int16_t nsects, SECTOR lsect, void* buffer,
                             unsigned area);
// A route's barrier: 0 once every write that went through the route has reached
// the medium, -1 on failure. Null for routes whose writes need no waiting for.
using SyncRoutine = int (*)(std::int16_t handle);

struct RDWRHandleStruct {
    std::int16_t handle;         // image: file descriptor; drive: 0 = A:, 1 = B:, ...
    std::int16_t IsImageFile;    // 1 for an image file, 0 for a drive
    std::uint32_t dirbegin;      // first root directory sector (FAT12/16); 0 = not computed
    std::int16_t FATtype;        // 0 = not determined, else FAT12, FAT16 or FAT32
    std::int16_t ReadWriteMode;  // RW_READONLY or RW_READWRITE

    // Boot-sector fields; SectorsPerCluster == 0 means they are not loaded.
    std::uint16_t BytesPerSector;
    std::uint8_t SectorsPerCluster;
    std::uint16_t ReservedSectors;
    std::uint8_t Fats;
    std::uint16_t NumberOfFiles;
    std::uint32_t NumberOfSectors;
    std::uint8_t descriptor;
    std::uint32_t SectorsPerFat;
    std::uint16_t SectorsPerTrack;
    std::uint16_t Heads;
    CLUSTER RootCluster;
    std::uint16_t FSInfo;

    // One block of FAT sectors.
    std::int16_t FatCacheUsed;
    std::uint32_t FatCacheStart;
    char FatCache[FAT_CACHE_BYTES];

    // The first FAT held in memory within the memory budget (volume/fat_memory),
    // or null: HeldFatBlocks blocks of three sectors from sector HeldFatStart on.
    char* HeldFat;
    std::uint8_t* HeldFatRead;  // per block: read from the volume and kept in step since
    SECTOR HeldFatStart;
    std::uint32_t HeldFatBlocks;
    ReadRoutine HeldFatRoute;     // the route the blocks were read through
    std::int16_t HeldFatRefused;  // the memory could not be allocated: not tried again

    // Summaries of the first FAT's blocks for the first-fit search, or null; every
    // label write marks its block unknown again.
    FreeRunSummary* FreeRuns;
    std::uint32_t FreeRunBlocks;    // blocks summarised
    std::uint32_t FreeRunLabels;    // labels in the FAT they were made for
    std::uint32_t FreeRunPerBlock;  // and labels in one of its blocks

    std::int16_t FatLabelsChanged;  // a FAT entry was written since the FATs were synchronised
    char* FatChangeField;           // bit field of written FAT sector groups, or null

    ReadRoutine ReadFunc;
    WriteRoutine WriteFunc;
    SyncRoutine SyncFunc;           // null: writes reach no medium to wait for
    std::int16_t WrittenSinceSync;  // a write went to the route since the last barrier
    std::int16_t BarriersOff;       // SetWriteBarriers(false): SyncSectors waits for nothing

    std::uint16_t UniqueNumber;  // 0 from the open on; nothing reads or changes it

    std::int16_t hasMaxRelocSize;  // MaxRelocSize holds a computed value
    std::uint32_t MaxRelocSize;

    // Set at the open, never given to another handle of the process: state kept
    // for a volume is keyed by it, not by the record's address (volume_release.h).
    std::uint64_t Identity;
};

// Replaces the handle's routes with `read` and `write` (and no barrier: the
// overlay's writes reach no medium) and from now on passes
// writes to them, also on a handle opened for reading only: an overlay that
// keeps every write in memory sits over a file that stays open for reading only,
// so no write can reach it. The routes saved from the handle beforehand serve
// the overlay's reads. Empties the read cache.
void InstallSectorOverlay(RDWRHandle handle, ReadRoutine read, WriteRoutine write);
// RW_READONLY or RW_READWRITE.
[[nodiscard]] int GetReadWriteModus(RDWRHandle handle);
// 1 when the volume is an image file.
[[nodiscard]] int IsWorkingOnImageFile(RDWRHandle handle);

// Reads nsects sectors from lsect through the handle's route: 0 or -1. A single
// sector the sector cache holds is copied from there; nothing is cached.
[[nodiscard]] int ReadSectors(RDWRHandle handle, int nsects, SECTOR lsect, void* buffer);
// Writes nsects sectors at lsect: 0 or -1; FTE_WRITE_ON_READONLY on a read-only
// handle. What reaches the volume is copied into the sector cache and the FAT
// held in memory where they hold those sectors (a failed write empties them there).
[[nodiscard]] int WriteSectors(RDWRHandle handle, int nsects, SECTOR lsect, void* buffer,
                               unsigned area);
// One sector through the process-wide sector cache: the address of the cached
// 512 bytes, valid until the next cached read or any open or close (writes over
// the sector change them in place); null on failure.
[[nodiscard]] char* ReadSectorsAddress(RDWRHandle handle, SECTOR position);
// Empties the read caches (the sector cache and the FATs held in memory), for
// when what a handle reads changes beneath it (its route is replaced).
void EmptyReadCache();

// HasAllFloppyForm and the letter is A or B.
[[nodiscard]] int HasFloppyForm(const char* drive);

}  // namespace tidyfat
