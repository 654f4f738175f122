#pragma once
// The last pass of method 2: fragmented files and directories that the loop
// left as they were, because no free run held them when their turn came, are
// moved into a free run that holds them now.

#include "engine/volume/rdwr_handle.h"

namespace tidyfat {

// Moves every fragmented movable file and directory that fits a free run into
// the first such run, by the general mover, until a sweep moves nothing more.
// TRUE when the pass ended normally or was stopped by the host, FALSE on failure.
[[nodiscard]] int MoveLeftoversIntoFreeRuns(RDWRHandle handle);

}  // namespace tidyfat
