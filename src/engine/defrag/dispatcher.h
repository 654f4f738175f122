#pragma once
// The method dispatcher: runs one defragmentation method on the host's current
// volume, then the end sequence that leaves the volume consistent.

namespace tidyfat {

// Method numbers.
inline constexpr int METHOD_FULL = 1;             // every movable file packed from the start
inline constexpr int METHOD_UNFRAGMENT = 2;       // fragmented files made consecutive
inline constexpr int METHOD_FILES_FIRST = 3;      // files first, then directories
inline constexpr int METHOD_DIRS_FIRST = 4;       // directories first, then files
inline constexpr int METHOD_DIRS_WITH_FILES = 5;  // each directory followed by its files
inline constexpr int METHOD_CRUNCH = 6;           // all movable data packed, not made consecutive

// Runs `method` on GetCurrentVolumeHandle(); the method's result, FALSE without
// a current volume or when the other FATs could not be brought up to date.
[[nodiscard]] int DefragFAT(int method);

}  // namespace tidyfat
