#pragma once
// tidyfat without -a: one defragmentation run on the open volume, with a
// progress bar on a terminal, a summary line and, when asked for, a picture
// of the drive map before and after.

#include "tidyfat/engine.h"
#include "tidyfat/options.h"

namespace tidyfat::cli {

// Runs options.method on the open volume; the exit status. Standard output
// holds exactly the engine's messages and the result digit; everything else
// goes to standard error.
[[nodiscard]] int DefragmentOpenVolume(const Options& options, RDWRHandle handle);

}  // namespace tidyfat::cli
