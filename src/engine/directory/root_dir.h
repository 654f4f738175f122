#pragma once
// The fixed root directory of FAT12 and FAT16 volumes: where it lies, its
// entries by index, and whether a position lies inside it; and the parent of a
// subdirectory through its ".." entry.

#include <cstdint>

#include "engine/directory/dir_entry.h"
#include "engine/support/types.h"
#include "engine/volume/rdwr_handle.h"

namespace tidyfat {

// Reserved sectors + FATs x sectors per FAT, cached in the handle: the first root
// sector on FAT12/FAT16 (the data area start on FAT32). 0 on failure.
[[nodiscard]] SECTOR GetDirectoryStart(RDWRHandle handle);
// Number of entries of the fixed root when the boot sector places it wholly
// inside the volume; 0 on FAT32 and on failure (traced).
[[nodiscard]] std::uint16_t GetRootDirEntryCount(RDWRHandle handle);

// Position of root entry `index`: sector root start + index / 16, offset index
// mod 16. The index is not checked against the number of root entries.
[[nodiscard]] int GetRootDirPosition(RDWRHandle handle, std::uint16_t index,
                                     DirectoryPosition* pos);
// Reads root entry `index`; FALSE also for an index beyond the fixed root.
[[nodiscard]] int ReadDirEntry(RDWRHandle handle, std::uint16_t index, DirectoryEntry* entry);
// Writes root entry `index` to disk at once; FALSE also for an index beyond the fixed root.
[[nodiscard]] int WriteDirEntry(RDWRHandle handle, std::uint16_t index,
                                const DirectoryEntry* entry);
// TRUE when `pos` lies in the fixed root directory; always FALSE on FAT32; FAIL on failure.
[[nodiscard]] int IsRootDirPosition(RDWRHandle handle, const DirectoryPosition* pos);

// First cluster of the parent of the directory starting at `firstdircluster`
// (not 0), from its ".." entry: 0 for the root. 0xFFFFFFFF on failure, with
// FTE_FILESYSTEM_BAD when the directory has no ".." entry in its second slot or
// the cluster lies outside the volume.
[[nodiscard]] CLUSTER LocatePreviousDir(RDWRHandle handle, CLUSTER firstdircluster);

}  // namespace tidyfat
