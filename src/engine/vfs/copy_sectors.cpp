#include "engine/vfs/copy_sectors.h"

#include "engine/support/engine_alloc.h"
#include "engine/support/error_trace.h"
#include "engine/volume/sector_cache.h"

namespace tidyfat {
namespace {

// Copies `length` sectors in pieces of `piece` sectors (the last one may be
// shorter) through `buffer`, which holds one piece. Each piece is read whole
// before it is written, so only the order of the pieces matters for
// overlapping ranges: upwards, unless the destination overlaps the source from
// above, where a piece would overwrite sectors not yet read; then downwards.
// A piece of which the sector cache holds a sector is a directory's (file
// data is never read into it): the copy goes into the cache too, so the moved
// directory is read from there at its new place, and is read from there
// itself when the cache holds all of it.
int CopyInPieces(RDWRHandle handle, char* buffer, SECTOR source, SECTOR dest, std::uint32_t length,
                 std::uint32_t piece) {
    const bool downwards = dest > source && dest - source < length;
    const std::uint32_t pieces = (length + piece - 1) / piece;
    for (std::uint32_t k = 0; k < pieces; k++) {
        const std::uint32_t at = (downwards ? pieces - 1 - k : k) * piece;
        const std::uint32_t count = length - at < piece ? length - at : piece;
        const std::uint32_t cached = CachedSectorCount(handle, source + at, count);
        if (cached < count &&
            ReadSectors(handle, static_cast<int>(count), source + at, buffer) == -1)
            return FALSE;
        if (cached == count && !ReadSectorsFromCache(handle, source + at, count, buffer))
            return FALSE;
        if (WriteSectors(handle, static_cast<int>(count), dest + at, buffer, WR_DATA) == -1)
            return FALSE;
        if (cached > 0) KeepSectorsInCache(handle, dest + at, count, buffer);
    }
    return TRUE;
}

}  // namespace

int CopySectors(RDWRHandle handle, SECTOR source, SECTOR dest, std::uint16_t length) {
    if (length == 0) return TRUE;
    // As few transfers as the limit allows, of equal size: a cluster of 128
    // sectors goes in two halves.
    constexpr auto kMost = static_cast<std::uint32_t>(MAX_SECTORS_PER_TRANSFER);
    const std::uint32_t pieces = (length + kMost - 1) / kMost;
    const std::uint32_t piece = (length + pieces - 1) / pieces;
    {
        // A failed allocation leaves its error code and trace entry and falls
        // back to the sector-by-sector copy.
        std::unique_ptr<char[], FTEFreeDeleter> buffer{
            static_cast<char*>(FTEAlloc(piece * BYTES_PER_SECTOR))};
        if (buffer) {
            if (!CopyInPieces(handle, buffer.get(), source, dest, length, piece))
                return Traced(FALSE);
            return TRUE;
        }
    }
    SectorBuffer buffer{AllocateSector(handle)};
    if (!buffer) return FALSE;
    if (!CopyInPieces(handle, buffer.get(), source, dest, length, 1)) return Traced(FALSE);
    return TRUE;
}

}  // namespace tidyfat
