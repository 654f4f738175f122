#include "engine/vfs/copy_sectors.h"

#include "engine/support/engine_alloc.h"
#include "engine/support/error_trace.h"

namespace tidyfat {
namespace {

// One transfer of all sectors through a buffer of their size. TRUE, FALSE when a
// transfer failed, FAIL when no buffer could be had.
int CopyAtOnce(RDWRHandle handle, SECTOR source, SECTOR dest, std::uint16_t length) {
    std::unique_ptr<char[], FTEFreeDeleter> buffer{
        static_cast<char*>(FTEAlloc(std::uint32_t{length} * BYTES_PER_SECTOR))};
    if (!buffer) return FAIL;
    if (ReadSectors(handle, length, source, buffer.get()) == -1) return FALSE;
    if (WriteSectors(handle, length, dest, buffer.get(), WR_DATA) == -1) return FALSE;
    return TRUE;
}

int CopyOneByOne(RDWRHandle handle, char* buffer, SECTOR source, SECTOR dest,
                 std::uint16_t length) {
    // Upwards, unless the destination overlaps the source from above: then a
    // sector would be overwritten before it is read, so copy downwards.
    const bool downwards = dest > source && dest - source < length;
    for (std::uint32_t k = 0; k < length; k++) {
        const std::uint32_t i = downwards ? length - 1 - k : k;
        if (ReadSectors(handle, 1, source + i, buffer) == -1) return FALSE;
        if (WriteSectors(handle, 1, dest + i, buffer, WR_DATA) == -1) return FALSE;
    }
    return TRUE;
}

}  // namespace

int CopySectors(RDWRHandle handle, SECTOR source, SECTOR dest, std::uint16_t length) {
    if (length == 0) return TRUE;
    if (length <= MAX_SECTORS_PER_TRANSFER) {
        // A failed allocation leaves its error code and trace entry and falls
        // back to the sector-by-sector copy.
        const int copied = CopyAtOnce(handle, source, dest, length);
        if (copied == TRUE) return TRUE;
        if (copied == FALSE) return Traced(FALSE);
    }
    SectorBuffer buffer{AllocateSector(handle)};
    if (!buffer) return FALSE;
    if (!CopyOneByOne(handle, buffer.get(), source, dest, length)) return Traced(FALSE);
    return TRUE;
}

}  // namespace tidyfat
