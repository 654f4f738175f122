#pragma once
// Files the program writes besides the volume (the --map picture): checked
// before anything is opened, so that a path that cannot be written is a usage
// error and not a failure after the work.

#include <string>

namespace tidyfat::cli {

// True when a file can be created or replaced at `path`: an existing file that
// may be written, or a new name in a directory that may be written. False with
// `problem` set to the system's reason.
[[nodiscard]] bool CanWriteFileAt(const std::string& path, std::string* problem);

}  // namespace tidyfat::cli
