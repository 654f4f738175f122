#pragma once
// What went wrong, in words, from the engine's error code.

#include <string>

namespace tidyfat::cli {

// The reason a volume could not be opened: from the error code, and for a
// failed open of an image file from the operating system's own answer.
[[nodiscard]] std::string OpenFailureText(const char* volume);
// The reason the error code names; empty when it names none.
[[nodiscard]] std::string ErrorCodeText();
// True when the failure that the error trace records began in the engine
// module `module` ("virtual_file.cpp").
[[nodiscard]] bool FailureBeganIn(const char* module);
// The reason a run failed, from the error code it left; without one, where in
// the engine it failed, from the trace.
[[nodiscard]] std::string RunFailureText();
// The reason an analysis (-a) failed, from the error code it left.
[[nodiscard]] std::string AnalysisFailureText();
// Tells "tidyfat: <what>: <reason>" on standard error, after what standard
// output holds so far; the exit status of failed work (1).
int ReportFailure(const std::string& what, const std::string& reason);

}  // namespace tidyfat::cli
