#pragma once
// The bytes of a virtual file held in memory, within the engine's memory budget
// (memory_budget.h): taken when the file claims its clusters, taken again when
// it grows, given back when it is deleted. A file whose bytes do not fit spills:
// its bytes go into its clusters, and from then on it lives there.

#include <cstdint>

#include "engine/vfs/virtual_file.h"

namespace tidyfat {

// Holds `bytes` bytes for the file in memory (the room of its clusters), the
// bytes held so far kept and the rest zeros. False, changing nothing, when the
// file has spilled, the budget has no room or the memory cannot be had.
[[nodiscard]] bool HoldVirtualFileBytes(VirtualDirectoryEntry* entry, std::uint64_t bytes);
// Lets the held bytes go and gives them back to the budget.
void ReleaseVirtualFileBytes(VirtualDirectoryEntry* entry);
// Writes the held bytes into the file's clusters, each cluster whole with its
// link as vfs_cluster.h lays it out, then lets them go: the file has spilled.
// FALSE, the file still held and whole, when a write fails.
[[nodiscard]] int SpillVirtualFile(VirtualDirectoryEntry* entry);

}  // namespace tidyfat
