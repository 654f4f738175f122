#pragma once
// Dry runs: the whole run against an in-memory overlay of the sectors it
// writes, so that it shows what would happen while the volume stays untouched.

#include <cstdint>

#include "engine/support/types.h"
#include "engine/volume/rdwr_handle.h"

namespace tidyfat::cli {

// Lays the overlay over the routes of `handle`, which should be open for
// reading only: from now on every write lands in the overlay and every read
// sees the overlay first. Writes reaching past `sectors` fail, as the routes
// of a partition would fail them.
void StartDryRun(RDWRHandle handle, SECTOR sectors);

// Sectors the run wrote with other contents than the volume holds: the
// sectors a real run would have changed.
[[nodiscard]] std::uint64_t DryRunChangedSectors(RDWRHandle handle);

}  // namespace tidyfat::cli
