/*
 * Loads whole files into byte vectors and compares two such vectors, by sector or by byte range.
 * Nothing is kept between calls, so a caller can hold one load as a snapshot and compare it with a
 * later one.
 */
#include "tests/support/image_compare.h"

#include <algorithm>
#include <fstream>

namespace tidyfat::testing {

std::vector<std::uint8_t> FileContents(const std::string& path) {
    // Opening at the end makes tellg() give the file's size.
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    if (!in) return {};
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(in.tellg()));
    in.seekg(0);
    if (!in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size())))
        return {};
    return bytes;
}

std::uint64_t DifferingSectors(const std::vector<std::uint8_t>& a,
                               const std::vector<std::uint8_t>& b) {
    const std::size_t longer = std::max(a.size(), b.size());
    std::uint64_t differing = 0;
    for (std::size_t at = 0; at < longer; at += 512) {
        const std::size_t end = std::min(at + 512, longer);
        // A sector cut short in either vector counts without a comparison: with 1000 and 1024
        // bytes, the second sector ends at 1024, past the shorter vector.
        if (end > a.size() || end > b.size() ||
            !std::equal(a.begin() + static_cast<std::ptrdiff_t>(at),
                        a.begin() + static_cast<std::ptrdiff_t>(end),
                        b.begin() + static_cast<std::ptrdiff_t>(at)))
            differing++;
    }
    return differing;
}

bool SameBytes(const std::vector<std::uint8_t>& a, const std::vector<std::uint8_t>& b,
               std::uint64_t from, std::uint64_t to) {
    // Checked first to keep the iterators below in range; an empty range inside both vectors
    // agrees.
    if (to > a.size() || to > b.size() || from > to) return false;
    return std::equal(a.begin() + static_cast<std::ptrdiff_t>(from),
                      a.begin() + static_cast<std::ptrdiff_t>(to),
                      b.begin() + static_cast<std::ptrdiff_t>(from));
}

}  // namespace tidyfat::testing
