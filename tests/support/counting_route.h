#pragma once
// A sector route that counts, logs and can fail transfers, installed over a
// handle's own route for the life of the object. It passes the handle's write
// barriers on and counts them, and can model a power loss at the medium: what
// was written since the last barrier lands only in part.

#include <cstdint>
#include <vector>

#include "engine/volume/rdwr_handle.h"

namespace tidyfat::testing {

struct Transfer {
    bool write;
    std::int16_t nsects;
    SECTOR lsect;
    unsigned area;  // 0 for reads
};

class CountingRoute {
  public:
    // Takes over `handle`'s read and write routines; only one may be active at a time.
    explicit CountingRoute(RDWRHandle handle);
    // Gives the handle its own routines back.
    ~CountingRoute();
    CountingRoute(const CountingRoute&) = delete;
    CountingRoute& operator=(const CountingRoute&) = delete;

    unsigned long Reads() const;
    unsigned long Writes() const;
    // Every transfer that reached the route, failed ones included, in order.
    const std::vector<Transfer>& Log() const;
    void ResetCounts();

    // The k-th read (or write) from now fails once, as a failing disk would
    // (FTE_READ_ERR / FTE_WRITE_ERR, a trace entry, -1). 0 switches it off.
    void FailReadAt(unsigned long k);
    void FailWriteAt(unsigned long k);
    // From the k-th write from now on, every write fails and writes nothing: a
    // power cut. 0 switches it off.
    void CutPowerAtWrite(unsigned long k);
    // The power is lost right after the k-th write from now: of the writes since
    // the last barrier (the k-th among them) a subset chosen by `seed` lands,
    // each write whole or not at all and a later one possibly without an earlier
    // one; where landed writes overlap, the later one's bytes count, as a page
    // cache holds only the newest. Every write and barrier after it fails and
    // writes nothing. 0 switches it off.
    void LosePowerAfterWrite(unsigned long k, unsigned seed);

    // Barriers that reached the route, and for each the writes before it.
    unsigned long Syncs() const;
    const std::vector<unsigned long>& Barriers() const;

  private:
    RDWRHandle handle_;
};

}  // namespace tidyfat::testing
