#pragma once
// Names on a FAT volume as users see them, in UTF-8: long names from their
// UTF-16, 8.3 names and labels through a DOS code page (850 unless another is
// chosen, as in mtools and the Linux vfat driver), with the lower-case bits of
// byte 12 that Windows and Linux honour. What the engine prints itself keeps
// its own bytes; these texts are for the reports.

#include <cstdint>
#include <string>
#include <string_view>

namespace tidyfat::cli {

inline constexpr int kDefaultCodePage = 850;

// The code pages 8.3 names can be read through: "437, 737, ...".
[[nodiscard]] std::string KnownCodePages();
// From now on 8.3 names and labels are read through code page `codePage`.
// False, with the choice unchanged, when it is none of KnownCodePages() or the
// system's converter lacks it.
[[nodiscard]] bool UseCodePage(int codePage);

// Bytes in the chosen code page as UTF-8. A byte or sequence the code page
// does not define, and a control character, become U+FFFD.
[[nodiscard]] std::string OemToUtf8(std::string_view bytes);
// The 8.3 name of an entry as the user sees it, from its 8 name and 3 extension
// bytes, blank-padded, and its byte 12 ("readme.txt" when byte 12 says both
// parts are lower case; a first byte 0x05 stands for 0xE5).
[[nodiscard]] std::string ShortNameText(std::string_view name, std::string_view extension,
                                        std::uint8_t caseBits);
// A label field (11 bytes, blank-padded) as text, blanks at the end cut.
[[nodiscard]] std::string LabelText(std::string_view field);
// UTF-16 as UTF-8: surrogate pairs joined; a lone surrogate and a control
// character become U+FFFD.
[[nodiscard]] std::string Utf16ToUtf8(std::u16string_view text);
// `text` with every byte that is not part of valid UTF-8 replaced by U+FFFD
// (a path as the command line gave it may hold such bytes).
[[nodiscard]] std::string ValidUtf8(std::string_view text);
// For a font of ASCII glyphs: ASCII as it is, Latin letters without their
// accents ("É" is "E"), every other character one '?'.
[[nodiscard]] std::string AsciiFallback(std::string_view utf8);

}  // namespace tidyfat::cli
