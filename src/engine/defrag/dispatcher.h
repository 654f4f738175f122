#pragma once
// The method dispatcher: runs one defragmentation method on the host's current
// volume, then the end sequence that leaves the volume consistent.
#include "tidyfat/engine/defrag.h"

namespace tidyfat {

// The end of every run that may have written, given the run's result: the
// other FATs brought up to date where they differ from the first, the cache
// committed, the relocation tables released, the dirty mark cleared after the
// last write (it stays when the FATs could not be brought up to date). The
// run's result, or FALSE when the end failed.
[[nodiscard]] int EndRun(RDWRHandle handle, int result);

}  // namespace tidyfat
