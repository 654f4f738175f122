// Where a chain is to lie as one extent, chosen on pictures of small volumes:
// '.' free, 'x' another chain, 'o' the chain itself, '#' bad or unmovable; the
// first cell is cluster 2.

#include "engine/defrag/contiguous_window.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

namespace tidyfat {
namespace {

std::vector<WindowCell> Cells(const std::string& picture) {
    std::vector<WindowCell> cells;
    for (const char c : picture)
        cells.push_back(c == '.'   ? WindowCell::kFree
                        : c == 'x' ? WindowCell::kOther
                        : c == 'o' ? WindowCell::kOwn
                                   : WindowCell::kForbidden);
    return cells;
}

struct WindowCase {
    const char* name;
    const char* picture;
    std::vector<CLUSTER> chain;
    bool found;
    CLUSTER start;
    std::uint32_t other;
    std::uint32_t inPlace;
    std::uint32_t longestClear;
};

void PrintTo(const WindowCase& c, std::ostream* os) {
    *os << c.name;
}

class ChooseWindowTest : public ::testing::TestWithParam<WindowCase> {};

TEST_P(ChooseWindowTest, PicksTheStretchThatMovesLeast) {
    const WindowCase& c = GetParam();
    const WindowChoice choice = ChooseWindow(Cells(c.picture), c.chain);
    EXPECT_EQ(choice.found, c.found);
    EXPECT_EQ(choice.longestClear, c.longestClear);
    if (c.found) {
        EXPECT_EQ(choice.start, c.start);
        EXPECT_EQ(choice.other, c.other);
        EXPECT_EQ(choice.inPlace, c.inPlace);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Pictures, ChooseWindowTest,
    ::testing::Values(
        // Its first cluster stays, the second moves next to it (the lowest of
        // two stretches that each move one cluster).
        WindowCase{"KeepsWhatIsInPlace", "o.o....", {2, 4}, true, 2, 0, 1, 7},
        // A bad cluster between the pieces: the first free pair beyond wins
        // over the pair that would keep the second piece in place but hold
        // the first piece's cluster.
        WindowCase{"StepsOverBadClusters", "o#o..", {2, 4}, true, 5, 0, 0, 3},
        // Other data is not touched while free space will do.
        WindowCase{"LeavesOtherChainsAlone", "oxo...", {2, 4}, true, 5, 0, 0, 6},
        // Nearly full: one cluster of another chain must go; of the two
        // stretches that ask that, the lower.
        WindowCase{"MovesTheFewestOtherClusters", "oxxo#", {2, 5}, true, 2, 1, 1, 4},
        // The chain's clusters the wrong way round: in place for no stretch.
        WindowCase{"ReversedChain", "oo", {3, 2}, true, 2, 0, 0, 2},
        // Every stretch of two holds a bad or unmovable cluster.
        WindowCase{"NoClearStretch", "o#o#", {2, 4}, false, 0, 0, 0, 1},
        // Longer than the volume.
        WindowCase{"LongerThanTheVolume", "oo", {2, 3, 4}, false, 0, 0, 0, 2}),
    [](const ::testing::TestParamInfo<WindowCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tidyfat
