#include "tidyfat/dry_run.h"

#include <array>
#include <cstring>
#include <new>
#include <unordered_map>

#include "engine/support/error_trace.h"

namespace tidyfat::cli {
namespace {

using SectorBytes = std::array<char, BYTES_PER_SECTOR>;

// The volume's own read routine, the sectors written so far, and the end of
// the volume. One dry run per process.
ReadRoutine baseRead = nullptr;
std::unordered_map<SECTOR, SectorBytes> written;
SECTOR volumeSectors = 0;

int ReadThroughOverlay(std::int16_t handle, std::int16_t nsects, SECTOR lsect, void* buffer) {
    if (baseRead(handle, nsects, lsect, buffer) == -1) return -1;
    if (written.empty()) return 0;
    auto* into = static_cast<char*>(buffer);
    const auto count = static_cast<SECTOR>(static_cast<std::uint16_t>(nsects));
    for (SECTOR i = 0; i < count; i++)
        if (const auto found = written.find(lsect + i); found != written.end())
            std::memcpy(into + std::size_t{i} * BYTES_PER_SECTOR, found->second.data(),
                        BYTES_PER_SECTOR);
    return 0;
}

int WriteToOverlay(std::int16_t /*handle*/, std::int16_t nsects, SECTOR lsect, void* buffer,
                   unsigned /*area*/) {
    const auto count = static_cast<SECTOR>(static_cast<std::uint16_t>(nsects));
    if (lsect >= volumeSectors || count > volumeSectors - lsect)
        return TracedError(FTE_WRITE_ERR, -1);
    const auto* from = static_cast<const char*>(buffer);
    try {
        for (SECTOR i = 0; i < count; i++)
            std::memcpy(written[lsect + i].data(), from + std::size_t{i} * BYTES_PER_SECTOR,
                        BYTES_PER_SECTOR);
    } catch (const std::bad_alloc&) {
        return TracedError(FTE_MEM_INSUFFICIENT, -1);
    }
    return 0;
}

}  // namespace

void StartDryRun(RDWRHandle handle, SECTOR sectors) {
    // The file stays open for reading only: should any write ever bypass the
    // overlay, the system refuses it rather than let it change the volume.
    baseRead = handle->ReadFunc;
    written.clear();
    volumeSectors = sectors;
    InstallSectorOverlay(handle, ReadThroughOverlay, WriteToOverlay);
}

std::uint64_t DryRunChangedSectors(RDWRHandle handle) {
    std::uint64_t changed = 0;
    for (const auto& [sector, bytes] : written) {
        SectorBytes before{};  // a sector past the end of an image reads as zeros here
        if (baseRead(handle->handle, 1, sector, before.data()) == -1 || before != bytes) changed++;
    }
    return changed;
}

}  // namespace tidyfat::cli
