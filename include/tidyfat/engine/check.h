#pragma once
// The check a volume passes before anything is written to it: the boot
// sector's layout, the FATs, every chain and every directory, read as fsck.fat
// reads them. A volume it refuses is left alone, so that fsck.fat can repair it
// first; everything the engine would find damaged during a run is found here.

#include <cstdint>
#include <string>
#include <string_view>

#include "tidyfat/engine/volume.h"

namespace tidyfat {

enum class CheckVerdict {
    kSound,        // nothing wrong found, or only what the engine neither reads nor writes
    kDamaged,      // the file system is damaged: fsck.fat should repair it first
    kUnsupported,  // no damage fsck.fat mends, yet nothing tidyfat can work on
    kFailed,       // the check could not be done (read error, no memory)
};

struct CheckResult {
    CheckVerdict verdict;
    std::string what;    // what is wrong, for the user; empty when sound
    std::string advice;  // kDamaged: what the user should do, "run fsck.fat first"
};

// Checks the volume of `handle`, whose file or partition holds `availableSectors`
// sectors, reading only: the layout of the boot sector (sizes, the FAT type
// against the cluster count, FATs large enough for the labels) and its dirty
// mark; FAT[0] against the media byte, FAT[1]'s dirty mark, the FAT copies
// against each other; every label of the first FAT in one pass (labels naming
// no cluster, chains running into free or bad clusters, chains joining, loops);
// then one walk of the directory tree (first clusters of entries, two entries
// sharing a chain, "." and ".." of every directory, entries behind the end mark,
// chains in use by no file), and on FAT32 the FSInfo sector the engine
// rewrites. The FAT is read a few blocks at a time; what the check keeps per
// cluster is two bits (64 MiB at the largest FAT32 volume), taken from the
// memory budget when they fit it, the FAT held in memory giving way to them;
// under a lower budget they are held up to the default budget, beyond it the
// check is not done (kFailed).
[[nodiscard]] CheckResult CheckVolume(RDWRHandle handle, std::uint64_t availableSectors);

// How the check names an entry in what it reports ("README.TXT"): from the
// entry's 8 name and 3 extension bytes, blank-padded, and its byte 12, whose
// bits ask for lower case. A host gives the names as its users read them; by
// default the 8.3 bytes as they stand.
using CheckNameText = std::string (*)(std::string_view name, std::string_view extension,
                                      std::uint8_t caseBits);
// Installs `text` (null: the default) for the checks that follow.
void SetCheckNameText(CheckNameText text);

}  // namespace tidyfat
