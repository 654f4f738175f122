#pragma once
// The whole build of a help file from a list file.

namespace tidyfat::docbind {

// Counts the entries, writes the index and the texts, then appends the checksum.
// Prints every message on standard output; 0 on success, 1 on failure (the exit status).
[[nodiscard]] int ProcessListFile(const char* listfile, const char* helpfile);

}  // namespace tidyfat::docbind
