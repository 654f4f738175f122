#pragma once
// What the check before writing does with each kind of finding that fsck.fat -n
// reports: refuse the volume, or work on it all the same. The decisions and
// their reasons stand in one table (check_findings.cpp).

#include <string>

namespace tidyfat::check {

enum class Finding {
    // Refused: a run could change a file, fail half-way or leave the volume
    // worse for fsck.fat.
    kBootLayout,             // sizes in the boot sector describe no FAT volume
    kFatHead,                // bits of FAT[0] above the media byte not all set
    kMediaMismatch,          // FAT[0]'s low byte is not the media byte (fsck.fat is silent)
    kFatCopiesDiffer,        // "FATs differ"
    kDirty,                  // "Dirty bit is set"
    kLabelOutOfRange,        // "Cluster N out of range"
    kChainIntoFree,          // "Contains a free cluster"
    kChainIntoBad,           // "next_cluster on bad cluster"
    kCrossLinked,            // "share clusters"
    kChainLoop,              // a chain that never ends
    kLostChain,              // "Reclaimed N unused clusters"
    kFirstClusterOutside,    // "Start cluster beyond limit"
    kDirectoryWithoutChain,  // "Start does point to root directory"
    kDotEntries,             // "Invalid '.' entry", "Expected a valid '..' entry"
    kEntryBehindEndMark,     // an entry after a never-used slot that owns clusters
    kHiddenLabelEntry,       // hidden or system entry with the volume-label bit
    kDirectoryTooLarge,      // more than 65536 entries
    kFSInfoSignature,        // "FSINFO sector has bad magic number(s)"
    kNoFSInfoSector,         // "No FSINFO sector" (fsck.fat -n mends nothing)
    kFreeHintOutside,        // the FSInfo next-free hint beyond the volume (fsck.fat is silent)
    // Accepted: nothing a run reads, writes or leaves worse.
    kFileSizeAboveChain,  // "File size is X bytes, cluster chain length is Y bytes"
    kChainAboveFileSize,  // "... cluster chain length is > Y bytes"
    kDirectorySize,       // "Directory has non-zero size"
    kFreeCount,           // "Free cluster summary wrong" / "uninitialized"
    kFreeHint,            // the FSInfo next-free hint on a cluster in use
    kBackupBootDiffers,   // "There are differences between boot sector and its backup"
    kVolumeLabel,         // "Label in boot sector is ...", "Volume label ... different"
    kShortName,           // "Bad short file name", "Duplicate directory entry"
    kLongName,            // "Checksum in long filename part wrong", "Wrong checksum ..."
};

// Refuses the volume for `finding`, or accepts it.
[[nodiscard]] bool Refuses(Finding finding);
// What the user should do about a refused finding: "run fsck.fat first", ...
[[nodiscard]] std::string AdviceFor(Finding finding);

}  // namespace tidyfat::check
