/*
 * Folds case for ASCII letters alone, whatever the locale, and compares bounded text through that
 * folding.
 */
#include "engine/support/text_compare.h"

#include "engine/support/engine_assert.h"

namespace tidyfat {

char UpperCaseAscii(char c) {
    return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

char LowerCaseAscii(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

int strnicmp(const char* s1, const char* s2, unsigned n) {
    FTE_ASSERT(s1 != nullptr && s2 != nullptr);
    for (unsigned i = 0; i < n; i++) {
        // Unsigned, so bytes from 0x80 up rank above ASCII even where char is signed.
        const auto c1 = static_cast<unsigned char>(LowerCaseAscii(s1[i]));
        const auto c2 = static_cast<unsigned char>(LowerCaseAscii(s2[i]));
        if (c1 != c2) return c1 - c2;
        if (c1 == 0) return 0;
    }
    return 0;
}

}  // namespace tidyfat
