/*
 * Gives tests temporary directories, byte access to files at an offset, and shell commands with
 * captured output. TempDir owns its directory, and TempFile only names a path inside a TempDir of
 * its own. The constructor of TempDir throws on failure, while the file and command helpers report
 * it in their results.
 */
#include "tests/support/scratch_files.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <system_error>

namespace tidyfat::testing {

TempDir::TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "tidyfat-XXXXXX").string();
    // mkdtemp replaces the X characters in place, so afterwards pattern holds the real path.
    if (mkdtemp(pattern.data()) == nullptr)
        throw std::system_error(errno, std::generic_category(), "mkdtemp " + pattern);
    path_ = pattern;
}

TempDir::~TempDir() {
    std::error_code ignored;
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::filesystem::remove_all(path_, ignored);
}

std::string TempDir::FilePath(const std::string& name) const {
    return (std::filesystem::path(path_) / name).string();
}

// dir_ is declared before path_ and so is built first; swapping the members would call FilePath on
// an unbuilt directory.
TempFile::TempFile(const std::string& name) : path_(dir_.FilePath(name)) {}

std::vector<std::uint8_t> ReadFileBytes(const std::string& path, std::uint64_t offset,
                                        std::size_t count) {
    std::vector<std::uint8_t> bytes(count);
    const int fd = open(path.c_str(), O_RDONLY);
    if (fd < 0) return {};
    std::size_t got = 0;
    // pread may deliver less than asked, so it is repeated until the count is reached, the file
    // ends or an error comes.
    while (got < count) {
        const ssize_t n =
            pread(fd, bytes.data() + got, count - got, static_cast<off_t>(offset + got));
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
    }
    close(fd);
    bytes.resize(got);
    return bytes;
}

bool WriteFileBytes(const std::string& path, std::uint64_t offset,
                    const std::vector<std::uint8_t>& bytes) {
    const int fd = open(path.c_str(), O_WRONLY);
    if (fd < 0) return false;
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n =
            pwrite(fd, bytes.data() + done, bytes.size() - done, static_cast<off_t>(offset + done));
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
    }
    // close stands first so that it runs even after a short write; its own failure counts too.
    return close(fd) == 0 && done == bytes.size();
}

CommandResult RunCommand(const std::string& command) {
    const std::string merged = "( " + command + " ) 2>&1";
    FILE* pipe = popen(merged.c_str(), "r");
    if (pipe == nullptr) return {-1, "cannot start: " + command};
    CommandResult result{-1, {}};
    char chunk[4096];
    std::size_t n = 0;
    while ((n = std::fread(chunk, 1, sizeof chunk, pipe)) > 0) result.output.append(chunk, n);
    const int status = pclose(pipe);
    if (status != -1 && WIFEXITED(status)) result.exitStatus = WEXITSTATUS(status);
    return result;
}

std::string ShellQuote(const std::string& text) {
    std::string quoted = "'";
    for (char c : text) {
        // Nothing can be escaped inside single quotes, so the quote is closed, an escaped one
        // added and a new one opened: it's becomes 'it'\''s'.
        if (c == '\'')
            quoted += "'\\''";
        else
            quoted += c;
    }
    return quoted + "'";
}

}  // namespace tidyfat::testing
