/*
 * Builds a path in the caller's buffer: the working directory is copied with a closing separator,
 * one level is cut from it for each leading ".." of the relative text, and what remains of that
 * text is appended. Only a ".." at the front is resolved; one further inside is copied as it
 * stands.
 */
#include "engine/support/absolute_path.h"

#include <cstring>

#include "engine/support/engine_assert.h"
#include "engine/support/error_trace.h"
#include "engine/support/types.h"

namespace tidyfat {
namespace {

bool IsSeparator(char c) {
    return c == '\\' || c == '/';
}

const char* SkipCurrentDirs(const char* text) {
    while (text[0] == '.' && IsSeparator(text[1])) text += 2;
    return text;
}

}  // namespace

const char* SkipDots(const char* relative) {
    FTE_ASSERT(relative != nullptr);
    const char* at = SkipCurrentDirs(relative);
    if (at[0] != '.' || at[1] != '.') return nullptr;
    at += 2;
    if (IsSeparator(*at)) at++;
    return SkipCurrentDirs(at);
}

int GetPreviousDir(char* direct) {
    FTE_ASSERT(direct != nullptr);
    std::size_t length = std::strlen(direct);
    if (length > 0 && direct[length - 1] == '/') direct[--length] = '\0';
    if (length > 0 && direct[length - 1] == '\\') direct[--length] = '\0';
    while (length > 0 && !IsSeparator(direct[length - 1])) length--;
    // "C:\" ends here: its separator is stripped first, "C:" has no other, so a root cannot be
    // climbed. The text has then already lost that separator.
    if (length == 0) return FALSE;
    direct[length] = '\0';
    return TRUE;
}

int MakeAbsolutePath(const char* workingdir, const char* relative, char* result) {
    FTE_ASSERT(workingdir != nullptr && relative != nullptr && result != nullptr);
    // Every copy into `result` is measured first: it holds 80 characters and the zero.
    if (IsSeparator(relative[0])) {
        if (std::strlen(relative) > MAX_ABSOLUTE_PATH) return Traced(FALSE);
        std::strcpy(result, relative);
        return TRUE;
    }
    const std::size_t worklength = std::strlen(workingdir);
    if (worklength == 0) return Traced(FALSE);
    const bool separated = IsSeparator(workingdir[worklength - 1]);
    // A directory of 80 characters passes only if it already ends in a separator, since adding one
    // would make 81.
    if (worklength + (separated ? 0 : 1) > MAX_ABSOLUTE_PATH) return Traced(FALSE);
    std::strcpy(result, workingdir);
    if (!separated) std::strcat(result, "\\");

    const char* rest = relative;
    // With "C:\A\B" and "..\..\X", `result` goes from "C:\A\B\" to "C:\A\" to "C:\", and "X" is
    // left to append.
    for (const char* up = SkipDots(rest); up != nullptr; up = SkipDots(rest)) {
        if (!GetPreviousDir(result)) return Traced(FALSE);
        rest = up;
    }
    // Measured after climbing, so levels that were cut off no longer count against the limit.
    if (std::strlen(result) + std::strlen(rest) > MAX_ABSOLUTE_PATH) return Traced(FALSE);
    std::strcat(result, rest);
    return TRUE;
}

}  // namespace tidyfat
