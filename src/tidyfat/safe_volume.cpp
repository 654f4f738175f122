#include "tidyfat/safe_volume.h"

#include <cstdint>
#include <cstdio>

#include "tidyfat/engine.h"
#include "tidyfat/failure_text.h"
#include "tidyfat/name_text.h"
#include "tidyfat/partition_table.h"
#include "tidyfat/volume_guard.h"
#include "tidyfat/volume_probe.h"

namespace tidyfat::cli {
namespace {

constexpr SECTOR kMaxSector = 0xFFFFFFFF;

// The claim on the volume, held until the process ends, the sectors of the
// file or partition that holds the volume, and where the volume lies.
VolumeGuard guard;
std::uint64_t volumeSectors = 0;
OpenedPlace opened;

SECTOR EngineSectors(std::uint64_t sectors) {
    return sectors < kMaxSector ? static_cast<SECTOR>(sectors) : kMaxSector;
}

// Opens the whole file, or the window of a partition or of --offset, for
// reading only or for reading and writing.
int OpenEngineHandle(const char* name, const VolumePlace& place, bool windowed, bool readOnly,
                     RDWRHandle* handle) {
    if (!windowed)
        return readOnly ? InitReadSectors(name, handle) : InitReadWriteSectors(name, handle);
    const SECTOR sectors = EngineSectors(place.sectors);
    return readOnly ? InitReadSectorsAt(name, place.offset, sectors, handle)
                    : InitReadWriteSectorsAt(name, place.offset, sectors, handle);
}

// The volume at `offset` bytes of the claimed file: it ends where its boot
// sector says, but never past the end of the file. `available` gets the
// sectors from the offset to the end of the file.
bool PlaceAtOffset(std::uint64_t offset, VolumePlace* place, std::uint64_t* available,
                   std::string* problem) {
    if (offset >= guard.Bytes()) {
        *problem = "--offset " + std::to_string(offset) + " lies past the end of the file (" +
                   std::to_string(guard.Bytes()) + " bytes)";
        return false;
    }
    *available = (guard.Bytes() - offset) / 512;
    const std::uint64_t sectors = BootSectorSectors(guard.Fd(), offset);
    *place = VolumePlace{offset, sectors != 0 && sectors < *available ? sectors : *available, 0};
    return true;
}

}  // namespace

bool OpenClaimedVolume(const Options& options, RDWRHandle* handle, std::string* problem) {
    const char* name = options.volume.c_str();
    const bool readOnly = options.analyze || options.dryRun;
    VolumePlace place;
    if (HasAllFloppyForm(name)) {
        // A DOS drive: the engine's own drive routes serve it, if the platform has them.
        if (options.partition != 0 || options.atOffset) {
            *problem = options.atOffset ? "--offset is for image files and block devices"
                                        : "--partition is for whole-disk images";
            return false;
        }
        place.sectors = UINT64_MAX;
        volumeSectors = place.sectors;
    } else {
        PartitionTable table;
        if (!guard.Claim(options.volume, !readOnly, problem)) return false;
        if (options.atOffset) {
            if (!PlaceAtOffset(options.offset, &place, &volumeSectors, problem)) return false;
        } else {
            if (!ReadPartitionTable(guard.Fd(), guard.Bytes(), &table, problem) ||
                !ChoosePartition(table, guard.Bytes(), options.partition, &place, problem))
                return false;
            volumeSectors = place.sectors;
            opened.table = table.kind;
        }
        if (place.sectors == 0) {
            *problem = place.partition != 0
                           ? "partition " + std::to_string(place.partition) + " is empty"
                           : WhyNoVolume(guard.Fd(), guard.Bytes(), place.offset, false);
            return false;
        }
    }
    opened.place = place;
    const bool windowed = place.partition != 0 || options.atOffset;

    // A dry run opens the file for reading only and lays the overlay over the
    // routes before anything can write: the overlay takes every write, and a
    // write that missed it would be refused by the system, not reach the file.
    if (!OpenEngineHandle(name, place, windowed, readOnly, handle)) {
        // No boot sector the engine can use: what lies there instead is told.
        *problem = !HasAllFloppyForm(name) && GetFTEerror() == FTE_INVALID_BYTESPERSECTOR
                       ? WhyNoVolume(guard.Fd(), guard.Bytes(), place.offset,
                                     place.partition == 0 && !options.atOffset)
                       : OpenFailureText(name);
        return false;
    }
    if (!HasAllFloppyForm(name) && !guard.Holds(GetVolumeFileDescriptor(*handle))) {
        // The path was pointed elsewhere between the claim and the open.
        CloseReadWriteSectors(handle);
        *problem = "the file changed while it was being opened";
        return false;
    }
    if (options.dryRun &&
        !InstallDryRunRoute(*handle, windowed ? EngineSectors(place.sectors) : kMaxSector)) {
        CloseReadWriteSectors(handle);
        *problem = "not enough memory for the dry run";
        return false;
    }
    if (options.noSync) SetWriteBarriers(*handle, false);
    return true;
}

void CloseClaimedVolume(RDWRHandle* handle) {
    CloseReadWriteSectors(handle);
    guard.Release();
    opened = {};
    volumeSectors = 0;
}

OpenedPlace OpenedVolumePlace() {
    return opened;
}

bool CheckBeforeWriting(RDWRHandle handle, std::string* problem) {
    // The check names entries as the reports do.
    SetCheckNameText(ShortNameText);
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

std::uint64_t VolumeByteOffset() {
    return opened.place.offset;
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
