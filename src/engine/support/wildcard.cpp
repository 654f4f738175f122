/*
 * Decides whether a space-padded 8.3 name fits a pattern. MatchWildcard splits the pattern at its
 * first dot and hands each half to MatchFilePart, which walks pattern and bytes side by side; both
 * halves must match. A mismatch sets no error code but adds a trace entry at each level it passes
 * through.
 */
#include "engine/support/wildcard.h"

#include <cstring>

#include "engine/support/engine_assert.h"
#include "engine/support/error_trace.h"
#include "engine/support/text_compare.h"
#include "engine/support/types.h"

namespace tidyfat {
namespace {

constexpr int kNameBytes = 8;
constexpr int kExtensionBytes = 3;

bool IsBlank(const char* bytes, int length) {
    for (int i = 0; i < length; i++)
        if (bytes[i] != ' ') return false;
    return true;
}

}  // namespace

int MatchFilePart(const char* joker, const char* part, int partlen) {
    FTE_ASSERT(joker != nullptr && part != nullptr);
    const std::size_t length = std::strlen(joker);
    // A pattern that does not fit the part is refused, not cut: cut, it could
    // match names it does not describe.
    if (partlen < 0 || length > static_cast<std::size_t>(partlen)) return Traced(FALSE);
    const int patternlength = static_cast<int>(length);
    for (int i = 0; i < patternlength; i++) {
        // Whatever follows the star is not looked at: A*B matches the same names as A*.
        if (joker[i] == '*') return TRUE;
        // The byte may be a padding space, so A? also matches the one-letter name A.
        if (joker[i] == '?') continue;
        if (UpperCaseAscii(joker[i]) != UpperCaseAscii(part[i])) return Traced(FALSE);
    }
    // Without a star the name must end where the pattern does: AB matches AB plus six spaces, but
    // not ABC.
    if (!IsBlank(part + patternlength, partlen - patternlength)) return Traced(FALSE);
    return TRUE;
}

int MatchWildcard(const char* joker, const char* filename, const char* extension) {
    FTE_ASSERT(joker != nullptr && filename != nullptr && extension != nullptr);
    const char* dot = std::strchr(joker, '.');
    // The extension is not looked at here, so * matches entries with any extension.
    if (dot == nullptr) {
        if (!MatchFilePart(joker, filename, kNameBytes)) return Traced(FALSE);
        return TRUE;
    }
    // The name part of a pattern holds at most 8 characters; a longer one matches nothing.
    const std::size_t namelength = static_cast<std::size_t>(dot - joker);
    if (namelength > static_cast<std::size_t>(kNameBytes)) return Traced(FALSE);
    char name[kNameBytes + 1];
    std::memcpy(name, joker, namelength);
    name[namelength] = '\0';

    if (dot[1] == '\0') {
        if (!IsBlank(extension, kExtensionBytes)) return Traced(FALSE);
    } else if (!MatchFilePart(dot + 1, extension, kExtensionBytes)) {
        return Traced(FALSE);
    }
    if (!MatchFilePart(name, filename, kNameBytes)) return Traced(FALSE);
    return TRUE;
}

}  // namespace tidyfat
