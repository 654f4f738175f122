#pragma once
// Method 6: all movable data packed towards the start of the data area, so that
// the free space ends in one run at the end; files are not made consecutive.

#include "engine/volume/rdwr_handle.h"

namespace tidyfat {

[[nodiscard]] int CrunchVolume(RDWRHandle handle);

}  // namespace tidyfat
