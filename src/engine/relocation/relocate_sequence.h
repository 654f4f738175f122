#pragma once
// Moving runs of clusters: part of a chain into a free range, run by run, and
// one run down onto a destination that may overlap it.

#include <cstdint>

#include "engine/support/types.h"
#include "engine/volume/rdwr_handle.h"

namespace tidyfat {

// Moves `length` clusters of the chain from `source` on to destination ...
// destination + length - 1 (free and cleared of virtual files). FALSE when the
// chain ends or breaks before `length` clusters were moved; what was moved
// stays moved and consistent.
[[nodiscard]] int RelocateClusterSequence(RDWRHandle handle, CLUSTER source, CLUSTER destination,
                                          std::uint32_t length);
// Moves the run source ... source + length - 1 down to `destination` < source;
// the clusters destination ... source - 1 are free. The ranges may overlap.
[[nodiscard]] int RelocateOverlapping(RDWRHandle handle, CLUSTER source, CLUSTER destination,
                                      std::uint32_t length);

}  // namespace tidyfat
