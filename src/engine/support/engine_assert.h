#pragma once
// The engine assertion: programming errors only, never bad volumes.

#include <source_location>

namespace tidyfat {

// Prints "Assertion failed: <expr>, file <file>, line <line>" on stderr and aborts.
[[noreturn]] void EngineAssertFailed(const char* expression, const char* file, int line);

}  // namespace tidyfat

#define FTE_ASSERT(expr) \
    ((expr) ? static_cast<void>(0) : ::tidyfat::EngineAssertFailed(#expr, __FILE__, __LINE__))
