#pragma once
// Moving a whole chain into consecutive free clusters.

#include "engine/support/types.h"
#include "engine/volume/rdwr_handle.h"

namespace tidyfat {

// Moves the chain that starts at `source` (its first cluster) to dest, dest + 1,
// ... (all free and cleared of virtual files). TRUE when the whole chain lies there.
[[nodiscard]] int RelocateClusterChain(RDWRHandle handle, CLUSTER source, CLUSTER dest);

}  // namespace tidyfat
