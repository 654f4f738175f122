#pragma once
// Cluster-level access for virtual files. A virtual file lives in clusters the
// FAT shows as free; bytes 0-3 of each of its clusters hold the link to the next
// one (32-bit little-endian, 0 in the last), the rest of the cluster holds data.
// Partial sectors and links go through one process-wide sector buffer; whole
// sectors of a cluster move in one transfer. Writes use area WR_DATA.

#include <cstdint>

#include "engine/support/types.h"
#include "engine/volume/rdwr_handle.h"

namespace tidyfat {

// Bytes of a cluster taken by the link.
inline constexpr std::uint32_t VIRTUAL_LINK_BYTES = 4;

// Data bytes one cluster holds in a virtual file (S * 512 - 4); 0 on failure.
[[nodiscard]] std::uint32_t GetVirtualClusterBytes(RDWRHandle handle);
// TRUE when `cluster` is a cluster of the data area (2 to GetLabelsInFat - 1);
// FALSE when it is not or the geometry cannot be read.
[[nodiscard]] int IsDataCluster(RDWRHandle handle, CLUSTER cluster);

// Writes `next` as the link of `current` (read-modify-write of its first sector).
[[nodiscard]] int SetNextCluster(RDWRHandle handle, CLUSTER current, CLUSTER next);
// Reads the link of `current`: 0 ends the chain; any other value must name a
// data cluster, else the link is damaged (FTE_FILESYSTEM_BAD) and FALSE returned.
[[nodiscard]] int GetNextCluster(RDWRHandle handle, CLUSTER current, CLUSTER* next);
// Writes zeros over every sector of `cluster`, its link included.
[[nodiscard]] int ZeroCluster(RDWRHandle handle, CLUSTER cluster);

// Reads `length` bytes at byte offset `start` of `cluster` into `data`;
// start + length must not exceed the cluster size.
[[nodiscard]] int ReadVirtualCluster(RDWRHandle handle, CLUSTER currentcluster, std::uint32_t start,
                                     std::uint32_t length, char* data);
// Writes `length` bytes from `data` at byte offset `start` of `cluster`; the
// partial first and last sectors are read, changed and written back.
[[nodiscard]] int WriteVirtualCluster(RDWRHandle handle, CLUSTER currentcluster,
                                      std::uint32_t start, std::uint32_t length, char* data);

// Reads or writes `count` whole clusters from `first` on, which lie side by side
// on the disk, from or into `data` (count * S * 512 bytes), in transfers of at
// most MAX_SECTORS_PER_TRANSFER sectors. Refuses clusters outside the data area.
[[nodiscard]] int ReadClusterRun(RDWRHandle handle, CLUSTER first, std::uint32_t count, char* data);
[[nodiscard]] int WriteClusterRun(RDWRHandle handle, CLUSTER first, std::uint32_t count,
                                  char* data);

}  // namespace tidyfat
