#pragma once
// A fuzz input opened as a volume: the bytes go into a memory file that the
// engine opens through its own open, and from then on every transfer is served
// from memory by a MemoryRoute that stops the process at the first transfer
// reaching past the end of the volume the boot sector declares. The object
// brings the process-wide engine state back to its start when it goes.

#include <cstddef>
#include <cstdint>
#include <memory>

#include "engine/volume/rdwr_handle.h"
#include "tests/support/memory_route.h"

namespace tidyfat::fuzzing {

// Sectors the boot-sector bytes declare: the 16-bit total at offset 19, else the
// 32-bit one at offset 32 (bytes past a short input count as zeros).
[[nodiscard]] std::uint32_t DeclaredSectors(const std::uint8_t* data, std::size_t size);

// Fuzz targets that walk the whole FAT or move clusters skip volumes that
// declare more sectors than this (128 MiB), to keep every input quick; the
// boot-sector and single-entry questions take any size.
inline constexpr std::uint32_t kMaxWalkedSectors = 262144;

class FuzzVolume {
  public:
    FuzzVolume(const std::uint8_t* data, std::size_t size);
    ~FuzzVolume();
    FuzzVolume(const FuzzVolume&) = delete;
    FuzzVolume& operator=(const FuzzVolume&) = delete;

    // False when the engine refused to open the bytes.
    [[nodiscard]] bool Opened() const { return handle_ != nullptr; }
    [[nodiscard]] RDWRHandle Handle() const { return handle_; }
    [[nodiscard]] testing::MemoryRoute& Route() { return *route_; }

  private:
    RDWRHandle handle_ = nullptr;
    std::unique_ptr<testing::MemoryRoute> route_;
};

// Stops the process with `what` on standard error when `holds` is false: a
// property of the engine that the fuzz input broke.
void Require(bool holds, const char* what);

}  // namespace tidyfat::fuzzing
