#include "engine/defrag/contiguous_window.h"

#include <algorithm>
#include <tuple>

namespace tidyfat {

WindowChoice ChooseWindow(const std::vector<WindowCell>& cells, const std::vector<CLUSTER>& chain) {
    WindowChoice best;
    std::uint32_t clear = 0;
    for (const WindowCell cell : cells) {
        clear = cell == WindowCell::kForbidden ? 0 : clear + 1;
        if (clear > best.longestClear) best.longestClear = clear;
    }
    const std::size_t n = chain.size();
    if (n == 0 || n > cells.size()) return best;

    // Each cluster of the chain is in place for exactly one stretch: the one
    // that starts `i` clusters below the chain's cluster i.
    std::vector<CLUSTER> starts;
    starts.reserve(n);
    for (std::size_t i = 0; i < n; i++)
        if (chain[i] >= 2 + i) starts.push_back(static_cast<CLUSTER>(chain[i] - i));
    std::sort(starts.begin(), starts.end());
    std::size_t nextStart = 0;

    std::uint32_t forbidden = 0, other = 0, own = 0;
    // The counts of the cells of the stretch, as a cell enters or leaves it.
    const auto count = [&](std::size_t at, bool enters) {
        std::uint32_t* counter = nullptr;
        switch (cells[at]) {
            case WindowCell::kForbidden:
                counter = &forbidden;
                break;
            case WindowCell::kOther:
                counter = &other;
                break;
            case WindowCell::kOwn:
                counter = &own;
                break;
            case WindowCell::kFree:
                return;
        }
        if (enters)
            ++*counter;
        else
            --*counter;
    };
    for (std::size_t i = 0; i < n; i++) count(i, true);

    std::tuple<std::uint32_t, std::uint64_t, CLUSTER> bestKey{};
    for (std::size_t lo = 0;; lo++) {
        const CLUSTER start = static_cast<CLUSTER>(lo + 2);
        while (nextStart < starts.size() && starts[nextStart] < start) nextStart++;
        std::uint32_t inPlace = 0;
        while (nextStart < starts.size() && starts[nextStart] == start) {
            inPlace++;
            nextStart++;
        }
        if (forbidden == 0) {
            // Clusters written: the other chains' and the chain's own that must
            // leave the stretch, and the chain's clusters moved into it.
            const std::uint64_t moves = std::uint64_t{other} + (own - inPlace) + (n - inPlace);
            const std::tuple<std::uint32_t, std::uint64_t, CLUSTER> key{other, moves, start};
            if (!best.found || key < bestKey) {
                best.found = true;
                best.start = start;
                best.other = other;
                best.inPlace = inPlace;
                bestKey = key;
            }
        }
        if (lo + n >= cells.size()) break;
        count(lo, false);
        count(lo + n, true);
    }
    return best;
}

}  // namespace tidyfat
