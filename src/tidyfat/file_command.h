#pragma once
// tidyfat --file PATH: named files and directories made one extent each; and
// tidyfat -a --check PATH: whether they are, as an exit status for scripts.

#include "tidyfat/engine.h"
#include "tidyfat/options.h"

namespace tidyfat::cli {

// Makes every file and directory options.files names one extent and tells on
// standard output, a line for each, what was done. The exit status: 0 when all
// are whole, 1 when one could not be made whole or the work failed, 2 when a
// path names nothing (before anything is written), 3 stopped on request.
[[nodiscard]] int MakeNamedFilesWhole(const Options& options, RDWRHandle handle);

// Looks the paths of options.files up on the open volume: kExitDone when each
// names a file or directory, kExitUsage after telling which name nothing,
// kExitFailed after telling why the volume could not be read. Writes nothing.
[[nodiscard]] int FindNamedFilesOrTell(const Options& options, RDWRHandle handle);

// Tells, a line for each, the files and directories options.checks names that
// lie in more than one extent (with -v every one). The exit status: 0 when all
// are whole, 1 when one is not or the check failed, 2 when a path names nothing.
[[nodiscard]] int CheckNamedFilesWhole(const Options& options, RDWRHandle handle);

}  // namespace tidyfat::cli
