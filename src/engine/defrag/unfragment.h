#pragma once
// Method 2: every movable fragmented file and directory made consecutive; those
// already consecutive, and every unmovable cluster, stay where they are.

#include "engine/support/types.h"
#include "engine/volume/rdwr_handle.h"

namespace tidyfat {

[[nodiscard]] int UnfragmentFiles(RDWRHandle handle);

}  // namespace tidyfat
