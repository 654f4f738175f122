/*
 * Gives the tests a private directory for their files and runs the built program inside it.
 * ScratchDir owns the directory from construction to destruction and resolves the names it is
 * given against it. RunDocbind starts the program as a child process with that directory as its
 * working directory, collects standard output through a pipe until it ends, and only then fetches
 * the exit status.
 */
#include "tests/docbind/docbind_files.h"

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <system_error>

namespace tidyfat::docbind::testing {
namespace {

// The largest file a run of the program may write.
constexpr rlim_t kLargestWrite = 64u << 20;
// The largest file a test reads back; the help files of the tests are far smaller.
constexpr std::uintmax_t kLargestRead = 1u << 20;

}  // namespace

ScratchDir::ScratchDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "docbind-XXXXXX").string();
    // mkdtemp replaces the X characters in place, so the string must be writable, and it holds the
    // real name only after the call.
    if (mkdtemp(pattern.data()) == nullptr)
        throw std::system_error(errno, std::generic_category(), "mkdtemp");
    path_ = pattern;
}

ScratchDir::~ScratchDir() {
    // The overload taking an error code reports a failed removal here instead of throwing out of
    // the destructor.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

void ScratchDir::Write(const std::string& name, const std::string& bytes) const {
    std::ofstream out(path_ / name, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out) throw std::runtime_error("cannot write " + name);
}

void ScratchDir::Reserve(const std::string& name, std::uintmax_t size) const {
    // resize_file needs an existing file, and starting from an empty one means that everything up
    // to the new size reads as zeros.
    Write(name, "");
    std::filesystem::resize_file(path_ / name, size);
}

void ScratchDir::MakeDirectory(const std::string& name) const {
    std::filesystem::create_directory(path_ / name);
}

std::optional<std::string> ScratchDir::Read(const std::string& name) const {
    // Directories and devices count as no file. An absolute name replaces path_ in the join, so
    // "/dev/full" is looked up as it stands.
    if (!std::filesystem::is_regular_file(path_ / name)) return std::nullopt;
    // An oversized help file shows as a mismatch instead of being loaded whole.
    const std::uintmax_t size = std::filesystem::file_size(path_ / name);
    if (size > kLargestRead) return "<file of " + std::to_string(size) + " bytes>";
    std::ifstream in(path_ / name, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

RunResult RunDocbind(const std::filesystem::path& directory,
                     const std::vector<std::string>& arguments) {
    const std::string program = DOCBIND_BINARY;
    if (program.empty()) throw std::runtime_error("Docbind was not built");
    std::vector<std::string> words{program};
    words.insert(words.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    // argv points into the strings of words, so words must not change from here until execv.
    for (std::string& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);

    int pipe_ends[2];
    if (pipe(pipe_ends) != 0) throw std::system_error(errno, std::generic_category(), "pipe");
    const pid_t child = fork();
    if (child < 0) throw std::system_error(errno, std::generic_category(), "fork");
    // The child leaves through _exit, which skips the exit handlers and stream buffers copied from
    // the test process. Status 126 means that the setup failed, 127 that the program could not be
    // started.
    if (child == 0) {
        close(pipe_ends[0]);
        // A run that writes without end is stopped (SIGXFSZ) rather than filling the disk.
        const rlimit file_size{kLargestWrite, kLargestWrite};
        if (setrlimit(RLIMIT_FSIZE, &file_size) != 0) _exit(126);
        if (chdir(directory.c_str()) != 0 || dup2(pipe_ends[1], STDOUT_FILENO) < 0) _exit(126);
        close(pipe_ends[1]);
        execv(program.c_str(), argv.data());
        _exit(127);
    }
    // While the parent holds a write end of its own, read would never see the end of the output.
    close(pipe_ends[1]);
    RunResult result;
    char chunk[4096];
    for (;;) {
        const ssize_t got = read(pipe_ends[0], chunk, sizeof chunk);
        if (got > 0) {
            result.output.append(chunk, static_cast<std::size_t>(got));
        } else if (got == 0 || errno != EINTR) {
            break;
        }
    }
    close(pipe_ends[0]);
    int status = 0;
    // Waiting comes after the pipe is drained: a child blocked on a full pipe would never exit. A
    // run ended by signal 9 is reported as 137.
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(status))
        result.status = WEXITSTATUS(status);
    else if (WIFSIGNALED(status))
        result.status = 128 + WTERMSIG(status);
    return result;
}

}  // namespace tidyfat::docbind::testing
