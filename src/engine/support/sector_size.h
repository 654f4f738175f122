#pragma once
// The sector size of every volume the engine opens, and the most sectors one
// transfer moves.

namespace tidyfat {

// The engine handles 512-byte sectors only, and at most 127 per transfer.
inline constexpr unsigned BYTES_PER_SECTOR = 512;
inline constexpr int MAX_SECTORS_PER_TRANSFER = 127;

}  // namespace tidyfat
