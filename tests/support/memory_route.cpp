/*
 * Swaps an open handle's read, write and sync routines for ones that serve sectors from memory,
 * and puts them back on destruction. The replacements are static and receive no object, so they
 * find their route through the file-wide `active` pointer, which is why only one route may exist
 * at a time. A transfer is counted, checked against the volume end if one is set, then copied
 * sector by sector: image_ serves what lies inside the image and beyond_ the rest. The handle must
 * outlive the route.
 */
#include "tests/support/memory_route.h"

#include <cstring>

#include "engine/support/engine_assert.h"
#include "engine/support/error_trace.h"

namespace tidyfat::testing {
namespace {

MemoryRoute* active = nullptr;

// The image route counts sectors as an unsigned 16-bit number; so does this one.
std::uint32_t SectorCount(std::int16_t nsects) {
    // A negative count is a large one: -1 stands for 65535 sectors.
    return static_cast<std::uint16_t>(nsects);
}

}  // namespace

MemoryRoute::MemoryRoute(RDWRHandle handle, std::vector<std::uint8_t> image)
    : handle_(handle),
      ownRead_(handle->ReadFunc),
      ownWrite_(handle->WriteFunc),
      ownSync_(handle->SyncFunc),
      image_(std::move(image)) {
    FTE_ASSERT(active == nullptr);
    // Whole sectors only: a last partial sector reads as if padded with zeros.
    image_.resize((image_.size() + BYTES_PER_SECTOR - 1) / BYTES_PER_SECTOR * BYTES_PER_SECTOR);
    active = this;
    handle_->ReadFunc = Read;
    handle_->WriteFunc = Write;
    // The bytes in memory are the medium: there is nothing to wait for.
    handle_->SyncFunc = nullptr;
    EmptyReadCache();  // what was cached came from the file, not from this image
}

MemoryRoute::~MemoryRoute() {
    handle_->ReadFunc = ownRead_;
    handle_->WriteFunc = ownWrite_;
    handle_->SyncFunc = ownSync_;
    active = nullptr;
    // Sectors cached by now came from memory and must not be served as the file's.
    EmptyReadCache();
}

void MemoryRoute::SetVolumeEnd(SECTOR limit, OutsideHandler handler) {
    limited_ = true;
    limit_ = limit;
    onOutside_ = std::move(handler);
}

std::array<std::uint8_t, BYTES_PER_SECTOR> MemoryRoute::Sector(SECTOR sector) const {
    // Starts as zeros, which is what a sector past the image gives until it is written.
    std::array<std::uint8_t, BYTES_PER_SECTOR> bytes{};
    const std::uint64_t offset = std::uint64_t{sector} * BYTES_PER_SECTOR;
    // image_ holds whole sectors only, so an offset inside it has a full sector to copy.
    if (offset < image_.size()) {
        std::memcpy(bytes.data(), image_.data() + offset, BYTES_PER_SECTOR);
    } else if (const auto found = beyond_.find(sector); found != beyond_.end()) {
        bytes = found->second;
    }
    return bytes;
}

bool MemoryRoute::Outside(bool write, std::int16_t nsects, SECTOR lsect) {
    if (!limited_) return false;
    // Added in 64 bits so that a start near the top of the sector range cannot wrap below the
    // limit. With limit 2880, one sector at 2879 ends at 2880 and passes; two end at 2881 and are
    // outside.
    const std::uint64_t end = std::uint64_t{lsect} + SectorCount(nsects);
    if (end <= limit_) return false;
    outside_++;
    if (onOutside_) onOutside_(write, nsects, lsect, limit_);
    return true;
}

int MemoryRoute::Read(std::int16_t /*handle*/, std::int16_t nsects, SECTOR lsect, void* buffer) {
    FTE_ASSERT(active != nullptr && buffer != nullptr && nsects != 0);
    MemoryRoute& route = *active;
    // Counted before the check, so refused transfers show in reads_ but not in sectorsRead_.
    route.reads_++;
    if (route.Outside(false, nsects, lsect)) return TracedError(FTE_READ_ERR, -1);
    auto* into = static_cast<std::uint8_t*>(buffer);
    const std::uint32_t count = SectorCount(nsects);
    for (std::uint32_t i = 0; i < count; i++) {
        const auto bytes = route.Sector(lsect + i);
        std::memcpy(into + std::size_t{i} * BYTES_PER_SECTOR, bytes.data(), BYTES_PER_SECTOR);
    }
    route.sectorsRead_ += count;
    return 0;
}

int MemoryRoute::Write(std::int16_t /*handle*/, std::int16_t nsects, SECTOR lsect, void* buffer,
                       unsigned area) {
    FTE_ASSERT(active != nullptr && buffer != nullptr && nsects != 0 && area != 0);
    MemoryRoute& route = *active;
    route.writes_++;
    // Refused as a whole: a write that crosses the end stores none of its sectors, not even those
    // before the limit.
    if (route.Outside(true, nsects, lsect)) return TracedError(FTE_WRITE_ERR, -1);
    const auto* from = static_cast<const std::uint8_t*>(buffer);
    const std::uint32_t count = SectorCount(nsects);
    for (std::uint32_t i = 0; i < count; i++) {
        const SECTOR sector = lsect + i;
        const std::uint8_t* bytes = from + std::size_t{i} * BYTES_PER_SECTOR;
        const std::uint64_t offset = std::uint64_t{sector} * BYTES_PER_SECTOR;
        if (offset < route.image_.size())
            std::memcpy(route.image_.data() + offset, bytes, BYTES_PER_SECTOR);
        else
            std::memcpy(route.beyond_[sector].data(), bytes, BYTES_PER_SECTOR);
    }
    route.sectorsWritten_ += count;
    return 0;
}

}  // namespace tidyfat::testing
