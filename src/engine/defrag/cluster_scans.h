#pragma once
// Label and map scans that several methods share.

#include <cstdint>

#include "engine/support/types.h"
#include "engine/vfs/virtual_file.h"
#include "engine/volume/rdwr_handle.h"

namespace tidyfat {

inline constexpr CLUSTER SCAN_FAILED = 0xFFFFFFFF;

// Consecutive free clusters from `cluster` on, at most `maxInterested`;
// SCAN_FAILED on failure.
[[nodiscard]] CLUSTER CountFreeSpace(RDWRHandle handle, CLUSTER cluster, CLUSTER maxInterested);
// Length of the run of the chain from `cluster` in which every label names the
// physically next cluster (at least 1).
[[nodiscard]] int GetConsecutiveLength(RDWRHandle handle, CLUSTER cluster, CLUSTER* length);
// The first cluster at or after `from` whose bit in `map` is `wanted`: TRUE and
// *found, FALSE when there is none, FAIL on failure.
[[nodiscard]] int FindMapBit(RDWRHandle handle, VirtualDirectoryEntry* map, CLUSTER from,
                             std::int16_t wanted, CLUSTER* found);

}  // namespace tidyfat
