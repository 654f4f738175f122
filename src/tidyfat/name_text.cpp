#include "tidyfat/name_text.h"

#include <iconv.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>

namespace tidyfat::cli {
namespace {

// The DOS and Windows code pages whose lower half is ASCII, as glibc's
// converter (the one mtools uses) knows them by "CP<number>". 864 is left out:
// its 0x25 is not '%'.
constexpr std::array<int, 29> kCodePages{437,  737,  775,  850,  852,  855,  857,  858,  860, 861,
                                         862,  863,  865,  866,  869,  874,  932,  936,  949, 950,
                                         1250, 1251, 1252, 1253, 1254, 1255, 1256, 1257, 1258};

constexpr char32_t kReplacement = 0xFFFD;
constexpr std::uint8_t kLowerBase = 0x08;       // byte 12: the name part is lower case
constexpr std::uint8_t kLowerExtension = 0x10;  // byte 12: the extension is lower case

const iconv_t kNoConverter = reinterpret_cast<iconv_t>(-1);

// The converter from the chosen code page, opened on first use.
int chosenCodePage = kDefaultCodePage;
iconv_t converter = kNoConverter;

iconv_t OpenConverter(int codePage) {
    const std::string name = "CP" + std::to_string(codePage);
    return iconv_open("UTF-32LE", name.c_str());
}

iconv_t Converter() {
    if (converter == kNoConverter) converter = OpenConverter(chosenCodePage);
    return converter;
}

// The code points that `bytes` stand for in the chosen code page.
std::u32string Decode(std::string_view bytes) {
    std::u32string out;
    const iconv_t cd = Converter();
    if (cd == kNoConverter) {  // no converter on this system: ASCII only
        for (const char c : bytes)
            out += static_cast<unsigned char>(c) < 0x80 ? static_cast<char32_t>(c) : kReplacement;
        return out;
    }
    (void)iconv(cd, nullptr, nullptr, nullptr, nullptr);
    std::string in(bytes);
    char* from = in.data();
    std::size_t left = in.size();
    while (left > 0) {
        std::array<std::uint32_t, 16> units{};
        char* to = reinterpret_cast<char*>(units.data());
        std::size_t room = sizeof units;
        const std::size_t done = iconv(cd, &from, &left, &to, &room);
        const int error = errno;
        for (std::size_t i = 0; i < (sizeof units - room) / 4; i++)
            out += static_cast<char32_t>(units[i]);
        if (done != static_cast<std::size_t>(-1) || error == E2BIG) continue;
        // A byte the code page does not define, or a sequence cut short.
        out += kReplacement;
        from++;
        left--;
        (void)iconv(cd, nullptr, nullptr, nullptr, nullptr);
    }
    return out;
}

// The lower-case letter of `c` in the scripts of the code pages above.
char32_t ToLower(char32_t c) {
    if ((c >= 'A' && c <= 'Z') || (c >= 0xC0 && c <= 0xDE && c != 0xD7)) return c + 0x20;
    if ((c >= 0x100 && c <= 0x137) || (c >= 0x14A && c <= 0x177)) return c | 1;
    if ((c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E)) return c + (c & 1);
    if (c == 0x130) return 'i';
    if (c == 0x178) return 0xFF;
    if (c == 0x1A0 || c == 0x1AF) return c + 1;  // Vietnamese O and U with horn
    if (c == 0x386) return 0x3AC;
    if (c >= 0x388 && c <= 0x38A) return c + 37;
    if (c == 0x38C) return 0x3CC;
    if (c == 0x38E || c == 0x38F) return c + 63;
    if ((c >= 0x391 && c <= 0x3AB && c != 0x3A2) || (c >= 0x410 && c <= 0x42F)) return c + 0x20;
    if (c >= 0x400 && c <= 0x40F) return c + 0x50;
    if (c == 0x490) return 0x491;
    if (c >= 0xFF21 && c <= 0xFF3A) return c + 0x20;  // full-width Latin
    return c;
}

bool IsControl(char32_t c) {
    return c < 0x20 || (c >= 0x7F && c < 0xA0);
}

void AppendUtf8(std::string* out, char32_t c) {
    if (IsControl(c) || (c >= 0xD800 && c < 0xE000) || c > 0x10FFFF) c = kReplacement;
    if (c < 0x80) {
        *out += static_cast<char>(c);
    } else if (c < 0x800) {
        *out += static_cast<char>(0xC0 | c >> 6);
        *out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        *out += static_cast<char>(0xE0 | c >> 12);
        *out += static_cast<char>(0x80 | (c >> 6 & 0x3F));
        *out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        *out += static_cast<char>(0xF0 | c >> 18);
        *out += static_cast<char>(0x80 | (c >> 12 & 0x3F));
        *out += static_cast<char>(0x80 | (c >> 6 & 0x3F));
        *out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

std::string_view WithoutTrailing(std::string_view text, std::string_view blanks) {
    const std::size_t end = text.find_last_not_of(blanks);
    return end == std::string_view::npos ? std::string_view{} : text.substr(0, end + 1);
}

// One part of an 8.3 name, lower case when its bit says so.
std::string NamePart(std::string_view bytes, bool lower) {
    std::string out;
    for (const char32_t c : Decode(bytes)) AppendUtf8(&out, lower ? ToLower(c) : c);
    return out;
}

// The code point of the UTF-8 sequence at `at`, and its length; length 1 and
// U+FFFD for a byte that does not start a valid sequence.
char32_t NextCodePoint(std::string_view text, std::size_t at, std::size_t* length) {
    const auto lead = static_cast<unsigned char>(text[at]);
    *length = 1;
    if (lead < 0x80) return lead;
    const std::size_t size = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC2 ? 2 : 0;
    if (size == 0 || lead > 0xF4 || at + size > text.size()) return kReplacement;
    char32_t c = lead & (0x7F >> size);
    for (std::size_t n = 1; n < size; n++) {
        const auto next = static_cast<unsigned char>(text[at + n]);
        if ((next & 0xC0) != 0x80) return kReplacement;
        c = c << 6 | (next & 0x3F);
    }
    const char32_t least = size == 2 ? 0x80 : size == 3 ? 0x800 : 0x10000;
    if (c < least || c > 0x10FFFF || (c >= 0xD800 && c < 0xE000)) return kReplacement;
    *length = size;
    return c;
}

// U+00C0 to U+017F without their accents.
constexpr std::string_view kLatinBases =
    "AAAAAAACEEEEIIIIDNOOOOO?OUUUUYTsaaaaaaaceeeeiiiidnooooo?ouuuuyty"
    "AaAaAaCcCcCcCcDdDdEeEeEeEeEeGgGgGgGgHhHhIiIiIiIiIiIiJjKkkLlLlLlL"
    "lLlNnNnNnnNnOoOoOoOoRrRrRrSsSsSsSsTtTtTtUuUuUuUuUuUuWwYyYZzZzZzs";

}  // namespace

std::string KnownCodePages() {
    std::string list;
    for (const int page : kCodePages) list += (list.empty() ? "" : ", ") + std::to_string(page);
    return list;
}

bool UseCodePage(int codePage) {
    bool known = false;
    for (const int page : kCodePages) known = known || page == codePage;
    if (!known) return false;
    const iconv_t opened = OpenConverter(codePage);
    if (opened == kNoConverter) return false;
    if (converter != kNoConverter) (void)iconv_close(converter);
    converter = opened;
    chosenCodePage = codePage;
    return true;
}

std::string OemToUtf8(std::string_view bytes) {
    return NamePart(bytes, false);
}

std::string ShortNameText(std::string_view name, std::string_view extensionBytes,
                          std::uint8_t caseBits) {
    std::string base(WithoutTrailing(name, " "));
    if (!base.empty() && base[0] == '\x05') base[0] = '\xE5';  // 0xE5 would mark it deleted
    const std::string_view extension = WithoutTrailing(extensionBytes, " ");
    std::string text = NamePart(base, (caseBits & kLowerBase) != 0);
    if (!extension.empty()) text += "." + NamePart(extension, (caseBits & kLowerExtension) != 0);
    return text;
}

std::string LabelText(std::string_view field) {
    return OemToUtf8(WithoutTrailing(field, std::string_view(" \0", 2)));
}

std::string Utf16ToUtf8(std::u16string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); i++) {
        char32_t c = text[i];
        if (c >= 0xD800 && c < 0xDC00 && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
            text[i + 1] < 0xE000) {
            c = 0x10000 + ((c - 0xD800) << 10) + (text[i + 1] - 0xDC00U);
            i++;
        }
        AppendUtf8(&out, c);  // a lone surrogate becomes U+FFFD there
    }
    return out;
}

std::string ValidUtf8(std::string_view text) {
    std::string out;
    for (std::size_t i = 0, length = 1; i < text.size(); i += length) {
        const char32_t c = NextCodePoint(text, i, &length);
        if (c == kReplacement && length == 1)
            out += "\uFFFD";
        else
            out.append(text.substr(i, length));
    }
    return out;
}

std::string AsciiFallback(std::string_view utf8) {
    std::string out;
    for (std::size_t i = 0, length = 1; i < utf8.size(); i += length) {
        const char32_t c = NextCodePoint(utf8, i, &length);
        if (c < 0x80)
            out += static_cast<char>(c);
        else
            out += c >= 0xC0 && c < 0x180 ? kLatinBases[c - 0xC0] : '?';
    }
    return out;
}

}  // namespace tidyfat::cli
