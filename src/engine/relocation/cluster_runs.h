#pragma once
// Runs of physically consecutive clusters of one chain, and their bulk copy, as
// the chain and sequence moves use them.

#include <cstdint>

#include "engine/support/types.h"
#include "engine/volume/rdwr_handle.h"

namespace tidyfat {

// Length of the run from `source` while each label names the next cluster, at
// most `maxlength` clusters.
[[nodiscard]] int GetNextConsecutiveChain(RDWRHandle handle, CLUSTER source,
                                          std::uint32_t maxlength, std::uint32_t* length);
// Copies `length` clusters from `source` to `dest` in ascending pieces of
// `pieceSectors` sectors, then the rest in one last piece.
[[nodiscard]] int CopyClusterRun(RDWRHandle handle, CLUSTER source, CLUSTER dest,
                                 std::uint32_t length, std::uint16_t pieceSectors);

}  // namespace tidyfat
