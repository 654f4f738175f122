#pragma once
// Opening the volume the command line names.

#include "engine/volume/rdwr_handle.h"
#include "tidyfat/options.h"

namespace tidyfat::cli {

// Opens options.volume, for reading only with -a, else for reading and
// writing, and checks that it holds a FAT file system. True, or false after
// telling why on standard error.
[[nodiscard]] bool OpenVolume(const Options& options, RDWRHandle* handle);

}  // namespace tidyfat::cli
