/*
 * Condenses the state of each cluster into a limited number of cells and draws them as coloured
 * text. MakeDriveMapCells groups neighbouring clusters and lets CellState choose one state for
 * each group; TextDriveMap lays the cells out in rows and adds a legend. ClusterState values serve
 * as indexes into the counts and the symbol table, so the enumeration, kClusterStates and the
 * table must change together.
 */
#include "tidyfat/drive_map.h"

namespace tidyfat::cli {
namespace {

struct TextCell {
    char symbol;
    const char* colour;  // ANSI select-graphic-rendition parameters
};

// Indexed by ClusterState.
constexpr std::array<TextCell, kClusterStates> kTextCells{{
    {'.', "2"},     // free: dim
    {'o', "1;34"},  // consecutive: blue
    {'x', "1;31"},  // fragmented: red
    {'U', "1;32"},  // unmovable: green
    {'B', "1;35"},  // bad: magenta
}};

// `count` cells of one state in one colour.
std::string Coloured(ClusterState state, std::size_t count = 1) {
    const TextCell& cell = kTextCells[static_cast<std::size_t>(state)];
    return std::string("\x1b[") + cell.colour + "m" + std::string(count, cell.symbol) + "\x1b[0m";
}

}  // namespace

// One bad cluster marks the whole cell, and after that one unmovable cluster does, however many
// others share it. Free is shown only when nothing else is present: 1 consecutive and 99 free give
// consecutive. A tie of 3 fragmented and 3 consecutive goes to fragmented.
ClusterState CellState(const std::array<std::uint32_t, kClusterStates>& counts) {
    const auto count = [&](ClusterState state) { return counts[static_cast<std::size_t>(state)]; };
    if (count(ClusterState::Bad) > 0) return ClusterState::Bad;
    if (count(ClusterState::Unmovable) > 0) return ClusterState::Unmovable;
    const std::uint32_t fragmented = count(ClusterState::Fragmented);
    const std::uint32_t consecutive = count(ClusterState::Consecutive);
    if (fragmented == 0 && consecutive == 0) return ClusterState::Free;
    return fragmented >= consecutive ? ClusterState::Fragmented : ClusterState::Consecutive;
}

DriveMapCells MakeDriveMapCells(const std::vector<ClusterState>& states, std::size_t maxCells) {
    DriveMapCells map;
    // Zero would divide by zero below.
    if (maxCells == 0) maxCells = 1;
    // Rounded up so that the cells never exceed maxCells: 1000 states in 512 cells give 1511 / 512
    // = 2 clusters each, hence 500 cells. An empty volume gets 1 and no cells.
    map.clustersPerCell =
        static_cast<std::uint32_t>(states.empty() ? 1 : (states.size() + maxCells - 1) / maxCells);
    for (std::size_t first = 0; first < states.size(); first += map.clustersPerCell) {
        std::array<std::uint32_t, kClusterStates> counts{};
        // The last cell may cover fewer clusters: 5 states in 2 cells are split 3 and 2.
        const std::size_t end = first + map.clustersPerCell < states.size()
                                    ? first + map.clustersPerCell
                                    : states.size();
        for (std::size_t i = first; i < end; i++) counts[static_cast<std::size_t>(states[i])]++;
        map.cells.push_back(CellState(counts));
    }
    return map;
}

const char* StateName(ClusterState state) {
    switch (state) {
        case ClusterState::Free:
            return "free";
        case ClusterState::Consecutive:
            return "consecutive";
        case ClusterState::Fragmented:
            return "fragmented";
        case ClusterState::Unmovable:
            return "unmovable";
        case ClusterState::Bad:
            return "bad";
    }
    return "";
}

std::string TextDriveMap(const std::vector<ClusterState>& states, unsigned columns, unsigned rows) {
    // With zero columns the row loop would not advance.
    if (columns == 0) columns = 1;
    if (rows == 0) rows = 1;
    const DriveMapCells map = MakeDriveMapCells(states, std::size_t{columns} * rows);
    std::string text;
    for (std::size_t row = 0; row < map.cells.size(); row += columns) {
        const std::size_t end = row + columns < map.cells.size() ? row + columns : map.cells.size();
        // Equal neighbours share one pair of escape sequences, which keeps the output short. A
        // stretch stops at the end of its row, so the colour is reset before the line break.
        for (std::size_t i = row; i < end;) {
            std::size_t same = i + 1;
            while (same < end && map.cells[same] == map.cells[i]) same++;
            text += Coloured(map.cells[i], same - i);
            i = same;
        }
        text += '\n';
    }
    // The legend lists each state, including those absent from this map.
    for (unsigned s = 0; s < kClusterStates; s++) {
        const auto state = static_cast<ClusterState>(s);
        text += Coloured(state) + " " + StateName(state) + "  ";
    }
    text += "(1 cell = " + std::to_string(map.clustersPerCell) +
            (map.clustersPerCell == 1 ? " cluster)\n" : " clusters)\n");
    return text;
}

}  // namespace tidyfat::cli
