#pragma once
// Opening the volume so that nothing can go wrong before the first write: the
// image or device claimed against other programs for the life of the process,
// the partition of a whole-disk image found, a dry run kept in memory, and the
// file system checked before the engine writes to it.

#include <string>

#include "tidyfat/engine.h"
#include "tidyfat/options.h"
#include "tidyfat/partition_table.h"

namespace tidyfat::cli {

// Claims options.volume (see VolumeGuard; shared for -a and -n, exclusive for a
// run that writes), finds the volume in it (options.partition, or the one FAT
// partition of a partitioned disk, or the whole file) and opens the engine's
// handle on it: for reading only with -a, for reading only under the dry-run
// overlay with -n, else for reading and writing. False with `problem` set.
[[nodiscard]] bool OpenClaimedVolume(const Options& options, RDWRHandle* handle,
                                     std::string* problem);

// Closes the handle OpenClaimedVolume opened and gives up the claim, so that the
// volume can be opened again (for writing after a look for reading only).
void CloseClaimedVolume(RDWRHandle* handle);

// Where the volume that OpenClaimedVolume opened lies: the partition chosen
// (0: none, the whole file) with its offset and sectors, and the kind of table.
struct OpenedPlace {
    VolumePlace place;
    TableKind table = TableKind::kNone;
};
[[nodiscard]] OpenedPlace OpenedVolumePlace();

// Checks the opened volume before anything is written (see CheckVolume). False
// with `problem` set: a damaged volume is refused, naming what is wrong.
[[nodiscard]] bool CheckBeforeWriting(RDWRHandle handle, std::string* problem);

// Bytes from the start of the opened file or device to the volume's sector 0
// (a partition's offset; 0 for a whole-file volume).
[[nodiscard]] std::uint64_t VolumeByteOffset();

// After a dry run: tells on standard error how many sectors a real run would
// have changed, and that nothing was written.
void ReportDryRun(const Options& options, RDWRHandle handle);

}  // namespace tidyfat::cli
