#include "engine/volume/dry_run_route.h"

#include <array>
#include <cstring>
#include <map>
#include <new>
#include <unordered_map>

#include "engine/support/error_trace.h"
#include "engine/volume/volume_release.h"

namespace tidyfat {
namespace {

using SectorBytes = std::array<char, BYTES_PER_SECTOR>;

// The volume's own read routine, the sectors written so far, and the end of
// the volume.
struct Overlay {
    ReadRoutine baseRead = nullptr;
    std::unordered_map<SECTOR, SectorBytes> written;
    SECTOR sectors = 0;
};

// The overlays by the value the routes are called with (the descriptor of the
// file, or the drive number): what two open handles never share.
std::map<std::int16_t, Overlay>& Overlays() {
    static std::map<std::int16_t, Overlay> overlays;
    return overlays;
}

Overlay* OverlayOf(std::int16_t route) {
    const auto found = Overlays().find(route);
    return found == Overlays().end() ? nullptr : &found->second;
}

int ReadThroughOverlay(std::int16_t handle, std::int16_t nsects, SECTOR lsect, void* buffer) {
    const Overlay* overlay = OverlayOf(handle);
    if (!overlay) return TracedError(FTE_READ_ERR, -1);
    if (overlay->baseRead(handle, nsects, lsect, buffer) == -1) return -1;
    if (overlay->written.empty()) return 0;
    auto* into = static_cast<char*>(buffer);
    const auto count = static_cast<SECTOR>(static_cast<std::uint16_t>(nsects));
    for (SECTOR i = 0; i < count; i++)
        if (const auto found = overlay->written.find(lsect + i); found != overlay->written.end())
            std::memcpy(into + std::size_t{i} * BYTES_PER_SECTOR, found->second.data(),
                        BYTES_PER_SECTOR);
    return 0;
}

int WriteToOverlay(std::int16_t handle, std::int16_t nsects, SECTOR lsect, void* buffer,
                   unsigned /*area*/) {
    Overlay* overlay = OverlayOf(handle);
    if (!overlay) return TracedError(FTE_WRITE_ERR, -1);
    const auto count = static_cast<SECTOR>(static_cast<std::uint16_t>(nsects));
    if (lsect >= overlay->sectors || count > overlay->sectors - lsect)
        return TracedError(FTE_WRITE_ERR, -1);
    const auto* from = static_cast<const char*>(buffer);
    try {
        for (SECTOR i = 0; i < count; i++)
            std::memcpy(overlay->written[lsect + i].data(),
                        from + std::size_t{i} * BYTES_PER_SECTOR, BYTES_PER_SECTOR);
    } catch (const std::bad_alloc&) {
        return TracedError(FTE_MEM_INSUFFICIENT, -1);
    }
    return 0;
}

void ReleaseOverlay(RDWRHandle handle) {
    Overlays().erase(handle->handle);
}

[[maybe_unused]] const bool kOverlayReleased =
    RegisterVolumeRelease(ReleaseStage::kFiles, ReleaseOverlay);

}  // namespace

int InstallDryRunRoute(RDWRHandle handle, SECTOR sectors) {
    // The file stays open for reading only: should any write ever bypass the
    // overlay, the system refuses it rather than let it change the volume.
    // Laid a second time, the overlay starts empty over the same routes.
    const Overlay* before = OverlayOf(handle->handle);
    const ReadRoutine base =
        before && handle->ReadFunc == ReadThroughOverlay ? before->baseRead : handle->ReadFunc;
    try {
        Overlay& overlay = Overlays()[handle->handle];
        overlay = Overlay{};
        overlay.baseRead = base;
        overlay.sectors = sectors;
    } catch (const std::bad_alloc&) {
        return TracedError(FTE_MEM_INSUFFICIENT, FALSE);
    }
    InstallSectorOverlay(handle, ReadThroughOverlay, WriteToOverlay);
    return TRUE;
}

std::uint64_t DryRunChangedSectors(RDWRHandle handle) {
    const Overlay* found = OverlayOf(handle->handle);
    if (!found) return 0;
    const Overlay& overlay = *found;
    std::uint64_t changed = 0;
    for (const auto& [sector, bytes] : overlay.written) {
        SectorBytes before{};  // a sector past the end of an image reads as zeros here
        if (overlay.baseRead(handle->handle, 1, sector, before.data()) == -1 || before != bytes)
            changed++;
    }
    return changed;
}

}  // namespace tidyfat
