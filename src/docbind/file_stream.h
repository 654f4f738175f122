#pragma once
// Files of the help-file builder: byte-mode streams that close themselves.

#include <cstdio>
#include <memory>

namespace tidyfat::docbind {

struct FileCloser {
    void operator()(std::FILE* file) const noexcept { std::fclose(file); }
};

// A byte-mode stream, closed when the handle goes.
using FileHandle = std::unique_ptr<std::FILE, FileCloser>;

// Opens an existing file for reading; a name that opens but cannot be read (a directory) fails.
[[nodiscard]] FileHandle OpenForReading(const char* path);

// Creates a file for writing, emptying an existing one.
[[nodiscard]] FileHandle OpenForWriting(const char* path);

// Opens a file for writing at its end.
[[nodiscard]] FileHandle OpenForAppending(const char* path);

// Closes the file; 0 when everything written reached it, 1 otherwise.
[[nodiscard]] int CloseFile(FileHandle& file);

}  // namespace tidyfat::docbind
