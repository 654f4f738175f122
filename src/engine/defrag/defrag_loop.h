#pragma once
// The select-and-place loop that five of the six methods share.

#include "engine/support/types.h"
#include "engine/volume/rdwr_handle.h"

namespace tidyfat {

// TRUE and *clustertoplace: the next file to place; FALSE: nothing left; FAIL: error.
using Selector = int (*)(RDWRHandle handle, CLUSTER startfrom, CLUSTER* clustertoplace);
// Moves the chain at `clustertoplace` to start at `clustertobereplaced`; *stop is
// the next start position. TRUE placed, FALSE end the run, FAIL error.
using Placer = int (*)(RDWRHandle handle, CLUSTER clustertoplace, CLUSTER clustertobereplaced,
                       CLUSTER* stop);

// Walks the start position up from cluster 2, asking the host whether to stop
// before every step. TRUE when done, ended by the placer or stopped; FALSE on failure.
[[nodiscard]] int DefragmentVolume(RDWRHandle handle, Selector selector, Placer placer);

}  // namespace tidyfat
