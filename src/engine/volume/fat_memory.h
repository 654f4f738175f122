#pragma once
// The first FAT held in memory for a handle, within the shared memory budget.
//
// The copy is taken whole at first use and filled a block (three sectors) at a
// time, each block read from the volume when it is first needed. Every write
// through WriteSectors passes MirrorFatWrite, which copies what reached the
// volume into the blocks it overlaps (and into the handle's one-block FAT
// cache), or, when the write failed, counts those blocks as unread again: the
// copy never holds bytes the volume does not. A block read through another
// route than the current one counts as unread.

#include <cstdint>

#include "engine/support/types.h"
#include "engine/volume/rdwr_handle.h"

namespace tidyfat {

// Holds the `blocks` FAT blocks from sector `fatstart` on in memory: TRUE when
// they are held, FALSE when the budget has no room or the memory cannot be had
// (the caller works from the volume then). A copy made for another place or
// size is given back first. A few handles at a time may hold a FAT.
[[nodiscard]] int HoldFatInMemory(RDWRHandle handle, SECTOR fatstart, std::uint32_t blocks);
// The bytes of held block `block` (below HeldFatBlocks), read from the volume
// when they are not held yet; null (traced) when that read fails.
[[nodiscard]] char* HeldFatBlock(RDWRHandle handle, std::uint32_t block);
// Reads `nsects` sectors from `lsect` like ReadSectors, taking them from the
// held FAT when it holds all of them; 0 or -1.
[[nodiscard]] int ReadFatSectors(RDWRHandle handle, int nsects, SECTOR lsect, void* buffer);
// Every held block counts as unread: for when the volume changed beneath the
// handle by other means than its writes.
void ForgetHeldFat(RDWRHandle handle);
// The same for every handle that holds a FAT (EmptyReadCache).
void ForgetAllHeldFats();
// Gives the memory and its share of the budget back.
void ReleaseHeldFat(RDWRHandle handle);
// Keeps the held FAT and the one-block FAT cache in step with a write of
// `count` sectors from `lsect`: `written` tells whether it reached the volume.
void MirrorFatWrite(RDWRHandle handle, SECTOR lsect, std::uint32_t count, const void* buffer,
                    bool written);

}  // namespace tidyfat
