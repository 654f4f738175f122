#include "tidyfat/safe_volume.h"

#include <cstdint>
#include <cstdio>

#include "engine/volume/dry_run_route.h"
#include "tidyfat/failure_text.h"
#include "tidyfat/partition_table.h"
#include "tidyfat/volume_check.h"
#include "tidyfat/volume_guard.h"

namespace tidyfat::cli {
namespace {

constexpr SECTOR kMaxSector = 0xFFFFFFFF;

// The claim on the volume, held until the process ends, and the sectors of the
// file or partition that holds the volume.
VolumeGuard guard;
std::uint64_t volumeSectors = 0;

SECTOR EngineSectors(std::uint64_t sectors) {
    return sectors < kMaxSector ? static_cast<SECTOR>(sectors) : kMaxSector;
}

// Opens the whole file, or the window of a partition, for reading only or for
// reading and writing.
int OpenEngineHandle(const char* name, const VolumePlace& place, bool readOnly,
                     RDWRHandle* handle) {
    if (place.partition == 0)
        return readOnly ? InitReadSectors(name, handle) : InitReadWriteSectors(name, handle);
    const SECTOR sectors = EngineSectors(place.sectors);
    return readOnly ? InitReadSectorsAt(name, place.offset, sectors, handle)
                    : InitReadWriteSectorsAt(name, place.offset, sectors, handle);
}

}  // namespace

bool OpenClaimedVolume(const Options& options, RDWRHandle* handle, std::string* problem) {
    const char* name = options.volume.c_str();
    const bool readOnly = options.analyze || options.dryRun;
    VolumePlace place;
    if (HasAllFloppyForm(name)) {
        // A DOS drive: the engine's own drive routes serve it, if the platform has them.
        if (options.partition != 0) {
            *problem = "--partition is for whole-disk images";
            return false;
        }
        place.sectors = UINT64_MAX;
    } else {
        PartitionTable table;
        if (!guard.Claim(options.volume, !readOnly, problem) ||
            !ReadPartitionTable(guard.Fd(), guard.Bytes(), &table, problem) ||
            !ChoosePartition(table, guard.Bytes(), options.partition, &place, problem))
            return false;
        if (place.sectors == 0) {
            *problem = "partition " + std::to_string(place.partition) + " is empty";
            return false;
        }
    }
    volumeSectors = place.sectors;

    // A dry run opens the file for reading only and lays the overlay over the
    // routes before anything can write: the overlay takes every write, and a
    // write that missed it would be refused by the system, not reach the file.
    if (!OpenEngineHandle(name, place, readOnly, handle)) {
        *problem = OpenFailureText(name);
        return false;
    }
    if (!HasAllFloppyForm(name) && !guard.Holds((*handle)->handle)) {
        // The path was pointed elsewhere between the claim and the open.
        CloseReadWriteSectors(handle);
        *problem = "the file changed while it was being opened";
        return false;
    }
    if (options.dryRun &&
        !InstallDryRunRoute(*handle,
                            place.partition == 0 ? kMaxSector : EngineSectors(place.sectors))) {
        CloseReadWriteSectors(handle);
        *problem = "not enough memory for the dry run";
        return false;
    }
    return true;
}

bool CheckBeforeWriting(RDWRHandle handle, std::string* problem) {
    const CheckResult result = CheckVolume(handle, volumeSectors);
    switch (result.verdict) {
        case CheckVerdict::kSound:
            return true;
        case CheckVerdict::kDamaged:
            *problem = result.what + " \u2014 " + result.advice;
            return false;
        case CheckVerdict::kUnsupported:
        case CheckVerdict::kFailed:
            *problem = result.what;
            return false;
    }
    return false;
}

void ReportDryRun(const Options& options, RDWRHandle handle) {
    if (!options.dryRun) return;
    const std::uint64_t changed = DryRunChangedSectors(handle);
    std::fflush(stdout);
    std::fprintf(stderr, "tidyfat: %s: dry run: %llu %s would change; nothing was written\n",
                 options.volume.c_str(), static_cast<unsigned long long>(changed),
                 changed == 1 ? "sector" : "sectors");
}

}  // namespace tidyfat::cli
