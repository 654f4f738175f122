#pragma once
// Method 1: every movable file and directory packed from the start of the data
// area, each made consecutive, in the order of their first clusters; and the
// general mover that the other placing methods share.

#include "engine/support/types.h"
#include "engine/volume/rdwr_handle.h"

namespace tidyfat {

[[nodiscard]] int FullyDefragmentVolume(RDWRHandle handle);
// Makes the chain at `clustertoplace` consecutive from `clustertobereplaced` on,
// stepping over bad and unmovable clusters and pushing other chains aside.
// TRUE placed, FALSE nothing may be moved at all, FAIL on error.
[[nodiscard]] int FullDefragPlace(RDWRHandle handle, CLUSTER clustertoplace,
                                  CLUSTER clustertobereplaced, CLUSTER* stop);

}  // namespace tidyfat
