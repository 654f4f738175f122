#pragma once
// Walking the slots of one directory (the fixed root of FAT12/FAT16, the root
// chain of FAT32 or any subdirectory), handing each slot's position to a
// callback; and reading and writing single entries at a position.

#include "engine/directory/dir_entry.h"
#include "engine/support/types.h"
#include "engine/volume/rdwr_handle.h"

namespace tidyfat {

// Directory-walk callback: `pos` is the current slot (a copy, valid during the
// call), `structure` the caller's context. FALSE stops the walk normally, FAIL
// stops it with an error, anything else goes on. The slot itself is read with
// GetDirectory when needed: every slot is passed, whatever it holds.
using DirectoryWalkCallback = int (*)(RDWRHandle handle, DirectoryPosition* pos, void** structure);

// Walks the root directory. In exact mode (`exact` non-zero) the walk stops at
// the first never-used slot, which is not passed; otherwise every slot is passed.
// TRUE when walked to the end or stopped by the callback; FALSE on error.
[[nodiscard]] int TraverseRootDir(RDWRHandle handle, DirectoryWalkCallback func, void** buffer,
                                  int exact);
// Walks the directory starting at `fatcluster`; 0 is the root on every FAT type.
// A chain that is broken, loops, leads outside the volume or holds more than the
// 65536 entries FAT allows a directory fails the walk (FTE_FILESYSTEM_BAD).
[[nodiscard]] int TraverseSubdir(RDWRHandle handle, CLUSTER fatcluster, DirectoryWalkCallback func,
                                 void** buffer, int exact);

// Reads the entry at `position`; every call reads its sector. On FAT12/16 the
// entry comes with firstclustHi 0: the first cluster is the low word alone.
[[nodiscard]] int GetDirectory(RDWRHandle handle, const DirectoryPosition* position,
                               DirectoryEntry* direct);
// Writes the entry at `pos` to disk at once; the sector's other entries stay as
// read, and on FAT12/16 so do the slot's bytes 20-21.
[[nodiscard]] int WriteDirectory(RDWRHandle handle, const DirectoryPosition* pos,
                                 const DirectoryEntry* direct);
// The 32 bytes of the slot at `position` as they lie, for code that moves whole
// entries from slot to slot.
[[nodiscard]] int ReadDirectorySlot(RDWRHandle handle, const DirectoryPosition* position,
                                    DirectoryEntry* direct);
// Writes all 32 bytes of `direct` into the slot at `pos`, at once.
[[nodiscard]] int WriteDirectorySlot(RDWRHandle handle, const DirectoryPosition* pos,
                                     const DirectoryEntry* direct);
// TRUE when both positions name the same slot.
[[nodiscard]] int DirectoryEquals(const DirectoryPosition* pos1, const DirectoryPosition* pos2);

// Position of the first volume label entry of the root: TRUE and `volumepos`
// set, FALSE when the root holds none, FAIL on error.
[[nodiscard]] int GetRootDirVolumeLabel(RDWRHandle handle, DirectoryPosition* volumepos);

}  // namespace tidyfat
