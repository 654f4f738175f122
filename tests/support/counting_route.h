#pragma once
// A sector route that counts, logs and can fail transfers, installed over a
// handle's own route for the life of the object.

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

  private:
    RDWRHandle handle_;
};

}  // namespace tidyfat::testing
