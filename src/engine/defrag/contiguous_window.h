#pragma once
// Choosing where a chain is to lie as one extent: the stretch of as many
// clusters as the chain has that holds no bad or unmovable cluster and as
// little of other chains as can be. Works on a picture of the volume in
// memory; touches no disk.

#include <cstdint>
#include <vector>

#include "engine/support/types.h"

namespace tidyfat {

// What a cluster holds, as the choice sees it.
enum class WindowCell : std::uint8_t {
    kFree,
    kOther,      // a movable cluster of another chain
    kOwn,        // a cluster of the chain to be made whole
    kForbidden,  // bad or unmovable: no extent may cover it
};

struct WindowChoice {
    bool found = false;              // a stretch holds no bad or unmovable cluster
    CLUSTER start = 0;               // the chosen stretch's first cluster
    std::uint32_t other = 0;         // clusters of other chains in it, to be moved out
    std::uint32_t inPlace = 0;       // clusters of the chain already where they belong
    std::uint32_t longestClear = 0;  // the longest run of cells free of bad and unmovable ones
};

// `cells[i]` describes cluster i + 2; `chain` lists the chain's clusters in
// order. Among the stretches of chain.size() clusters without a bad or
// unmovable cluster, the one with the fewest clusters of other chains wins,
// then the one whose filling moves the fewest clusters, then the lowest.
[[nodiscard]] WindowChoice ChooseWindow(const std::vector<WindowCell>& cells,
                                        const std::vector<CLUSTER>& chain);

}  // namespace tidyfat
