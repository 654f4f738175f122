#pragma once
// The mark a run leaves on the volume while it writes, so that a run cut short
// is seen by fsck.fat and by the systems that mount the volume: the dirty flag
// of the boot sector (what Linux sets while a volume is mounted) and, on FAT16
// and FAT32, the clean bit of FAT entry 1 cleared in every FAT copy (what other
// systems look at).
//
// The mark is set lazily, just before the first write of a run, so that a run
// that writes nothing writes no mark either; it is cleared after the last
// write. Only the places that were clean before are marked, and only those are
// cleared again: a volume marked by someone else keeps its mark. Setting goes
// boot sector first, clearing boot sector last, so that any part of a mark
// left by a cut includes the boot sector's flag.
//
// Barriers that make the mark land before the writes it guards belong at the
// end of SetDirtyMark (after the mark is written) and at the start of
// ClearDirtyMark (before it is cleared).

#include <cstdint>

#include "engine/support/types.h"
#include "engine/volume/rdwr_handle.h"

namespace tidyfat {

// Arms the mark for a run on `handle`: the next write through the handle sets
// it first. One handle at a time; arming another forgets the first.
void ArmDirtyMark(RDWRHandle handle);

// Called by WriteSectors before every write of `count` sectors from `lsect`.
// An armed mark is set first (SetDirtyMark); while the mark is set, a write
// over a marked sector gets the mark in `buffer` too, so that no write of the
// run takes it off again. TRUE, or FALSE (traced) when the mark could not be
// set: the write must not go out then; the next write tries again.
[[nodiscard]] int MarkBeforeWrite(RDWRHandle handle, SECTOR lsect, std::uint32_t count,
                                  void* buffer);

// True when the mark is set on `handle`: the run has written to the volume.
[[nodiscard]] bool DirtyMarkSet(RDWRHandle handle);

// Clears the mark where this run set it and disarms. TRUE when nothing was
// marked or every mark was cleared; FALSE (traced) when a read or write
// failed, leaving the rest of the mark on the volume.
[[nodiscard]] int ClearDirtyMark(RDWRHandle handle);

// Forgets the mark of `handle` without writing, for a handle about to close.
void ForgetDirtyMark(RDWRHandle handle);

}  // namespace tidyfat
