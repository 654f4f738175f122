#include "tidyfat/safe_volume.h"

#include <cstdio>

#include "tidyfat/dry_run.h"
#include "tidyfat/failure_text.h"
#include "tidyfat/partition_table.h"
#include "tidyfat/volume_check.h"

namespace tidyfat::cli {
namespace {

constexpr SECTOR kMaxSector = 0xFFFFFFFF;

SECTOR EngineSectors(std::uint64_t sectors) {
    return sectors < kMaxSector ? static_cast<SECTOR>(sectors) : kMaxSector;
}

}  // namespace

bool SafeVolume::Open(RDWRHandle* handle) {
    const char* name = volume_.c_str();
    const bool dryRun = options_.dryRun;
    if (HasAllFloppyForm(name)) {
        // A DOS drive: the engine's own drive routes serve it, if the platform has them.
        if (options_.partition != 0) {
            problem_ = "--partition is for whole-disk images";
            return false;
        }
        const int opened =
            dryRun ? InitReadSectors(name, handle) : InitReadWriteSectors(name, handle);
        if (!opened) {
            problem_ = OpenFailureText(name);
            return false;
        }
        volumeSectors_ = UINT64_MAX;
        if (dryRun) StartDryRun(*handle, kMaxSector);
        return true;
    }

    if (!guard_.Claim(volume_, !dryRun, &problem_)) return false;
    PartitionTable table;
    VolumePlace place;
    if (!ReadPartitionTable(guard_.Fd(), guard_.Bytes(), &table, &problem_) ||
        !ChoosePartition(table, guard_.Bytes(), options_.partition, &place, &problem_))
        return false;
    volumeSectors_ = place.sectors;

    // A dry run opens the file for reading only and lays the overlay over the
    // routes before anything can write: the overlay takes every write, and a
    // write that missed it would be refused by the system, not reach the file.
    const SECTOR sectors = EngineSectors(place.sectors);
    int opened = FALSE;
    if (place.partition == 0)
        opened = dryRun ? InitReadSectors(name, handle) : InitReadWriteSectors(name, handle);
    else if (sectors == 0)
        opened = FALSE;
    else
        opened = dryRun ? InitReadSectorsAt(name, place.offset, sectors, handle)
                        : InitReadWriteSectorsAt(name, place.offset, sectors, handle);
    if (!opened) {
        problem_ = sectors == 0 ? "partition " + std::to_string(place.partition) + " is empty"
                                : OpenFailureText(name);
        return false;
    }
    if (!guard_.Holds((*handle)->handle)) {
        // The path was pointed elsewhere between the claim and the open.
        CloseReadWriteSectors(handle);
        problem_ = "the file changed while it was being opened";
        return false;
    }
    if (dryRun) StartDryRun(*handle, place.partition == 0 ? kMaxSector : sectors);
    return true;
}

bool SafeVolume::Check(RDWRHandle handle) {
    const CheckResult result = CheckVolume(handle, volumeSectors_);
    switch (result.verdict) {
        case CheckVerdict::kSound:
            return true;
        case CheckVerdict::kDamaged:
            problem_ = result.what + " \u2014 run fsck.fat first";
            return false;
        case CheckVerdict::kUnsupported:
        case CheckVerdict::kFailed:
            problem_ = result.what;
            return false;
    }
    return false;
}

void SafeVolume::ReportDryRun(RDWRHandle handle) const {
    if (!options_.dryRun) return;
    const std::uint64_t changed = DryRunChangedSectors(handle);
    std::fflush(stdout);
    std::fprintf(stderr, "tidyfat: %s: dry run: %llu %s would change; nothing was written\n",
                 volume_.c_str(), static_cast<unsigned long long>(changed),
                 changed == 1 ? "sector" : "sectors");
}

}  // namespace tidyfat::cli
