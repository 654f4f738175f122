#pragma once
// Reading and writing virtual files at any byte position. Byte p of a file lies
// in cluster p / B of its chain at byte 4 + p % B of that cluster (B = S * 512 - 4).
// Each file caches one block of VFS_CACHE_BYTES bytes and writes it back when an
// access needs another block; bytes of a request that run past the end of the
// held block go straight to or from the clusters.

#include <cstdint>

#include "engine/support/types.h"
#include "engine/vfs/virtual_file.h"

namespace tidyfat {

// Writes `length` bytes at `pos` through the cache, growing the file as needed.
[[nodiscard]] int WriteVirtualFile(VirtualDirectoryEntry* entry, std::uint32_t pos, char* data,
                                   std::uint32_t length);
// Reads `length` bytes at `pos` through the cache. Bytes inside the held block
// are served without a length check; bytes from the clusters must lie in the file.
[[nodiscard]] int ReadVirtualFile(VirtualDirectoryEntry* entry, std::uint32_t pos, char* data,
                                  std::uint32_t length);

// Uncached write straight to the clusters, growing the file when it runs past its end.
[[nodiscard]] int RealyWriteVirtualFile(VirtualDirectoryEntry* entry, std::uint32_t pos, char* data,
                                        std::uint32_t length);
// Uncached read straight from the clusters; FALSE when it runs past the file's end.
[[nodiscard]] int RealyReadVirtualFile(VirtualDirectoryEntry* entry, std::uint32_t pos, char* data,
                                       std::uint32_t length);
// Appends zeroed clusters (the highest usable free ones) until the chain holds
// `newlength` bytes; `start` is the file's first cluster. Leaves `length` alone.
[[nodiscard]] int Ensurelength(VirtualDirectoryEntry* entry, RDWRHandle handle, CLUSTER start,
                               std::uint32_t newlength);
// Cluster `n` of the chain counted from `start`; 0 on failure or when the chain
// ends or leaves the data area first.
[[nodiscard]] CLUSTER GetNthRealCluster(VirtualDirectoryEntry* entry, CLUSTER start,
                                        std::uint32_t n);

}  // namespace tidyfat
