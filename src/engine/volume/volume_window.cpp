#include "engine/volume/volume_window.h"

#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "engine/support/engine_assert.h"
#include "engine/support/error_trace.h"

namespace tidyfat {
namespace {

struct VolumeWindow {
    std::uint64_t offset;  // byte offset of sector 0 in the file
    SECTOR sectors;        // sectors of the volume
};

// One window per possible descriptor value: the handle field that carries the
// descriptor to the routes is 16 bits wide. Only the opens that take an offset
// install the window routes, and they record the window of their descriptor
// first, so an entry left by a closed handle is never read. Pages of the table
// that no descriptor touched cost no memory.
VolumeWindow windows[INT16_MAX + 1];

std::size_t ByteCount(SECTOR nsects) {
    return static_cast<std::size_t>(nsects) * BYTES_PER_SECTOR;
}

off_t FileOffset(const VolumeWindow& window, SECTOR lsect, std::size_t done) {
    return static_cast<off_t>(window.offset + std::uint64_t{lsect} * BYTES_PER_SECTOR + done);
}

// Sectors of a transfer of `nsects` from `lsect` that lie inside the window.
SECTOR SectorsInside(const VolumeWindow& window, std::int16_t nsects, SECTOR lsect) {
    const auto wanted = static_cast<SECTOR>(static_cast<std::uint16_t>(nsects));
    if (lsect >= window.sectors) return 0;
    return wanted < window.sectors - lsect ? wanted : window.sectors - lsect;
}

}  // namespace

void SetVolumeWindow(std::int16_t fd, std::uint64_t offset, SECTOR sectors) {
    FTE_ASSERT(fd >= 0);
    FTE_ASSERT(sectors != 0);
    windows[fd] = VolumeWindow{offset, sectors};
}

int ReadFromVolumeWindow(std::int16_t handle, std::int16_t nsects, SECTOR lsect, void* buffer) {
    FTE_ASSERT(buffer != nullptr && nsects != 0 && handle >= 0);
    const VolumeWindow& window = windows[handle];
    auto* into = static_cast<char*>(buffer);
    const std::size_t wanted = ByteCount(SectorsInside(window, nsects, lsect));
    std::size_t done = 0;
    while (done < wanted) {
        const ssize_t got =
            pread(handle, into + done, wanted - done, FileOffset(window, lsect, done));
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return TracedErrno(FTE_READ_ERR, errno, -1);
        if (got == 0) break;
        done += static_cast<std::size_t>(got);
    }
    // What the window or the file does not hold is no data: zeros, and the
    // read fails as one past the volume.
    const std::size_t all = ByteCount(static_cast<SECTOR>(static_cast<std::uint16_t>(nsects)));
    if (done < all) {
        std::memset(into + done, 0, all - done);
        return TracedError(FTE_READ_ERR, -1);
    }
    return 0;
}

int WriteToVolumeWindow(std::int16_t handle, std::int16_t nsects, SECTOR lsect, void* buffer,
                        unsigned /*area*/) {
    FTE_ASSERT(buffer != nullptr && nsects != 0 && handle >= 0);
    const VolumeWindow& window = windows[handle];
    const SECTOR inside = SectorsInside(window, nsects, lsect);
    if (inside != static_cast<SECTOR>(static_cast<std::uint16_t>(nsects)))
        return TracedError(FTE_WRITE_ERR, -1);
    const auto* from = static_cast<const char*>(buffer);
    const std::size_t wanted = ByteCount(inside);
    std::size_t done = 0;
    while (done < wanted) {
        const ssize_t put =
            pwrite(handle, from + done, wanted - done, FileOffset(window, lsect, done));
        if (put < 0 && errno == EINTR) continue;
        if (put < 0) return TracedErrno(FTE_WRITE_ERR, errno, -1);
        if (put == 0) return TracedError(FTE_WRITE_ERR, -1);
        done += static_cast<std::size_t>(put);
    }
    return 0;
}

}  // namespace tidyfat
