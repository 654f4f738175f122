#pragma once
// The FAT32 FSInfo sector and its two hints: the free-cluster count and the
// cluster at which a search for free space may start.

#include <cstddef>
#include <cstdint>

#include "engine/support/types.h"
#include "engine/volume/rdwr_handle.h"

namespace tidyfat {

inline constexpr std::uint32_t FSINFO_LEAD_SIGNATURE = 0x41615252;
inline constexpr std::uint32_t FSINFO_STRUCT_SIGNATURE = 0x61417272;
inline constexpr std::uint32_t FSINFO_TAIL_SIGNATURE = 0xAA550000;

#pragma pack(push, 1)
struct FSInfoStruct {
    std::uint32_t LeadSignature;
    std::uint8_t reserved1[480];
    std::uint32_t StructSignature;
    std::uint32_t FreeClusterCount;  // 0xFFFFFFFF: no count recorded
    std::uint32_t FreeSearchStart;   // 0xFFFFFFFF: no hint
    std::uint8_t reserved2[12];
    std::uint32_t TailSignature;
};
#pragma pack(pop)
static_assert(sizeof(FSInfoStruct) == 512);
static_assert(offsetof(FSInfoStruct, StructSignature) == 484);
static_assert(offsetof(FSInfoStruct, FreeClusterCount) == 488);
static_assert(offsetof(FSInfoStruct, FreeSearchStart) == 492);
static_assert(offsetof(FSInfoStruct, TailSignature) == 508);

// Reads the FSInfo sector of a FAT32 volume into `info`.
[[nodiscard]] int ReadFSInfo(RDWRHandle handle, FSInfoStruct* info);
// Writes `info` to the FSInfo sector of a FAT32 volume.
[[nodiscard]] int WriteFSInfo(RDWRHandle handle, FSInfoStruct* info);
// Reads the sector; *isfaulty = 1 when a signature is wrong, else 0.
[[nodiscard]] int CheckFSInfo(RDWRHandle handle, int* isfaulty);
// Where a free-cluster search starts: 2 on FAT12/16, the FSInfo hint on FAT32.
[[nodiscard]] int GetFreeClusterSearchStart(RDWRHandle handle, CLUSTER* startfrom);
// The recorded free-cluster count, unchanged from the disk.
[[nodiscard]] int GetNumberOfFreeClusters(RDWRHandle handle, unsigned long* freeclustercount);
// Sets the search-start hint of the record in memory.
void WriteFreeClusterStart(FSInfoStruct* info, CLUSTER startfrom);
// Sets the free-cluster count of the record in memory.
void WriteFreeClusterCount(FSInfoStruct* info, unsigned long count);

}  // namespace tidyfat
