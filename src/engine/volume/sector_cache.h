#pragma once
// The process-wide write-through cache of single sectors: directory sectors
// read slot by slot, the FSInfo sector, and the copies of cached sectors that
// moves make (a moved directory is read again at its new place). A fixed number of slots, each
// sector in the slot its number picks; a slot remembers the handle and the route it was read
// through, and serves nothing to another handle or after the route changed. Every write through
// WriteSectors passes MirrorSectorWrite, which copies what reached the volume into the slots it
// overlaps, or empties them when the write failed: the cache never holds bytes the volume does not.

#include <cstdint>

#include "engine/support/types.h"
#include "engine/volume/rdwr_handle.h"

namespace tidyfat {

inline constexpr unsigned SECTOR_CACHE_SLOTS = 1024;

// The cached bytes of `sector`, read into the cache when not there; null when
// that read fails. Valid until the next read that fills the cache, or the
// cache is emptied.
[[nodiscard]] char* CachedSectorAddress(RDWRHandle handle, SECTOR sector);
// Copies `sector` into `buffer` when the cache holds it: true on a hit.
[[nodiscard]] bool ReadSectorFromCache(RDWRHandle handle, SECTOR sector, void* buffer);
// How many of the `count` sectors from `lsect` the cache holds.
[[nodiscard]] std::uint32_t CachedSectorCount(RDWRHandle handle, SECTOR lsect, std::uint32_t count);
// Copies the `count` sectors from `lsect` into `buffer` when the cache holds
// every one: true on a hit.
[[nodiscard]] bool ReadSectorsFromCache(RDWRHandle handle, SECTOR lsect, std::uint32_t count,
                                        void* buffer);
// Takes the `count` sectors from `lsect`, which the volume holds as `buffer`
// does (just written or read through `handle`), into their slots.
void KeepSectorsInCache(RDWRHandle handle, SECTOR lsect, std::uint32_t count, const void* buffer);
// Keeps the cache in step with a write of `count` sectors from `lsect`;
// `written` tells whether it reached the volume.
void MirrorSectorWrite(RDWRHandle handle, SECTOR lsect, std::uint32_t count, const void* buffer,
                       bool written);
// Empties every slot.
void EmptySectorCache();

}  // namespace tidyfat
