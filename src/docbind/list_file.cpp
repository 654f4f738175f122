#include "docbind/list_file.h"

#include <cctype>
#include <cstring>

namespace tidyfat::docbind {
namespace {

bool IsTrailingBlank(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

bool IsLeadingBlank(char c) {
    return c == ' ' || c == '\t';
}

// Entry numbers are read up to this magnitude; anything larger stays here, which is far
// outside every valid entry number, so an overlong number cannot wrap into a valid one.
constexpr long kNumberCeiling = 1'000'000;

// Reads a decimal number the way atol does: leading white space, an optional sign, then
// digits up to the first non-digit; no digits give 0.
long ReadNumber(const char* text) {
    while (std::isspace(static_cast<unsigned char>(*text))) text++;
    bool negative = false;
    if (*text == '+' || *text == '-') negative = *text++ == '-';
    long value = 0;
    for (; std::isdigit(static_cast<unsigned char>(*text)); text++) {
        value = value * 10 + (*text - '0');
        if (value > kNumberCeiling) value = kNumberCeiling;
    }
    return negative ? -value : value;
}

}  // namespace

bool ReadListLine(std::FILE* list, ListLine& line) {
    return std::fgets(line.data(), kListLineSize, list) != nullptr;
}

void TrimLine(char* line) {
    std::size_t length = std::strlen(line);
    while (length > 0 && IsTrailingBlank(line[length - 1])) line[--length] = '\0';
    std::size_t first = 0;
    while (IsLeadingBlank(line[first])) first++;
    if (first > 0) std::memmove(line, line + first, length - first + 1);
    if (line[0] == '#') line[0] = '\0';
}

int ParseEntry(const char* line, const char** filename, long* number) {
    const char* colon = std::strchr(line, ':');
    if (colon == nullptr || colon == line || colon[1] == '\0') return 1;
    *number = ReadNumber(line);
    *filename = colon + 1;
    return 0;
}

long CountEntries(std::FILE* list) {
    std::rewind(list);
    long count = 0;
    ListLine line{};
    while (ReadListLine(list, line)) {
        TrimLine(line.data());
        if (line[0] != '\0') count++;
    }
    return std::ferror(list) ? -1 : count;
}

}  // namespace tidyfat::docbind
