#pragma once
// Small queries on one directory, each a walk of the directory: the position of
// slot n, the sector holding slot 16 x n, whether a name exists, where a name or
// a path leads, how many entries carry certain attributes, and a walk over the
// entries that match a wildcard. A directory is named by its first cluster, 0
// being the root on every FAT type. Names are given in the on-disk 8.3 form: an
// 8-byte name and a 3-byte extension, padded with spaces.

#include <cstdint>

#include "engine/directory/dir_entry.h"
#include "engine/directory/dir_traversal.h"
#include "engine/support/types.h"
#include "engine/volume/rdwr_handle.h"

namespace tidyfat {

// Position of slot `n` of the directory: TRUE with `result` set when the slot
// exists (before the end marker; in the fixed root, inside the root and not
// never-used), TRUE with `result` untouched when it does not, FALSE on error.
[[nodiscard]] int GetNthDirectoryPosition(RDWRHandle handle, CLUSTER cluster, std::uint32_t n,
                                          DirectoryPosition* result);
// Reads the sector that holds slot 16 x `n` into `sector` (512 bytes); FALSE
// when that slot does not exist or on error.
[[nodiscard]] int GetNthDirectorySector(RDWRHandle handle, CLUSTER cluster, std::uint32_t n,
                                        char* sector);

// TRUE when an entry of the directory carries the name, compared without regard
// to case; long-name slots are passed over. FALSE when none does, FAIL on error.
[[nodiscard]] int LoFileNameExists(RDWRHandle handle, CLUSTER firstcluster, const char* filename,
                                   const char* extension);
// TRUE with `pos` set at the first slot whose 8 + 3 name bytes equal the name
// exactly, FALSE when no slot of the directory's clusters does, FAIL on error.
[[nodiscard]] int LocateFilePosition(RDWRHandle handle, CLUSTER firstcluster, const char* filename,
                                     const char* extension, DirectoryPosition* pos);
// Follows `relpath` (components separated by '\' or '/', one leading separator
// ignored, trailing separators ending the path) from the directory
// `firstcluster`. TRUE with `pos` at the entry of the last component; FALSE when
// a component is not found, a component before the last is not a directory, or
// an entry on the way owns no cluster (an empty file, a ".." that leads to the
// root); FAIL on error.
[[nodiscard]] int LocateRelPathPosition(RDWRHandle handle, const char* relpath,
                                        CLUSTER firstcluster, DirectoryPosition* pos);
// LocateRelPathPosition from the root.
[[nodiscard]] int LocatePathPosition(RDWRHandle handle, const char* abspath,
                                     DirectoryPosition* pos);

// Slots of the directory, up to its end marker, that are long-name entries or
// whose attribute shares a bit with `attribute` (0xFF: every slot); deleted
// slots included. -1 on error.
[[nodiscard]] std::int32_t low_dircount(RDWRHandle handle, CLUSTER cluster, std::uint8_t attribute);

// Calls `func` for every slot (deleted ones included; long-name, "." and ".."
// slots not) of the directory named by the part of `path` before its last
// separator (relative to `firstcluster`; `firstcluster` itself without one)
// whose name matches the wildcard after it. The callback's answers are not
// looked at. TRUE; FALSE when the directory part leads to no directory; FAIL on
// error.
[[nodiscard]] int WalkWildcardPath(RDWRHandle handle, const char* path, CLUSTER firstcluster,
                                   DirectoryWalkCallback func, void** structure);

}  // namespace tidyfat
