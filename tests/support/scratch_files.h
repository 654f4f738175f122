#pragma once
// Scratch space for tests: temporary directories and files that are removed at
// the end of their scope, reading bytes back from files, and running the
// external file-system tools (mkfs.fat, fsck.fat, mtools) with their output.

#include <cstdint>
#include <string>
#include <vector>

namespace tidyfat::testing {

// A new, empty directory under the system's temporary directory; it is removed
// with everything in it when the object goes.
class TempDir {
  public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& Path() const { return path_; }
    // The path of `name` inside the directory (the file is not created).
    std::string FilePath(const std::string& name) const;

  private:
    std::string path_;
};

// The path of a file in a directory of its own; the file (if it was created)
// and the directory are removed when the object goes.
class TempFile {
  public:
    explicit TempFile(const std::string& name = "volume.img");

    const std::string& Path() const { return path_; }
    const char* c_str() const { return path_.c_str(); }

  private:
    TempDir dir_;
    std::string path_;
};

// Up to `count` bytes at `offset` of a file: fewer at its end, none when it
// cannot be read.
[[nodiscard]] std::vector<std::uint8_t> ReadFileBytes(const std::string& path, std::uint64_t offset,
                                                      std::size_t count);
// Writes `bytes` at `offset` of an existing file; false when that fails.
[[nodiscard]] bool WriteFileBytes(const std::string& path, std::uint64_t offset,
                                  const std::vector<std::uint8_t>& bytes);

struct CommandResult {
    int exitStatus;      // the command's exit status; -1 when it did not run or end normally
    std::string output;  // standard output and standard error, interleaved
};

// Runs `command` through /bin/sh -c and collects what it prints.
[[nodiscard]] CommandResult RunCommand(const std::string& command);
// `text` quoted for the shell as one word.
[[nodiscard]] std::string ShellQuote(const std::string& text);

}  // namespace tidyfat::testing
