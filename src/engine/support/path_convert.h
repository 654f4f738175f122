#pragma once
// Conversions between a user's file name and the on-disk 8.3 form of a
// directory entry: an 8-byte name and a 3-byte extension, space-padded, without
// the dot.

namespace tidyfat {

// The first component of `path` (up to the first '\' or '/') in the padded,
// upper-case 8.3 form. Nothing is written when the path begins with '.' (the
// "." and ".." components). A component whose name is longer than 8 characters
// or whose extension is longer than 3 gets a form no entry can carry.
void ConvertUserPath(const char* path, char* filename, char* extension);
// The readable text of an entry's name: the name without trailing spaces, then a
// dot and the extension unless the extension is blank. `path` holds at least 13 bytes.
void ConvertEntryPath(char* path, const char* filename, const char* extension);

}  // namespace tidyfat
