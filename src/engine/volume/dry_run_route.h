#pragma once
// Dry runs: a sector route that keeps every write in memory over a volume that
// stays untouched, so that a whole run shows what it would change.

#include <cstdint>

#include "engine/support/types.h"
#include "engine/volume/rdwr_handle.h"

namespace tidyfat {

// Lays the dry-run overlay over the routes of `handle` (InstallSectorOverlay),
// which should be open for reading only: from now on every write lands in the
// overlay and every read sees the overlay first. Writes reaching past `sectors`
// fail (FTE_WRITE_ERR), as the routes of a partition fail them. Closing the
// volume releases the overlay. TRUE, or FALSE (FTE_MEM_INSUFFICIENT) with the
// routes unchanged.
[[nodiscard]] int InstallDryRunRoute(RDWRHandle handle, SECTOR sectors);

// Sectors the run wrote with other contents than the volume holds: the sectors
// a real run would have changed. 0 when `handle` has no dry-run overlay.
[[nodiscard]] std::uint64_t DryRunChangedSectors(RDWRHandle handle);

}  // namespace tidyfat
