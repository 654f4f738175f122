#include "docbind/file_stream.h"

namespace tidyfat::docbind {

FileHandle OpenForReading(const char* path) {
    FileHandle file{std::fopen(path, "rb")};
    if (!file) return file;
    // Some systems open a directory for reading and fail only at the first read;
    // try one byte so that such a name is refused here, at open.
    if (std::fgetc(file.get()) == EOF && std::ferror(file.get())) return nullptr;
    std::rewind(file.get());
    return file;
}

FileHandle OpenForWriting(const char* path) {
    return FileHandle{std::fopen(path, "wb")};
}

FileHandle OpenForAppending(const char* path) {
    return FileHandle{std::fopen(path, "ab")};
}

int CloseFile(FileHandle& file) {
    std::FILE* stream = file.release();
    if (stream == nullptr) return 1;
    const bool failed = std::ferror(stream) != 0;
    return (std::fclose(stream) != 0 || failed) ? 1 : 0;
}

}  // namespace tidyfat::docbind
