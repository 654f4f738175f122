/*
 * Compares each further FAT with the first, piece by piece, and stops at the first difference. The
 * first FAT is read through ReadFatSectors, so it may come from memory, while the copies are read
 * with ReadSectors.
 */
#include "engine/volume/fat_copies.h"

#include <cstring>
#include <memory>

#include "engine/fat/fat_access.h"
#include "engine/support/engine_alloc.h"
#include "engine/support/error_trace.h"
#include "engine/volume/boot_sector.h"
#include "engine/volume/fat_memory.h"

namespace tidyfat {
namespace {

struct PlainFreeDeleter {
    void operator()(void* p) const { PlainFree(p); }
};
using PlainBuffer = std::unique_ptr<char, PlainFreeDeleter>;

}  // namespace

int FatCopiesAgree(RDWRHandle handle) {
    const std::uint32_t bytes = GetBytesInFat(handle);
    const SECTOR fatstart = GetFatStart(handle);
    const std::uint32_t fats = GetNumberOfFats(handle);
    const std::uint32_t spf = GetSectorsPerFat(handle);
    if (bytes == 0 || fatstart == 0 || fats == 0 || spf == 0) return Traced(FAIL);
    if (fats == 1) return TRUE;

    // Pieces of up to 127 sectors; without the memory for them, one sector at a
    // time from buffers of its own.
    std::uint32_t piece = MAX_SECTORS_PER_TRANSFER;
    // Memory from PlainAlloc goes back through PlainFree, hence the deleter of its own.
    PlainBuffer a{static_cast<char*>(PlainAlloc(piece * BYTES_PER_SECTOR))};
    PlainBuffer b{static_cast<char*>(PlainAlloc(piece * BYTES_PER_SECTOR))};
    char one[2][BYTES_PER_SECTOR];
    char* first = one[0];
    char* copy = one[1];
    // Both buffers must hold a full piece, so if either allocation fails both pointers stay on the
    // stack sectors.
    if (a && b) {
        first = a.get();
        copy = b.get();
    } else {
        piece = 1;
    }

    for (std::uint32_t k = 1; k < fats; k++) {
        // Only the sectors that hold labels.
        for (std::uint32_t done = 0;
             done < spf && std::uint64_t{done} * BYTES_PER_SECTOR < bytes;) {
            const std::uint32_t n = spf - done < piece ? spf - done : piece;
            if (ReadFatSectors(handle, static_cast<int>(n), fatstart + done, first) == -1)
                return Traced(FAIL);
            if (ReadSectors(handle, static_cast<int>(n), fatstart + k * spf + done, copy) == -1)
                return Traced(FAIL);
            // The loop condition keeps this above zero. With 5000 label bytes in 10 sectors, a
            // whole piece spans 5120 bytes but only 5000 are compared; sector by sector, the last
            // comparison covers 5000 - 4608 = 392.
            const std::uint64_t left = bytes - std::uint64_t{done} * BYTES_PER_SECTOR;
            const std::uint64_t span = std::uint64_t{n} * BYTES_PER_SECTOR;
            if (std::memcmp(first, copy, left < span ? left : span) != 0) return FALSE;
            done += n;
        }
    }
    return TRUE;
}

}  // namespace tidyfat
