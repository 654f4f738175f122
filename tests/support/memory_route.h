#pragma once
// A sector route over a volume image held in memory, installed over an open
// handle's own route for the life of the object: every read and write goes to
// the bytes in memory, none to the file the handle was opened on.
//
// Sectors past the end of the bytes read as zeros and keep what is written to
// them (a sparse file would do the same), so a truncated image or one whose
// boot sector claims a large volume costs only the sectors actually written.
// A limit, once set, marks the end of the volume: a transfer that reaches past
// it is reported to a handler, which fuzz targets use to stop at the very
// transfer that left the volume.

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <vector>

#include "engine/volume/rdwr_handle.h"

namespace tidyfat::testing {

class MemoryRoute {
  public:
    // Called with the transfer that reached past the limit, before it is carried out.
    using OutsideHandler =
        std::function<void(bool write, std::int16_t nsects, SECTOR lsect, SECTOR limit)>;

    // Takes over `handle`'s routines with `image` as the volume's bytes; only one
    // route may be active at a time.
    MemoryRoute(RDWRHandle handle, std::vector<std::uint8_t> image);
    // Gives the handle its own routines back.
    ~MemoryRoute();
    MemoryRoute(const MemoryRoute&) = delete;
    MemoryRoute& operator=(const MemoryRoute&) = delete;

    // Transfers reaching sector `limit` or beyond go to `handler` first; when the
    // handler returns, they fail as a disk would fail them (FTE_READ_ERR or
    // FTE_WRITE_ERR, -1). No handler: they only fail.
    void SetVolumeEnd(SECTOR limit, OutsideHandler handler = {});

    // Reads and writes that reached the route, and the sectors they moved.
    unsigned long Reads() const { return reads_; }
    unsigned long Writes() const { return writes_; }
    unsigned long SectorsRead() const { return sectorsRead_; }
    unsigned long SectorsWritten() const { return sectorsWritten_; }
    // Transfers that reached past the limit.
    unsigned long OutsideTransfers() const { return outside_; }

    // The volume as it is now: the image bytes, padded to whole sectors, with
    // every write applied, as far as the image went (sectors written beyond it
    // are not included).
    const std::vector<std::uint8_t>& Bytes() const { return image_; }
    // One sector as it is now, also beyond the image bytes.
    [[nodiscard]] std::array<std::uint8_t, BYTES_PER_SECTOR> Sector(SECTOR sector) const;

  private:
    static int Read(std::int16_t handle, std::int16_t nsects, SECTOR lsect, void* buffer);
    static int Write(std::int16_t handle, std::int16_t nsects, SECTOR lsect, void* buffer,
                     unsigned area);
    bool Outside(bool write, std::int16_t nsects, SECTOR lsect);

    RDWRHandle handle_;
    ReadRoutine ownRead_;
    WriteRoutine ownWrite_;
    SyncRoutine ownSync_;
    std::vector<std::uint8_t> image_;
    std::map<SECTOR, std::array<std::uint8_t, BYTES_PER_SECTOR>> beyond_;
    bool limited_ = false;
    SECTOR limit_ = 0;
    OutsideHandler onOutside_;
    unsigned long reads_ = 0;
    unsigned long writes_ = 0;
    unsigned long sectorsRead_ = 0;
    unsigned long sectorsWritten_ = 0;
    unsigned long outside_ = 0;
};

}  // namespace tidyfat::testing
