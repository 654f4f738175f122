/*
 * Keeps copies of single sectors in one table that all open volumes share, where a slot counts as
 * filled only while its handle is set. Lookups compare handle, sector and read route. On a miss,
 * CachedSectorAddress fills the slot through ReadSectors, which asks this cache first and then the
 * volume's route. Data that a caller has already transferred enters through KeepSectorsInCache,
 * and WriteSectors reports each attempted write through MirrorSectorWrite.
 */
#include "engine/volume/sector_cache.h"

#include <cstring>

namespace tidyfat {
namespace {

struct CacheSlot {
    RDWRHandle handle;  // null: empty
    ReadRoutine route;
    SECTOR sector;
    char bytes[BYTES_PER_SECTOR];
};

CacheSlot slots[SECTOR_CACHE_SLOTS];

// Sectors 1024 apart compete for one slot: 5 and 1029 both map to slot 5, and the later fill
// evicts the earlier.
CacheSlot& SlotOf(SECTOR sector) {
    return slots[sector % SECTOR_CACHE_SLOTS];
}

bool Holds(const CacheSlot& slot, RDWRHandle handle, SECTOR sector) {
    return slot.handle == handle && slot.sector == sector && slot.route == handle->ReadFunc;
}

// Brings a slot holding `sector` in step with a write of it: the written bytes
// through the same handle, else empty (another handle's view of it may be the
// same file).
void Mirror(CacheSlot& slot, RDWRHandle handle, SECTOR sector, const char* bytes, bool written) {
    if (slot.handle == nullptr || slot.sector != sector) return;
    if (written && slot.handle == handle)
        std::memcpy(slot.bytes, bytes, BYTES_PER_SECTOR);
    else
        slot.handle = nullptr;
}

}  // namespace

char* CachedSectorAddress(RDWRHandle handle, SECTOR sector) {
    CacheSlot& slot = SlotOf(sector);
    if (Holds(slot, handle, sector)) return slot.bytes;
    // Emptied before the read, because a failing read may leave the slot's bytes partly
    // overwritten; the fields that claim them are set only on success.
    slot.handle = nullptr;
    if (ReadSectors(handle, 1, sector, slot.bytes) == -1) return nullptr;
    slot.handle = handle;
    slot.route = handle->ReadFunc;
    slot.sector = sector;
    return slot.bytes;
}

bool ReadSectorFromCache(RDWRHandle handle, SECTOR sector, void* buffer) {
    const CacheSlot& slot = SlotOf(sector);
    if (!Holds(slot, handle, sector)) return false;
    std::memcpy(buffer, slot.bytes, BYTES_PER_SECTOR);
    return true;
}

std::uint32_t CachedSectorCount(RDWRHandle handle, SECTOR lsect, std::uint32_t count) {
    std::uint32_t held = 0;
    for (std::uint32_t i = 0; i < count; i++) held += Holds(SlotOf(lsect + i), handle, lsect + i);
    return held;
}

bool ReadSectorsFromCache(RDWRHandle handle, SECTOR lsect, std::uint32_t count, void* buffer) {
    // All sectors are counted before the first is copied, so a miss leaves the buffer untouched.
    if (CachedSectorCount(handle, lsect, count) != count) return false;
    auto* into = static_cast<char*>(buffer);
    for (std::uint32_t i = 0; i < count; i++)
        std::memcpy(into + std::size_t{i} * BYTES_PER_SECTOR, SlotOf(lsect + i).bytes,
                    BYTES_PER_SECTOR);
    return true;
}

void KeepSectorsInCache(RDWRHandle handle, SECTOR lsect, std::uint32_t count, const void* buffer) {
    const auto* from = static_cast<const char*>(buffer);
    // Of more sectors than slots only the last ones would stay.
    const std::uint32_t skip = count > SECTOR_CACHE_SLOTS ? count - SECTOR_CACHE_SLOTS : 0;
    // With 1030 sectors the first 6 are skipped, and the remaining 1024 land in distinct slots.
    for (std::uint32_t i = skip; i < count; i++) {
        CacheSlot& slot = SlotOf(lsect + i);
        std::memcpy(slot.bytes, from + std::size_t{i} * BYTES_PER_SECTOR, BYTES_PER_SECTOR);
        slot.handle = handle;
        slot.route = handle->ReadFunc;
        slot.sector = lsect + i;
    }
}

void MirrorSectorWrite(RDWRHandle handle, SECTOR lsect, std::uint32_t count, const void* buffer,
                       bool written) {
    const auto* from = static_cast<const char*>(buffer);
    if (count >= SECTOR_CACHE_SLOTS) {
        // Every slot may hold one of the sectors: look at each slot once.
        for (CacheSlot& slot : slots) {
            // The unsigned difference wraps for a sector below lsect, so one comparison checks
            // both ends: with lsect 100 and count 2000, sector 99 gives a huge value, while 2099
            // gives 1999 and matches.
            if (slot.handle != nullptr && slot.sector - lsect < count)
                Mirror(slot, handle, slot.sector,
                       from + std::size_t{slot.sector - lsect} * BYTES_PER_SECTOR, written);
        }
        return;
    }
    for (std::uint32_t i = 0; i < count; i++)
        Mirror(SlotOf(lsect + i), handle, lsect + i, from + std::size_t{i} * BYTES_PER_SECTOR,
               written);
}

void EmptySectorCache() {
    for (CacheSlot& slot : slots) slot.handle = nullptr;
}

}  // namespace tidyfat
