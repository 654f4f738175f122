#pragma once
// The drive map as a PNG picture: one panel per map side by side (before and
// after a run, or one for the volume as it is), each a grid of square cells
// under a title, and a legend below. The number of cells is capped, so a
// floppy and a large FAT32 volume give pictures of about the same size; more
// clusters make more clusters per cell. The picture carries the clusters per
// cell in a text chunk "Clusters per cell". Above the panels go up to three
// caption lines (the volume, where it lies, the run); the font has only ASCII
// glyphs, so they are drawn with Latin letters stripped of their accents and
// '?' for other characters, and cut at the left to the picture's width; the
// text chunk "Description" holds them whole, in UTF-8.

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "tidyfat/drive_map.h"

namespace tidyfat::cli {

// Layout in pixels.
inline constexpr unsigned kPictureColumns = 64;  // cells in a row
inline constexpr unsigned kPictureMaxRows = 64;  // at most 4096 cells
inline constexpr unsigned kCellPixels = 8;       // the side of a cell
inline constexpr unsigned kCellPitch = 9;        // from one cell to the next
inline constexpr unsigned kPictureMargin = 16;
inline constexpr unsigned kPanelGap = 32;
inline constexpr unsigned kTextLine = 22;     // a line of text
inline constexpr unsigned kCaptionLines = 3;  // room kept for them
inline constexpr unsigned kTitlesTop = kPictureMargin + kCaptionLines * kTextLine + 8;
inline constexpr unsigned kCellsTop = kTitlesTop + kTextLine;  // below the titles
inline constexpr unsigned kPanelWidth = kPictureColumns * kCellPitch - 1;

struct Rgb {
    std::uint8_t r, g, b;
    bool operator==(const Rgb&) const = default;
};

inline constexpr Rgb kBackground{0xFF, 0xFF, 0xFF};
inline constexpr Rgb kCaption{0x00, 0x00, 0x00};
// Indexed by ClusterState: free, consecutive, fragmented, unmovable, bad.
inline constexpr std::array<Rgb, kClusterStates> kStateColours{{
    {0xE0, 0xE0, 0xE0},
    {0x2F, 0x6F, 0xD0},
    {0xD8, 0x3A, 0x34},
    {0x2E, 0x9E, 0x4F},
    {0x44, 0x44, 0x44},
}};

// The left pixel column of panel `panel` (0 is the left one).
[[nodiscard]] inline unsigned PanelLeft(unsigned panel) {
    return kPictureMargin + panel * (kPanelWidth + kPanelGap);
}

struct MapPanel {
    std::string title;
    std::vector<ClusterState> states;  // of every cluster, states[i] is cluster i + 2
};

// Writes the picture of the panels (all of one volume, so of one cluster
// count) to `path`, under the lines of `caption` (at most kCaptionLines, in
// UTF-8). True, or false with the reason in `error`.
[[nodiscard]] bool WriteMapPicture(const std::string& path, const std::vector<MapPanel>& panels,
                                   std::string* error,
                                   const std::vector<std::string>& caption = {});

}  // namespace tidyfat::cli
