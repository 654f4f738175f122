#pragma once
// Decoding PNG pictures that a program wrote, to check their size, the colours
// of their pixels and their text chunks.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace tidyfat::testing {

struct Picture {
    unsigned width = 0;
    unsigned height = 0;
    std::vector<std::uint8_t> rgb;             // 3 bytes a pixel, row after row
    std::map<std::string, std::string> texts;  // text chunks, key to text

    struct Pixel {
        std::uint8_t r, g, b;
        bool operator==(const Pixel&) const = default;
    };
    [[nodiscard]] Pixel At(unsigned x, unsigned y) const {
        const std::uint8_t* p = &rgb[(std::size_t{y} * width + x) * 3];
        return {p[0], p[1], p[2]};
    }
};

// Reads the picture at `path` as 8-bit RGB. Throws std::runtime_error when it
// cannot be read or is no PNG.
[[nodiscard]] Picture ReadPng(const std::string& path);

}  // namespace tidyfat::testing
