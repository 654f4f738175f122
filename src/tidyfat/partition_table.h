#pragma once
// Whole-disk images: finding an MBR or GPT partition table, and choosing the
// partition that holds the volume to work on.

#include <cstdint>
#include <string>
#include <vector>

namespace tidyfat::cli {

struct Partition {
    int number;                 // as Linux numbers them: MBR 1-4 and logical from 5, GPT slot + 1
    std::uint64_t firstSector;  // 512-byte sectors from the start of the disk
    std::uint64_t sectors;
    bool fat;  // its first sector is a FAT boot sector
};

enum class TableKind { kNone, kMbr, kGpt };

struct PartitionTable {
    TableKind kind = TableKind::kNone;  // kNone: the whole image is the volume
    std::vector<Partition> partitions;
};

// Where the volume lies inside the file.
struct VolumePlace {
    std::uint64_t offset = 0;   // bytes
    std::uint64_t sectors = 0;  // sectors of the partition, or of the whole file
    int partition = 0;          // 0: the whole file
};

// Reads the partition table of the open file `fd`, `bytes` bytes long. An image
// whose first sector is a FAT boot sector has no table. False with `problem`
// set when a table is there but damaged or unreadable.
[[nodiscard]] bool ReadPartitionTable(int fd, std::uint64_t bytes, PartitionTable* table,
                                      std::string* problem);

// The volume to work on: partition `requested` (0: none asked for) of `table`,
// or, when none was asked for, the one FAT partition, or the whole file when
// there is no table. False with `problem` set when no single choice exists.
[[nodiscard]] bool ChoosePartition(const PartitionTable& table, std::uint64_t bytes, int requested,
                                   VolumePlace* place, std::string* problem);

}  // namespace tidyfat::cli
