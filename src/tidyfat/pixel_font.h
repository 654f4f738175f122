#pragma once
// A small bitmap font for the captions of pictures: 5 x 7 pixels per glyph,
// upper-case letters, digits and a few signs (ASCII only).

#include <cstdint>

namespace tidyfat::cli {

inline constexpr unsigned kGlyphWidth = 5;
inline constexpr unsigned kGlyphHeight = 7;

// The seven rows of the glyph for `c`, top first; bit 4 of a row is its left
// pixel. Lower-case letters are shown upper-case; a character without a glyph
// gets the one of '?'.
[[nodiscard]] const std::uint8_t* GlyphRows(char c);

}  // namespace tidyfat::cli
