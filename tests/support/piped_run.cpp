#include "tests/support/piped_run.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <thread>

namespace tidyfat::testing {
namespace {

// A generous bound for a program that never fills the pipe: sanitizer builds
// on a busy machine are slow, and the bound only keeps a broken program from
// hanging the suite.
constexpr auto kPatience = std::chrono::minutes(10);

}  // namespace

PipedRun::PipedRun(const std::string& program, const std::vector<std::string>& args,
                   const std::string& errPath) {
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0) return;
    // One page: the least a pipe holds.
    const int size = fcntl(ends[1], F_SETPIPE_SZ, 4096);
    capacity_ = size > 0 ? static_cast<std::size_t>(size) : 65536;
    std::vector<std::string> words{program};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);

    pid_ = fork();
    if (pid_ == 0) {
        const int in = open("/dev/null", O_RDONLY);
        const int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (in < 0 || err < 0 || dup2(in, 0) < 0 || dup2(ends[1], 1) < 0 || dup2(err, 2) < 0)
            _exit(127);
        // The program starts with the signal dispositions a shell gives it.
        for (const int sig : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) std::signal(sig, SIG_DFL);
        execv(program.c_str(), argv.data());
        _exit(127);
    }
    close(ends[1]);
    readEnd_ = ends[0];
    if (pid_ < 0) {
        close(readEnd_);
        readEnd_ = -1;
    }
}

PipedRun::~PipedRun() {
    if (pid_ > 0 && !reaped_) {
        kill(pid_, SIGKILL);
        (void)Wait();
    }
    if (readEnd_ >= 0) close(readEnd_);
}

bool PipedRun::WaitUntilPipeFull(unsigned line) {
    const auto start = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - start < kPatience) {
        int held = 0;
        if (readEnd_ < 0 || reaped_ || ioctl(readEnd_, FIONREAD, &held) != 0) return false;
        const bool full = static_cast<std::size_t>(held) + line > capacity_;
        int status = 0;
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
            reaped_ = true;
            status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            return false;
        }
        // Full while the program still runs: it waits to write its next line.
        if (full) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

void PipedRun::Signal(int signal) const {
    if (pid_ > 0 && !reaped_) kill(pid_, signal);
}

void PipedRun::ClosePipe() {
    if (readEnd_ >= 0) close(readEnd_);
    readEnd_ = -1;
}

std::string PipedRun::ReadToEnd() {
    char buffer[4096];
    while (readEnd_ >= 0) {
        const ssize_t got = read(readEnd_, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        out_.append(buffer, static_cast<std::size_t>(got));
    }
    return out_;
}

int PipedRun::Wait() {
    if (reaped_ || pid_ <= 0) return status_;
    int status = 0;
    while (waitpid(pid_, &status, 0) < 0)
        if (errno != EINTR) return -1;
    reaped_ = true;
    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return status_;
}

}  // namespace tidyfat::testing
