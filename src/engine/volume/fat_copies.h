#pragma once
// Whether the other FAT copies already hold what the first FAT holds, so that
// the closing copy of a run that changed no label writes nothing.

#include "engine/volume/rdwr_handle.h"

namespace tidyfat {

// TRUE when every other FAT holds the first FAT's labels byte for byte (the
// bytes of the last sector behind the labels are not compared: the copy keeps
// its own there); FALSE when one differs; FAIL (traced) when a read fails or
// the geometry cannot be had. Reads only.
[[nodiscard]] int FatCopiesAgree(RDWRHandle handle);

}  // namespace tidyfat
