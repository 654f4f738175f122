/*
 * Runs shell commands and returns what they printed with their exit status. RunProgram redirects
 * into two files in a temporary directory and reads them once the shell has ended. RunInTerminal
 * forks a child onto a new pseudo-terminal and collects what arrives at the master side.
 */
#include "tests/support/program_run.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "tests/support/scratch_files.h"

namespace tidyfat::testing {
namespace {

std::string ReadWhole(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

int ExitStatusOf(int status) {
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

ProgramRun RunProgram(const std::string& command) {
    TempDir dir;
    const std::string out = dir.FilePath("out");
    const std::string err = dir.FilePath("err");
    // The parentheses make the redirections cover the whole command: for "a; b" the output of both
    // is caught, not just that of b.
    const std::string full =
        "( " + command + " ) </dev/null >" + ShellQuote(out) + " 2>" + ShellQuote(err);
    ProgramRun run;
    run.exitStatus = ExitStatusOf(std::system(full.c_str()));
    run.out = ReadWhole(out);
    run.err = ReadWhole(err);
    return run;
}

ProgramRun RunInTerminal(const std::string& command, unsigned columns) {
    ProgramRun run;
    const int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) {
        if (master >= 0) close(master);
        return run;
    }
    const char* slaveName = ptsname(master);
    if (slaveName == nullptr) {
        close(master);
        return run;
    }
    // ptsname may return static storage, so the name is copied.
    const std::string slavePath = slaveName;
    winsize size{};
    size.ws_row = 24;
    size.ws_col = static_cast<unsigned short>(columns);

    const pid_t child = fork();
    if (child == 0) {
        // Only a session leader can take a controlling terminal, so setsid comes before TIOCSCTTY.
        setsid();
        const int slave = open(slavePath.c_str(), O_RDWR);
        if (slave < 0) _exit(127);
        ioctl(slave, TIOCSCTTY, 0);
        // Set before the command starts, so that it finds the requested width from its first
        // query.
        ioctl(slave, TIOCSWINSZ, &size);
        dup2(slave, STDIN_FILENO);
        dup2(slave, STDOUT_FILENO);
        dup2(slave, STDERR_FILENO);
        if (slave > STDERR_FILENO) close(slave);
        execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    if (child < 0) {
        close(master);
        return run;
    }
    // Read until every holder of the terminal's other side has gone (EIO).
    char chunk[4096];
    for (;;) {
        const ssize_t n = read(master, chunk, sizeof chunk);
        if (n > 0) {
            run.out.append(chunk, static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        break;
    }
    // Waiting comes after reading: a child that fills the terminal's buffer blocks until someone
    // reads, and waiting first would then hang.
    int status = 0;
    if (waitpid(child, &status, 0) == child) run.exitStatus = ExitStatusOf(status);
    close(master);
    return run;
}

}  // namespace tidyfat::testing
