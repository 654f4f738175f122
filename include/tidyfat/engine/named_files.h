#pragma once
// Files and directories a host names by their path on the volume:
// '/'-separated components, each a long name or an 8.3 name, compared without
// regard to case as FAT does; a component with '*' or '?' is a pattern that
// picks every entry of its directory whose long or 8.3 name it matches.

#include <string>
#include <vector>

#include "tidyfat/engine/types.h"
#include "tidyfat/engine/volume.h"

namespace tidyfat {

struct NamedFile {
    std::string path;       // as shown: long names where there are, "/ISO/Game (Disc 1).iso"
    std::string shortPath;  // the 8.3 names, "/ISO/GAMEDI~1.ISO": unique, for finding it again
    bool directory = false;
    bool root = false;  // the root directory ("/")
};

// Appends what `pattern` names to `found`, in the order of the directories;
// nothing when it names nothing. TRUE, or FALSE with the engine's error code.
[[nodiscard]] int FindNamedFiles(RDWRHandle handle, const std::string& pattern,
                                 std::vector<NamedFile>* found);

// The first cluster of the named file or directory as its entry says now (0
// for an empty file or a fixed root). TRUE, FALSE when the entry is gone or on
// error.
[[nodiscard]] int CurrentFirstCluster(RDWRHandle handle, const NamedFile& file, CLUSTER* first);

}  // namespace tidyfat
