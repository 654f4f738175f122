#pragma once
// The layout facts of an open volume, as a report shows them: read from the
// boot sector once and kept with the handle.
#include <cstdint>

#include "tidyfat/engine/types.h"
#include "tidyfat/engine/volume.h"

namespace tidyfat {

// FAT types, equal to the label size in bits.
inline constexpr int FAT12 = 12;
inline constexpr int FAT16 = 16;
inline constexpr int FAT32 = 32;

// FAT12, FAT16 or FAT32; 0 on failure.
[[nodiscard]] int GetFatType(RDWRHandle handle);

// Geometry cached in the handle (0 on failure).
[[nodiscard]] std::uint32_t GetSectorsPerCluster(RDWRHandle handle);
[[nodiscard]] std::uint16_t GetReservedSectors(RDWRHandle handle);
[[nodiscard]] std::uint8_t GetNumberOfFats(RDWRHandle handle);
// Root directory entries; 0 on FAT32.
[[nodiscard]] std::uint16_t GetNumberOfRootEntries(RDWRHandle handle);
// Total sectors of the volume, from whichever of the two boot fields holds it.
[[nodiscard]] std::uint32_t GetNumberOfSectors(RDWRHandle handle);
[[nodiscard]] std::uint32_t GetSectorsPerFat(RDWRHandle handle);
// First cluster of the root directory; FAT32 volumes only.
[[nodiscard]] CLUSTER GetFAT32RootCluster(RDWRHandle handle);
// Number of clusters in the data area; 0 on failure.
[[nodiscard]] std::uint32_t GetClustersInDataArea(RDWRHandle handle);
// Cluster count + 2: the FAT entries in use, the two reserved ones included. 0 on failure.
[[nodiscard]] std::uint32_t GetLabelsInFat(RDWRHandle handle);
// The first sector of the data area (that of cluster 2); 0 on failure.
[[nodiscard]] SECTOR GetDataAreaStart(RDWRHandle handle);

// Read afresh from sector 0 on every call: TRUE when the extended boot
// signature is 0x29, else FALSE; 255 on failure.
[[nodiscard]] int IsVolumeDataFilled(RDWRHandle handle);
// Copies the 11 label bytes (no terminator added) to `label`. TRUE or FALSE.
[[nodiscard]] int GetBPBVolumeLabel(RDWRHandle handle, char* label);

}  // namespace tidyfat
