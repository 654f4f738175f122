#pragma once
// Test helpers for the help-file builder: a scratch directory and runs of the built program.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tidyfat::docbind::testing {

// A fresh directory under the system's temporary directory, removed with everything in it.
class ScratchDir {
  public:
    ScratchDir();
    ~ScratchDir();
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;

    [[nodiscard]] const std::filesystem::path& path() const { return path_; }
    // Writes a file with exactly these bytes.
    void Write(const std::string& name, const std::string& bytes) const;
    // Makes a file of `size` bytes without writing them (a sparse file where supported).
    void Reserve(const std::string& name, std::uintmax_t size) const;
    void MakeDirectory(const std::string& name) const;
    // The bytes of a regular file, or nothing when there is no such file.
    [[nodiscard]] std::optional<std::string> Read(const std::string& name) const;

  private:
    std::filesystem::path path_;
};

struct RunResult {
    int status = -1;     // exit status, or 128 + signal number
    std::string output;  // everything written to standard output
};

// Runs the built Docbind in `directory` with these arguments.
[[nodiscard]] RunResult RunDocbind(const std::filesystem::path& directory,
                                   const std::vector<std::string>& arguments);

}  // namespace tidyfat::docbind::testing
