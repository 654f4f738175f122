#pragma once
// Opening the volume the command line names.

#include "tidyfat/engine.h"
#include "tidyfat/options.h"

namespace tidyfat::cli {

// Opens options.volume (claimed against other programs, in its partition of a
// whole-disk image; see OpenClaimedVolume): for reading only with -a or -n, else
// for reading and writing. Checks that it holds a FAT file system and, before a
// run, that the file system is sound. True, or false after telling why on
// standard error.
[[nodiscard]] bool OpenVolume(const Options& options, RDWRHandle* handle);

}  // namespace tidyfat::cli
