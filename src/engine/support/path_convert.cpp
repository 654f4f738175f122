#include "engine/support/path_convert.h"

#include <cstring>

#include "engine/support/engine_assert.h"
#include "engine/support/text_compare.h"

namespace tidyfat {
namespace {

constexpr std::size_t kNameBytes = 8;
constexpr std::size_t kExtensionBytes = 3;

// Filler of the name of a component that does not fit the 8.3 layout. Cutting
// such a name to 8 + 3 characters would make it match another file (a lookup of
// LONGNAME1.TXT would find LONGNAME.TXT), so it is turned into a form that no
// file's entry carries: the path separator can never be part of a component, and
// FAT allows it in no short name.
constexpr char kUnmatchable = '/';

void PutPadded(char* to, std::size_t size, const char* from, std::size_t length) {
    for (std::size_t i = 0; i < size; i++) to[i] = i < length ? UpperCaseAscii(from[i]) : ' ';
}

std::size_t WithoutTrailingSpaces(const char* text, std::size_t length) {
    while (length > 0 && text[length - 1] == ' ') length--;
    return length;
}

}  // namespace

void ConvertUserPath(const char* path, char* filename, char* extension) {
    FTE_ASSERT(path != nullptr && filename != nullptr && extension != nullptr);
    if (path[0] == '.') return;
    const std::size_t component = std::strcspn(path, "\\/");
    const auto* dot = static_cast<const char*>(std::memchr(path, '.', component));
    const std::size_t namelength = dot ? static_cast<std::size_t>(dot - path) : component;
    const char* ext = dot ? dot + 1 : path + component;
    const std::size_t extlength = static_cast<std::size_t>(path + component - ext);

    if (namelength > kNameBytes || extlength > kExtensionBytes) {
        std::memset(filename, kUnmatchable, kNameBytes);
        std::memset(extension, kUnmatchable, kExtensionBytes);
        return;
    }
    PutPadded(filename, kNameBytes, path, namelength);
    PutPadded(extension, kExtensionBytes, ext, extlength);
}

void ConvertEntryPath(char* path, const char* filename, const char* extension) {
    FTE_ASSERT(path != nullptr && filename != nullptr && extension != nullptr);
    // A name of eight spaces gives an empty name part: ".EXT", or "" with a
    // blank extension. The engine makes no such entry.
    const std::size_t namelength = WithoutTrailingSpaces(filename, kNameBytes);
    std::memcpy(path, filename, namelength);
    std::size_t at = namelength;
    const std::size_t extlength = WithoutTrailingSpaces(extension, kExtensionBytes);
    if (extlength > 0) {
        path[at++] = '.';
        std::memcpy(path + at, extension, extlength);
        at += extlength;
    }
    path[at] = '\0';
}

}  // namespace tidyfat
