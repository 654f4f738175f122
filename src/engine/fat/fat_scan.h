#pragma once
// Scans over the first FAT a block at a time: the next free or used cluster up or
// down, and the first free run of a given length. Each block a scan reads whole
// gets a summary in the handle (the free run at its start, at its end, the
// longest inside); later scans pass summarised blocks that cannot hold what they
// look for without reading them. Every label write makes its block's summary
// unknown again.

#include <cstdint>

#include "engine/support/types.h"
#include "engine/volume/rdwr_handle.h"

namespace tidyfat {

// The first cluster in [from, to) whose label is free (`free` true) or not free,
// `to` when there is none. Reads the FAT held in memory, or through the handle's
// FAT cache; FALSE when a block cannot be read.
[[nodiscard]] int ScanFreeState(RDWRHandle handle, CLUSTER from, CLUSTER to, bool free,
                                CLUSTER* found);
// The same downwards: the highest such cluster in [low, below), 0 when there is none.
[[nodiscard]] int ScanFreeStateDown(RDWRHandle handle, CLUSTER low, CLUSTER below, bool free,
                                    CLUSTER* found);
// The highest free cluster in [low, below) that `accept` takes (TRUE), passing
// the free ones it refuses (FALSE) from the top down; 0 when there is none.
// FALSE when a block cannot be read or `accept` fails (FAIL). One scan instead
// of a search per refused cluster; `accept` reads no FAT.
[[nodiscard]] int ScanFreeDownFor(RDWRHandle handle, CLUSTER low, CLUSTER below,
                                  int (*accept)(void* context, CLUSTER cluster), void* context,
                                  CLUSTER* found);
// The first run of at least `size` free clusters (at least 1) that starts in
// [from, to) and ends at `to` at the latest: its first cluster and its whole
// length; both 0 when there is none.
[[nodiscard]] int ScanForFreeRun(RDWRHandle handle, CLUSTER from, CLUSTER to, std::uint32_t size,
                                 CLUSTER* space, std::uint32_t* length);
// The labels first .. end-1 of FAT block `block` (cluster 2 up, within the FAT)
// and how many of them are free, from the block's summary, read and summarised
// when it has none. FALSE when the block cannot be read or no summary can be kept.
[[nodiscard]] int CountFreeInFatBlock(RDWRHandle handle, CLUSTER block, CLUSTER* first,
                                      CLUSTER* end, std::uint32_t* free);
// A label of `labelnr`'s block was written: its summary is unknown.
void ForgetFreeRuns(RDWRHandle handle, CLUSTER labelnr);
// Every summary is unknown.
void ForgetAllFreeRuns(RDWRHandle handle);

}  // namespace tidyfat
