#pragma once
// Running a built program the way users do: with standard output and standard
// error kept apart, or on a terminal of its own (a pseudo-terminal), so that
// what it shows only on a terminal can be checked too.

#include <string>

namespace tidyfat::testing {

struct ProgramRun {
    int exitStatus = -1;  // -1 when it did not run or end normally
    std::string out;      // standard output
    std::string err;      // standard error
};

// Runs `command` through /bin/sh -c without a terminal, standard input empty.
[[nodiscard]] ProgramRun RunProgram(const std::string& command);

// Runs `command` through /bin/sh -c with standard input, output and error on
// a new pseudo-terminal of `columns` columns; `out` gets everything the
// terminal received, `err` stays empty.
[[nodiscard]] ProgramRun RunInTerminal(const std::string& command, unsigned columns = 80);

#ifdef TIDYFAT_BINARY
// Runs the built tidyfat with `args`, a shell command line after its name.
[[nodiscard]] inline ProgramRun RunTidyfat(const std::string& args) {
    return RunProgram(std::string(TIDYFAT_BINARY) + " " + args);
}
#endif

}  // namespace tidyfat::testing
