#pragma once
// The drive map: the clusters of a volume shown as a grid of cells, each cell a
// range of clusters. A cell shows the most telling state among its clusters:
// bad when one of them is bad, else unmovable when one is, else free when all
// are free, else fragmented or consecutive, whichever more of its used
// clusters are (fragmented on a tie).

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "tidyfat/volume_analysis.h"

namespace tidyfat::cli {

struct DriveMapCells {
    std::uint32_t clustersPerCell = 1;  // the last cell may hold fewer
    std::vector<ClusterState> cells;
};

// The state a cell shows, from how many of its clusters are in each state.
[[nodiscard]] ClusterState CellState(const std::array<std::uint32_t, kClusterStates>& counts);
// The cells of `states` (states[i] is cluster i + 2): at most `maxCells`, as
// few clusters per cell as that allows.
[[nodiscard]] DriveMapCells MakeDriveMapCells(const std::vector<ClusterState>& states,
                                              std::size_t maxCells);
// The name of a state in the legend: "free", "consecutive", ...
[[nodiscard]] const char* StateName(ClusterState state);

// The drive map for a terminal: rows of at most `columns` coloured cells (ANSI
// colours; the characters alone tell the states too), at most `rows` of them,
// and a legend line. Every line ends with a line end.
[[nodiscard]] std::string TextDriveMap(const std::vector<ClusterState>& states, unsigned columns,
                                       unsigned rows);

}  // namespace tidyfat::cli
