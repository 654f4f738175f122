/*
 * Damages a FAT image in a repeatable way and returns a description of the change. MutateImage
 * picks a mutator from the seed, and the mutators take their targets from one Dice and the
 * DecodedVolume. That volume must describe the image as it was before the call; it is not updated
 * as bytes change. Most writes go through WriteField, which throws on failure, as does a failed
 * truncation.
 */
#include "tests/support/soak_mutation.h"

#include <unistd.h>

#include <random>
#include <stdexcept>

#include "engine/fat/fat_access.h"
#include "tests/support/scratch_files.h"

namespace tidyfat::testing {
namespace {

// The source of the random choices here. The standard fixes the output of mt19937_64, and a plain
// modulo is the same everywhere, so a seed repeats its mutation with any library. Adding, removing
// or reordering draws changes what existing seeds do.
class Dice {
  public:
    // The unsigned arithmetic wraps, and as the multiplier is odd, different seeds stay different.
    explicit Dice(unsigned seed) : engine_(seed * 2246822519u + 3266489917u) {}
    std::uint32_t Below(std::uint64_t bound) {
        // A bound of 0 gives 0 without a division or a draw.
        return bound == 0 ? 0 : static_cast<std::uint32_t>(engine_() % bound);
    }

  private:
    std::mt19937_64 engine_;
};

// Reads a little-endian number by folding the bytes from last to first: 34 12 gives 0x1234. Bytes
// that cannot be read count as zero.
std::uint32_t ReadField(const std::string& image, std::uint64_t offset, unsigned size) {
    const auto bytes = ReadFileBytes(image, offset, size);
    std::uint32_t value = 0;
    for (std::size_t i = bytes.size(); i-- > 0;) value = value << 8 | bytes[i];
    return value;
}

void WriteField(const std::string& image, std::uint64_t offset, unsigned size,
                std::uint32_t value) {
    std::vector<std::uint8_t> bytes(size);
    // Only the low bytes of value are stored; bits beyond the field are dropped.
    for (unsigned i = 0; i < size; i++) bytes[i] = static_cast<std::uint8_t>(value >> (8 * i));
    if (!WriteFileBytes(image, offset, bytes)) throw std::runtime_error("cannot write " + image);
}

// A value near, far from or unlike the old one.
std::uint32_t Twist(Dice& dice, std::uint32_t old, unsigned size) {
    // Four bytes are treated apart because shifting a 32-bit value by 32 is undefined. Two bytes
    // give 0xFFFF.
    const std::uint32_t mask = size >= 4 ? 0xFFFFFFFFu : (1u << (8 * size)) - 1;
    // For a 2-byte 512 the cases give 0, 65535, 513, 511, 1024, 256 or a random value. The result
    // can equal the old value, as when 0 is twisted to 0.
    switch (dice.Below(7)) {
        case 0:
            return 0;
        case 1:
            return mask;
        case 2:
            return (old + 1) & mask;
        case 3:
            return (old - 1) & mask;
        case 4:
            return (old * 2) & mask;
        case 5:
            return old / 2;
        default:
            // Widened first, since a 4-byte mask plus one would wrap to 0 in 32 bits.
            return dice.Below(std::uint64_t{mask} + 1);
    }
}

std::uint64_t FatOffset(const DecodedVolume& v, unsigned copy) {
    // The copies follow the reserved sectors back to back: with 32 reserved and 100 per FAT, copy
    // 1 starts at 132 * 512 = 67584.
    return (v.reservedSectors + std::uint64_t{copy} * v.fatSectors) * 512;
}

void WriteLabel(const std::string& image, const DecodedVolume& v, unsigned copy, CLUSTER n,
                std::uint32_t raw) {
    const std::uint64_t fat = FatOffset(v, copy);
    if (v.fatType == FAT12) {
        const std::uint64_t at = fat + n + n / 2;
        // The 16-bit word also holds four bits of a neighbouring label, which must survive. For n
        // = 3, word 0x1234 and raw 0xABC, the word becomes 0xABC4.
        std::uint32_t word = ReadField(image, at, 2);
        word = n % 2 == 0 ? (word & 0xF000u) | (raw & 0x0FFFu)
                          : (word & 0x000Fu) | ((raw & 0x0FFFu) << 4);
        WriteField(image, at, 2, word);
    } else if (v.fatType == FAT16) {
        WriteField(image, fat + 2 * std::uint64_t{n}, 2, raw & 0xFFFFu);
    } else {
        // The top four bits are not part of a FAT32 label, so the old ones are kept.
        const std::uint32_t old = ReadField(image, fat + 4 * std::uint64_t{n}, 4);
        WriteField(image, fat + 4 * std::uint64_t{n}, 4, (old & 0xF0000000u) | (raw & 0x0FFFFFFFu));
    }
}

// A cluster in use by a file or directory, or any cluster when there is none.
CLUSTER SomeCluster(Dice& dice, const DecodedVolume& v) {
    std::vector<CLUSTER> used;
    // Labels 0 and 1 belong to no cluster; numbering starts at 2.
    for (CLUSTER c = 2; c < v.labels.size(); c++)
        if (v.labels[c] != FREE_CLUSTER_LABEL && v.labels[c] != BAD_CLUSTER_LABEL)
            used.push_back(c);
    // Even when clusters are in use, one pick in five is from the whole range, so free and bad
    // ones turn up as well. With labelCount 100 that range is 2 to 99.
    if (used.empty() || dice.Below(5) == 0) return 2 + dice.Below(v.labelCount - 2);
    return used[dice.Below(used.size())];
}

// Overwrites one to three labels. With all set, the same values go into every copy, so the copies
// still agree on them; otherwise just one copy changes and can differ from the others.
std::string MutateFats(const std::string& image, const DecodedVolume& v, Dice& dice, bool all) {
    const std::uint32_t bad = v.fatType == FAT12   ? 0xFF7u
                              : v.fatType == FAT16 ? 0xFFF7u
                                                   : 0x0FFFFFF7u;
    const std::uint32_t end = v.fatType == FAT12   ? 0xFFFu
                              : v.fatType == FAT16 ? 0xFFFFu
                                                   : 0x0FFFFFFFu;
    const unsigned copy = all || v.fats < 2 ? 0 : dice.Below(v.fats);
    std::string what = all ? "every FAT:" : "FAT " + std::to_string(copy + 1) + ":";
    for (unsigned k = 1 + dice.Below(3); k > 0; k--) {
        // Picks rest on the labels decoded earlier, so a cluster may be hit twice, and then the
        // later value stays.
        const CLUSTER n = SomeCluster(dice, v);
        std::uint32_t raw = 0;
        switch (dice.Below(7)) {
            case 0:
                raw = 0;
                break;
            case 1:
                raw = bad;
                break;
            case 2:
                raw = end;
                break;
            case 3:
                raw = n;
                break;  // a loop onto itself
            case 4:
                raw = SomeCluster(dice, v);
                break;  // joins another chain, or a free cluster
            case 5:
                raw = v.labelCount + dice.Below(100);
                break;  // past the last cluster
            default:
                raw = 1;
                break;
        }
        // Runs over all copies, or just once for the chosen one.
        for (unsigned c = all ? 0 : copy; c < (all ? v.fats : copy + 1); c++)
            WriteLabel(image, v, c, n, raw);
        what += " cluster " + std::to_string(n) + " := " + std::to_string(raw);
    }
    return what;
}

// Twists one field of the boot sector at the start of the image; a FAT32 backup copy is left
// alone.
std::string MutateBootSector(const std::string& image, const DecodedVolume& v, Dice& dice) {
    struct Field {
        unsigned offset, size;
        const char* name;
        bool fat32Only;
    };
    static const Field kFields[] = {
        {0, 3, "jump", false},
        {11, 2, "bytes per sector", false},
        {13, 1, "sectors per cluster", false},
        {14, 2, "reserved sectors", false},
        {16, 1, "FAT count", false},
        {17, 2, "root entries", false},
        {19, 2, "total sectors (16)", false},
        {21, 1, "media", false},
        {22, 2, "FAT size (16)", false},
        {32, 4, "total sectors (32)", false},
        {36, 4, "FAT size (32)", true},
        {40, 2, "FAT32 flags", true},
        {44, 4, "root cluster", true},
        {48, 2, "FSInfo sector", true},
        {50, 2, "backup boot sector", true},
        {510, 2, "signature", false},
    };
    const Field* field = nullptr;
    // Draws again when a FAT32 field comes up on another type, where those bytes mean something
    // else. Eleven of the sixteen fields suit every type, so the loop ends.
    do field = &kFields[dice.Below(std::size(kFields))];
    while (field->fat32Only && v.fatType != FAT32);
    const std::uint32_t old = ReadField(image, field->offset, field->size);
    const std::uint32_t now = Twist(dice, old, field->size);
    WriteField(image, field->offset, field->size, now);
    return std::string("boot sector ") + field->name + ": " + std::to_string(old) + " -> " +
           std::to_string(now);
}

std::string MutateFsInfo(const std::string& image, const DecodedVolume& v, Dice& dice) {
    struct Field {
        unsigned offset;
        const char* name;
    };
    // The two counters are listed twice, which gives each two chances in seven against one for
    // each signature.
    static const Field kFields[] = {{0, "lead signature"},   {484, "structure signature"},
                                    {488, "free count"},     {488, "free count"},
                                    {492, "next free"},      {492, "next free"},
                                    {508, "trail signature"}};
    const Field& field = kFields[dice.Below(std::size(kFields))];
    const std::uint64_t at = std::uint64_t{v.fsinfoSector} * 512 + field.offset;
    const std::uint32_t old = ReadField(image, at, 4);
    std::uint32_t now = Twist(dice, old, 4);
    if (field.offset == 492 && dice.Below(2) == 0) now = SomeCluster(dice, v);  // a used cluster
    // This overrides the line above. Next free thus ends up past the last cluster in a quarter of
    // cases, and otherwise is equally often from SomeCluster or Twist.
    if (field.offset == 492 && dice.Below(4) == 0) now = v.labelCount + dice.Below(50);
    WriteField(image, at, 4, now);
    return std::string("FSInfo ") + field.name + ": " + std::to_string(old) + " -> " +
           std::to_string(now);
}

std::string MutateEntry(const std::string& image, const DecodedVolume& v, Dice& dice) {
    // A volume without entries still gets damaged, in one FAT.
    if (v.entries.empty()) return MutateFats(image, v, dice, false);
    const DecodedEntry& entry = v.entries[dice.Below(v.entries.size())];
    const std::uint64_t at = entry.slotOffset;
    std::string what = entry.path + ": ";
    switch (dice.Below(8)) {
        case 0: {
            // Half the draws take a cluster from SomeCluster, a third take 0 and a sixth a number
            // beyond the volume.
            const CLUSTER other = dice.Below(2)   ? SomeCluster(dice, v)
                                  : dice.Below(3) ? 0
                                                  : v.labelCount + 7;
            // The number is split over two fields: 0x12345 puts 0x2345 at 26 and 1 at 20. The high
            // half is used on FAT32 only.
            WriteField(image, at + 26, 2, other & 0xFFFFu);
            if (v.fatType == FAT32) WriteField(image, at + 20, 2, other >> 16);
            return what + "first cluster -> " + std::to_string(other);
        }
        case 1: {
            const std::uint32_t size = Twist(dice, entry.Size(), 4);
            WriteField(image, at + 28, 4, size);
            return what + "size -> " + std::to_string(size);
        }
        case 2: {
            // Grows the size by one to four clusters without touching the chain: 1000 bytes with
            // 4096-byte clusters become 5096 to 17384.
            const std::uint32_t size = entry.Size() + v.clusterBytes * (1 + dice.Below(4));
            WriteField(image, at + 28, 4, size);
            return what + "size grown to " + std::to_string(size);
        }
        case 3: {
            static const std::uint8_t kAttributes[] = {0x10, 0x08, 0x0F, 0x00,
                                                       0x20, 0x16, 0x40, 0xFF};
            const std::uint8_t attribute = kAttributes[dice.Below(std::size(kAttributes))];
            WriteField(image, at + 11, 1, attribute);
            return what + "attributes -> " + std::to_string(attribute);
        }
        case 4:
            // Only the first name byte changes, so the clusters stay allocated with no live entry
            // owning them.
            WriteField(image, at, 1, 0xE5);
            return what + "marked deleted, chain kept";
        case 5:
            WriteField(image, at, 1, 0x00);
            return what + "first byte 0: the directory ends here";
        case 6: {
            // Positions 0 to 10 cover the 11-byte short name.
            const unsigned position = dice.Below(11);
            static const std::uint8_t kBytes[] = {'?', '*', 'a', ' ', 0x01, '/', '.'};
            const std::uint8_t byte = kBytes[dice.Below(std::size(kBytes))];
            WriteField(image, at + position, 1, byte);
            return what + "name byte " + std::to_string(position) + " -> " + std::to_string(byte);
        }
        default: {
            // Any 16-bit pattern may come, including months and days that do not exist.
            const std::uint32_t date = dice.Below(0x10000);
            WriteField(image, at + 24, 2, date);
            return what + "modify date -> " + std::to_string(date);
        }
    }
}

std::string Truncate(const std::string& image, const DecodedVolume& v, Dice& dice) {
    // Both limits come from the decoded volume, not from the length of the file.
    const std::uint64_t size = v.totalSectors * 512;
    const std::uint64_t data = v.firstDataSector * 512;
    std::uint64_t keep = 0;
    switch (dice.Below(4)) {
        case 0:
            keep = size - 512;
            break;
        case 1:
            // Cuts at any byte of the data area, not just at a sector boundary.
            keep = data + dice.Below(size - data);
            break;
        case 2:
            // Cuts before the data area but keeps at least the first 512 bytes, so the boot sector
            // remains.
            keep = 512 + dice.Below(data - 512);
            break;
        default:
            keep = size / 2;
            break;
    }
    if (truncate(image.c_str(), static_cast<off_t>(keep)) != 0)
        throw std::runtime_error("cannot truncate " + image);
    return "image cut to " + std::to_string(keep) + " of " + std::to_string(size) + " bytes";
}

}  // namespace

std::string MutateImage(const std::string& image, const DecodedVolume& volume, unsigned seed) {
    Dice dice(seed);
    // Consecutive seeds go through the kinds in turn, while the Dice varies the details within a
    // kind.
    switch (static_cast<MutationKind>(seed % kMutationKinds)) {
        case MutationKind::kBootSector:
            return MutateBootSector(image, volume, dice);
        case MutationKind::kFsInfo:
            // Only FAT32 has an FSInfo sector; other types get a change in one FAT instead.
            return volume.fatType == FAT32 ? MutateFsInfo(image, volume, dice)
                                           : MutateFats(image, volume, dice, false);
        case MutationKind::kOneFat:
            return MutateFats(image, volume, dice, false);
        case MutationKind::kAllFats:
            return MutateFats(image, volume, dice, true);
        case MutationKind::kDirectoryEntry:
            return MutateEntry(image, volume, dice);
        case MutationKind::kTruncation:
            return Truncate(image, volume, dice);
    }
    return "nothing";
}

}  // namespace tidyfat::testing
