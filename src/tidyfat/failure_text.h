#pragma once
// What went wrong, in words, from the engine's error code.

#include <string>

namespace tidyfat::cli {

// The reason a volume could not be opened: from the error code, and for a
// failed open of an image file from the operating system's own answer.
[[nodiscard]] std::string OpenFailureText(const char* volume);
// The reason a run failed, from the error code it left.
[[nodiscard]] std::string RunFailureText();

}  // namespace tidyfat::cli
