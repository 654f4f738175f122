#pragma once
// Seeded damage to a clean volume's image, of the kinds users meet: a boot
// sector field, the FAT32 FSInfo sector, labels in one FAT or in all of them,
// a directory entry, or an image cut short.

#include <string>

#include "tests/support/fat_image_decoder.h"

namespace tidyfat::testing {

enum class MutationKind { kBootSector, kFsInfo, kOneFat, kAllFats, kDirectoryEntry, kTruncation };
inline constexpr unsigned kMutationKinds = 6;

// Damages the image `image`, which `volume` is the decoding of, as seed % 6
// picks the kind and the rest of the seed the place and the value (FSInfo on
// a FAT12/16 volume becomes one FAT). Returns what was done, for messages.
std::string MutateImage(const std::string& image, const DecodedVolume& volume, unsigned seed);

}  // namespace tidyfat::testing
