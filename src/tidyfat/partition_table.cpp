#include "tidyfat/partition_table.h"

#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

#include "tidyfat/byte_fields.h"
#include "tidyfat/volume_probe.h"

namespace tidyfat::cli {
namespace {

constexpr std::uint64_t kSectorBytes = 512;
constexpr unsigned kMbrEntries = 446;  // offset of the four primary entries
constexpr unsigned kMbrEntryBytes = 16;
constexpr std::uint8_t kGptProtective = 0xEE;
// Extended boot records followed before their chain is taken as looping.
constexpr int kMaxLogicalPartitions = 128;
// GPT entry arrays larger than this are no table a partitioning tool writes.
constexpr std::uint64_t kMaxGptEntryBytes = 4 * 1024 * 1024;

using Sector = std::array<std::uint8_t, kSectorBytes>;

std::uint64_t ReadLE64(const std::uint8_t* at) {
    return ReadLE32(at) | (std::uint64_t{ReadLE32(at + 4)} << 32);
}

// Reads `count` bytes at `offset`; false when fewer are there or reading fails.
bool ReadBytes(int fd, std::uint64_t offset, void* into, std::size_t count) {
    auto* bytes = static_cast<std::uint8_t*>(into);
    std::size_t done = 0;
    while (done < count) {
        const ssize_t got =
            pread(fd, bytes + done, count - done, static_cast<off_t>(offset + done));
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        done += static_cast<std::size_t>(got);
    }
    return true;
}

bool HasBootSignature(const Sector& s) {
    return s[510] == 0x55 && s[511] == 0xAA;
}

// The fields every FAT boot sector holds: 512 bytes per sector, a power of two
// sectors per cluster, reserved sectors, at least one FAT, a size and a media
// byte. Partition boot code rarely passes all of them at once.
bool IsFatBootSector(const Sector& s) {
    const unsigned spc = s[13];
    const std::uint8_t media = s[21];
    return ReadLE16(&s[11]) == kSectorBytes && spc != 0 && (spc & (spc - 1)) == 0 &&
           ReadLE16(&s[14]) != 0 && s[16] != 0 &&
           (ReadLE16(&s[19]) != 0 || ReadLE32(&s[32]) != 0) && (media == 0xF0 || media >= 0xF8);
}

std::uint32_t Crc32(const std::uint8_t* bytes, std::size_t count) {
    std::uint32_t crc = 0xFFFFFFFF;
    for (std::size_t i = 0; i < count; i++) {
        crc ^= bytes[i];
        for (int bit = 0; bit < 8; bit++) crc = (crc >> 1) ^ (0xEDB88320 & (0 - (crc & 1)));
    }
    return ~crc;
}

struct MbrEntry {
    std::uint8_t status;
    std::uint8_t type;
    std::uint32_t first;
    std::uint32_t sectors;
};

MbrEntry Entry(const Sector& s, int index) {
    const std::uint8_t* e = &s[kMbrEntries + static_cast<unsigned>(index) * kMbrEntryBytes];
    return {e[0], e[4], ReadLE32(e + 8), ReadLE32(e + 12)};
}

bool IsExtended(std::uint8_t type) {
    return type == 0x05 || type == 0x0F || type == 0x85;
}
bool IsUsed(const MbrEntry& e) {
    return e.type != 0 && e.sectors != 0;
}

// The logical partitions: a chain of extended boot records, each holding one
// partition (relative to itself) and the next record (relative to the
// extended partition's start).
bool ReadLogicalPartitions(int fd, std::uint64_t start, PartitionTable* table,
                           std::string* problem) {
    std::uint64_t record = start;
    // Logical partitions are numbered from 5 on, as Linux numbers them: records
    // whose partition entry is empty take no number.
    int number = 5;
    for (int records = 0; records < kMaxLogicalPartitions; records++) {
        Sector s{};
        if (!ReadBytes(fd, record * kSectorBytes, s.data(), s.size()) || !HasBootSignature(s)) {
            *problem = "the extended partition table is damaged";
            return false;
        }
        const MbrEntry logical = Entry(s, 0);
        if (IsUsed(logical))
            table->partitions.push_back({number++, record + logical.first, logical.sectors, false});
        const MbrEntry link = Entry(s, 1);
        if (!IsUsed(link) || !IsExtended(link.type)) return true;
        record = start + link.first;
    }
    *problem = "the extended partition table loops";
    return false;
}

bool ReadGpt(int fd, PartitionTable* table, std::string* problem) {
    Sector header{};
    if (!ReadBytes(fd, kSectorBytes, header.data(), header.size()) ||
        std::memcmp(header.data(), "EFI PART", 8) != 0) {
        *problem = "the protective MBR announces a GPT, but there is none";
        return false;
    }
    const std::uint32_t headerBytes = ReadLE32(&header[12]);
    if (headerBytes < 92 || headerBytes > kSectorBytes) {
        *problem = "the GPT header is damaged";
        return false;
    }
    Sector zeroed = header;
    std::memset(&zeroed[16], 0, 4);
    if (Crc32(zeroed.data(), headerBytes) != ReadLE32(&header[16])) {
        *problem = "the GPT header is damaged (wrong checksum)";
        return false;
    }
    const std::uint64_t entriesAt = ReadLE64(&header[72]);
    const std::uint32_t count = ReadLE32(&header[80]);
    const std::uint32_t entryBytes = ReadLE32(&header[84]);
    const std::uint64_t arrayBytes = std::uint64_t{count} * entryBytes;
    if (entryBytes < 128 || entryBytes % 8 != 0 || arrayBytes > kMaxGptEntryBytes) {
        *problem = "the GPT header is damaged";
        return false;
    }
    std::vector<std::uint8_t> entries(arrayBytes);
    if (entriesAt > UINT64_MAX / kSectorBytes ||
        !ReadBytes(fd, entriesAt * kSectorBytes, entries.data(), entries.size()) ||
        Crc32(entries.data(), entries.size()) != ReadLE32(&header[88])) {
        *problem = "the GPT partition entries are damaged";
        return false;
    }
    static constexpr std::uint8_t kUnused[16] = {};
    for (std::uint32_t i = 0; i < count; i++) {
        const std::uint8_t* e = entries.data() + std::size_t{i} * entryBytes;
        if (std::memcmp(e, kUnused, sizeof kUnused) == 0) continue;
        const std::uint64_t first = ReadLE64(e + 32);
        const std::uint64_t last = ReadLE64(e + 40);
        if (last < first) {
            *problem = "GPT partition " + std::to_string(i + 1) + " ends before it starts";
            return false;
        }
        table->partitions.push_back({static_cast<int>(i + 1), first, last - first + 1, false});
    }
    return true;
}

std::string NumberList(const std::vector<const Partition*>& partitions) {
    std::string list;
    for (const Partition* p : partitions) {
        if (!list.empty()) list += ", ";
        list += std::to_string(p->number);
    }
    return list;
}

}  // namespace

bool ReadPartitionTable(int fd, std::uint64_t bytes, PartitionTable* table, std::string* problem) {
    *table = PartitionTable{};
    Sector first{};
    // A file too short for a sector, or one that starts with a FAT boot sector,
    // is the volume itself; so is one without the signature of a table. A boot
    // sector with damaged fields is still no table: the bytes of its boot code
    // at offset 446 are no partition entries.
    if (!ReadBytes(fd, 0, first.data(), first.size()) || IsFatBootSector(first) ||
        LooksLikeBootSector(first) || !HasBootSignature(first))
        return true;
    // Four entries with valid status bytes, at least one in use: anything else is
    // no MBR (a damaged boot sector, say), and the whole file is the volume.
    MbrEntry entries[4];
    bool protective = false, used = false;
    for (int i = 0; i < 4; i++) {
        entries[i] = Entry(first, i);
        if (entries[i].status != 0x00 && entries[i].status != 0x80) return true;
        protective = protective || entries[i].type == kGptProtective;
        used = used || IsUsed(entries[i]);
    }
    if (!used) return true;
    if (protective) {
        table->kind = TableKind::kGpt;
        if (!ReadGpt(fd, table, problem)) return false;
    } else {
        table->kind = TableKind::kMbr;
        for (int i = 0; i < 4; i++) {
            if (!IsUsed(entries[i])) continue;
            if (IsExtended(entries[i].type)) {
                if (!ReadLogicalPartitions(fd, entries[i].first, table, problem)) return false;
            } else {
                table->partitions.push_back({i + 1, entries[i].first, entries[i].sectors, false});
            }
        }
    }
    for (Partition& p : table->partitions) {
        Sector boot{};
        p.fat = p.firstSector < bytes / kSectorBytes &&
                ReadBytes(fd, p.firstSector * kSectorBytes, boot.data(), boot.size()) &&
                IsFatBootSector(boot);
    }
    return true;
}

bool ChoosePartition(const PartitionTable& table, std::uint64_t bytes, int requested,
                     VolumePlace* place, std::string* problem) {
    const std::uint64_t diskSectors = bytes / kSectorBytes;
    if (table.kind == TableKind::kNone) {
        if (requested != 0) {
            *problem = "no partition table here; --partition is for whole-disk images";
            return false;
        }
        *place = VolumePlace{0, diskSectors, 0};
        return true;
    }
    std::vector<const Partition*> all, fat;
    for (const Partition& p : table.partitions) {
        all.push_back(&p);
        if (p.fat) fat.push_back(&p);
    }
    const Partition* chosen = nullptr;
    if (requested != 0) {
        for (const Partition* p : all)
            if (p->number == requested) chosen = p;
        if (!chosen) {
            *problem = "no partition " + std::to_string(requested) +
                       (all.empty() ? std::string(" (the partition table is empty)")
                                    : " (partitions: " + NumberList(all) + ")");
            return false;
        }
        if (!chosen->fat) {
            *problem = "partition " + std::to_string(requested) + " holds no FAT file system";
            return false;
        }
    } else if (fat.size() == 1) {
        chosen = fat.front();
    } else if (fat.empty()) {
        *problem = "no FAT partition in the partition table";
        return false;
    } else {
        *problem = std::to_string(fat.size()) + " FAT partitions (" + NumberList(fat) +
                   "); choose one with --partition";
        return false;
    }
    if (chosen->firstSector > diskSectors || chosen->sectors > diskSectors - chosen->firstSector) {
        *problem =
            "partition " + std::to_string(chosen->number) + " reaches past the end of the disk";
        return false;
    }
    *place = VolumePlace{chosen->firstSector * kSectorBytes, chosen->sectors, chosen->number};
    return true;
}

}  // namespace tidyfat::cli
