#pragma once
// Running a built program with its standard output on a pipe that the test
// holds, one page large: a program that prints more than a page blocks in the
// middle of its work until the test reads, so the test can act on it at a
// known point (send a signal, or close the pipe) without racing it.

#include <sys/types.h>

#include <string>
#include <vector>

namespace tidyfat::testing {

class PipedRun {
  public:
    // Starts `program` with `args` (argv[1] on), standard input empty, standard
    // output on the pipe, standard error into the file `errPath`.
    PipedRun(const std::string& program, const std::vector<std::string>& args,
             const std::string& errPath);
    // Kills the program if it still runs and reaps it.
    ~PipedRun();
    PipedRun(const PipedRun&) = delete;
    PipedRun& operator=(const PipedRun&) = delete;

    bool Started() const { return pid_ > 0; }
    // Waits until the pipe is full (the program's next line of up to `line`
    // bytes cannot go in) while the program still runs; false when it ended first.
    [[nodiscard]] bool WaitUntilPipeFull(unsigned line = 64);
    void Signal(int signal) const;
    // Closes the test's end: the program's writes fail with EPIPE from now on.
    void ClosePipe();
    // Reads the pipe to its end (nothing when it was closed), then waits for
    // the program: what it printed, and its exit status (-1 when it did not
    // exit normally).
    [[nodiscard]] std::string ReadToEnd();
    [[nodiscard]] int Wait();
    // What ReadToEnd read.
    const std::string& Out() const { return out_; }

  private:
    pid_t pid_ = -1;
    int readEnd_ = -1;
    std::size_t capacity_ = 0;
    std::string out_;
    int status_ = -1;
    bool reaped_ = false;
};

}  // namespace tidyfat::testing
