#pragma once
// Reading and writing virtual files at any byte position. A file held in memory
// is read and written there. In a spilled file byte p lies in cluster p / B of
// its chain at byte 4 + p % B of that cluster (B = S * 512 - 4), reached through
// the file's cache (vfs_cache.h). Either way a file holds ceil(length / B)
// clusters, and grows by the same clusters at the same moments.

#include <cstdint>

#include "engine/support/types.h"
#include "engine/vfs/virtual_file.h"

namespace tidyfat {

// Writes `length` bytes at `pos`, growing the file first as needed.
[[nodiscard]] int WriteVirtualFile(VirtualDirectoryEntry* entry, std::uint32_t pos, char* data,
                                   std::uint32_t length);
// Reads `length` bytes at `pos`. Bytes past the end read as zeros, unless the
// file has no cache: then the read fails as RealyReadVirtualFile does.
[[nodiscard]] int ReadVirtualFile(VirtualDirectoryEntry* entry, std::uint32_t pos, char* data,
                                  std::uint32_t length);

// Write past any cache (what it holds of these bytes is written back first),
// growing the file when it runs past its end. A held file is written in memory.
[[nodiscard]] int RealyWriteVirtualFile(VirtualDirectoryEntry* entry, std::uint32_t pos, char* data,
                                        std::uint32_t length);
// Read past any cache; FALSE when it runs past the file's end.
[[nodiscard]] int RealyReadVirtualFile(VirtualDirectoryEntry* entry, std::uint32_t pos, char* data,
                                       std::uint32_t length);
// Appends clusters (the highest usable free ones) until the chain holds
// `newlength` bytes; `start` is the file's first cluster. Leaves `length` alone.
// A held file takes memory for them, or spills when the budget has no room; a
// spilled file zeroes each new cluster and links it.
[[nodiscard]] int Ensurelength(VirtualDirectoryEntry* entry, RDWRHandle handle, CLUSTER start,
                               std::uint32_t newlength);
// Cluster `n` of the chain counted from `start`, a cluster of the chain; 0 when
// the chain ends first or `start` is not in it.
[[nodiscard]] CLUSTER GetNthRealCluster(VirtualDirectoryEntry* entry, CLUSTER start,
                                        std::uint32_t n);

}  // namespace tidyfat
