#pragma once
// Methods 3, 4 and 5: the volume packed like full defragmentation, with the
// next file chosen by its place in the directory tree.

#include "engine/volume/rdwr_handle.h"

namespace tidyfat {

// All files in directory-walk order, then all directories.
[[nodiscard]] int FilesFirstDefrag(RDWRHandle handle);
// All directories, then all files.
[[nodiscard]] int DirectoriesFirstDefrag(RDWRHandle handle);
// The root directory's entries, then each directory followed by its entries.
[[nodiscard]] int DirectoriesWithFilesDefrag(RDWRHandle handle);

}  // namespace tidyfat
