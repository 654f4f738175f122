/*
 * Asks the system through stat and access without opening or creating anything, so an existing
 * file keeps its contents.
 */
#include "tidyfat/output_path.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace tidyfat::cli {

bool CanWriteFileAt(const std::string& path, std::string* problem) {
    struct stat info {};
    if (stat(path.c_str(), &info) == 0) {
        if (S_ISDIR(info.st_mode)) {
            *problem = std::strerror(EISDIR);
            return false;
        }
        if (access(path.c_str(), W_OK) != 0) {
            *problem = std::strerror(errno);
            return false;
        }
        return true;
    }
    // Only a missing name leads on to the directory test; other errors, such as a path component
    // that is no directory, are reported as they are.
    if (errno != ENOENT) {
        *problem = std::strerror(errno);
        return false;
    }
    // A new file: its directory must be there and take a new name.
    const std::size_t slash = path.find_last_of('/');
    // A slash at index 0 needs its own case, since substr(0, 0) would give an empty path;
    // "out/map.png" gives "out".
    const std::string directory = slash == std::string::npos ? "."
                                  : slash == 0               ? "/"
                                                             : path.substr(0, slash);
    if (stat(directory.c_str(), &info) != 0) {
        *problem = std::strerror(errno);
        return false;
    }
    if (!S_ISDIR(info.st_mode)) {
        *problem = std::strerror(ENOTDIR);
        return false;
    }
    // Creating a name takes search permission on the directory as well as write permission.
    if (access(directory.c_str(), W_OK | X_OK) != 0) {
        *problem = std::strerror(errno);
        return false;
    }
    return true;
}

}  // namespace tidyfat::cli
