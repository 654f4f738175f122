#include "engine/volume/dirty_mark.h"

#include <bitset>
#include <cstddef>

#include "engine/fat/fat_access.h"
#include "engine/fat/fat_layout.h"
#include "engine/support/engine_alloc.h"
#include "engine/support/error_trace.h"
#include "engine/volume/boot_sector.h"

namespace tidyfat {
namespace {

enum class MarkState {
    kIdle,      // no run armed
    kArmed,     // set before the next write
    kSetting,   // the mark's own writes
    kSet,       // the run writes under the mark
    kClearing,  // the mark's own writes
};

// Place 0 is the boot sector's state byte; place k + 1 the byte of FAT entry 1
// that holds the clean bit, in FAT copy k.
constexpr unsigned kMaxPlaces = 1 + 255;

struct Place {
    SECTOR sector;
    std::size_t offset;  // of the byte in the sector
    std::uint8_t bit;
    bool dirtyWhenSet;  // the boot flag marks by being set, the clean bit by being clear
    unsigned area;
};

RDWRHandle markHandle = nullptr;
MarkState state = MarkState::kIdle;
Place places[kMaxPlaces];
unsigned placeCount = 0;         // 0: not worked out yet
std::bitset<kMaxPlaces> marked;  // the places this run marked

// Works out where the mark lies on the volume of `handle`. FALSE (traced)
// when the geometry cannot be read.
int FindPlaces(RDWRHandle handle) {
    if (placeCount != 0) return TRUE;
    const int labelsize = GetFatLabelSize(handle);
    if (labelsize == 0) return Traced(FALSE);
    const bool fat32 = labelsize == FAT32;
    places[0] = {0, fat32 ? std::size_t{65} : std::size_t{37}, BOOT_DIRTY_FLAG, true,
                 WR_UNSPECIFIED};
    unsigned count = 1;
    if (labelsize != FAT12) {  // FAT12 has no clean bit
        const SECTOR fatstart = GetFatStart(handle);
        const std::uint32_t spf = GetSectorsPerFat(handle);
        const unsigned fats = GetNumberOfFats(handle);
        if (fatstart == 0 || spf == 0 || fats == 0) return Traced(FALSE);
        // FAT16: bit 15 of entry 1 (bytes 2-3); FAT32: bit 27 of entry 1 (bytes 4-7).
        for (unsigned k = 0; k < fats; k++)
            places[count++] = {fatstart + k * spf, fat32 ? std::size_t{7} : std::size_t{3},
                               static_cast<std::uint8_t>(fat32 ? 0x08 : 0x80), false, WR_FAT};
    }
    placeCount = count;
    return TRUE;
}

bool IsMarked(const char* sector, const Place& place) {
    const bool set = (static_cast<std::uint8_t>(sector[place.offset]) & place.bit) != 0;
    return set == place.dirtyWhenSet;
}

void Apply(char* sector, const Place& place, bool dirty) {
    auto byte = static_cast<std::uint8_t>(sector[place.offset]);
    byte = static_cast<std::uint8_t>(dirty == place.dirtyWhenSet ? byte | place.bit
                                                                 : byte & ~place.bit);
    sector[place.offset] = static_cast<char>(byte);
}

// Marks or unmarks `place` on the volume: read, change the one bit, write.
// `*changed` tells whether it was written (a place already in the state asked
// for is left alone).
int WritePlace(RDWRHandle handle, const Place& place, bool dirty, bool* changed) {
    *changed = false;
    SectorBuffer sector{AllocateSector(handle)};
    if (!sector) return Traced(FALSE);
    if (ReadSectors(handle, 1, place.sector, sector.get()) == -1) return Traced(FALSE);
    if (IsMarked(sector.get(), place) == dirty) return TRUE;
    Apply(sector.get(), place, dirty);
    if (WriteSectors(handle, 1, place.sector, sector.get(), place.area) == -1) return Traced(FALSE);
    *changed = true;
    return TRUE;
}

// Marks every place that is clean, the boot sector first. A place that was
// already marked before the run is not recorded, so it is not cleared either.
int SetDirtyMark(RDWRHandle handle) {
    if (!FindPlaces(handle)) return Traced(FALSE);
    state = MarkState::kSetting;
    for (unsigned p = 0; p < placeCount; p++) {
        if (marked.test(p)) continue;
        bool changed = false;
        if (!WritePlace(handle, places[p], true, &changed)) {
            state = MarkState::kArmed;  // what was marked stays recorded; the next write goes on
            return Traced(FALSE);
        }
        if (changed) marked.set(p);
    }
    // The mark is on the medium before any write it announces.
    if (marked.any() && SyncSectors(handle) == -1) {
        state = MarkState::kArmed;
        return Traced(FALSE);
    }
    state = MarkState::kSet;
    return TRUE;
}

}  // namespace

void ArmDirtyMark(RDWRHandle handle) {
    markHandle = handle;
    state = MarkState::kArmed;
    placeCount = 0;
    marked.reset();
}

int MarkBeforeWrite(RDWRHandle handle, SECTOR lsect, std::uint32_t count, void* buffer) {
    if (handle != markHandle) return TRUE;
    if (state == MarkState::kArmed && !SetDirtyMark(handle)) return Traced(FALSE);
    if (state != MarkState::kSet) return TRUE;
    for (unsigned p = 0; p < placeCount; p++) {
        const Place& place = places[p];
        if (!marked.test(p) || place.sector < lsect || place.sector - lsect >= count) continue;
        Apply(static_cast<char*>(buffer) + std::size_t{place.sector - lsect} * BYTES_PER_SECTOR,
              place, true);
    }
    return TRUE;
}

bool DirtyMarkSet(RDWRHandle handle) {
    return handle == markHandle && state == MarkState::kSet;
}

int ClearDirtyMark(RDWRHandle handle) {
    if (handle != markHandle) return TRUE;
    int result = TRUE;
    if (marked.any()) {
        // Every write of the run is on the medium before the mark comes off.
        if (SyncSectors(handle) == -1) {
            ForgetDirtyMark(handle);
            return Traced(FALSE);
        }
        state = MarkState::kClearing;
        // The boot sector last: until it is clear the volume reads as marked.
        for (unsigned p = placeCount; p-- > 0;) {
            if (!marked.test(p)) continue;
            bool changed = false;
            if (!WritePlace(handle, places[p], false, &changed)) {
                result = Traced(FALSE);
                break;
            }
        }
    }
    ForgetDirtyMark(handle);
    return result;
}

void ForgetDirtyMark(RDWRHandle handle) {
    if (handle != markHandle) return;
    markHandle = nullptr;
    state = MarkState::kIdle;
    placeCount = 0;
    marked.reset();
}

}  // namespace tidyfat
