/*
 * Passes sector and label writes to callbacks installed for the whole process, unless WRITE_GUARDS
 * is off or a WriteGuardSuspension is alive.
 */
#include "engine/volume/write_guard.h"

namespace tidyfat {
namespace {

SectorWriteGuard sectorGuard = nullptr;
LabelWriteGuard labelGuard = nullptr;
// A count, not a flag, so suspensions nest: ending the inner of two leaves 1, still suspended.
int suspensions = 0;

}  // namespace

void InstallWriteGuards(SectorWriteGuard sectors, LabelWriteGuard labels) {
    if (!WRITE_GUARDS) return;
    sectorGuard = sectors;
    labelGuard = labels;
}

WriteGuardSuspension::WriteGuardSuspension() {
    if (WRITE_GUARDS) ++suspensions;
}

WriteGuardSuspension::~WriteGuardSuspension() {
    if (WRITE_GUARDS) --suspensions;
}

void GuardSectorWrite(RDWRHandle handle, SECTOR first, std::uint32_t count, unsigned area) {
    // Writes tagged WR_FAT skip the guard even when it is active.
    if (!WRITE_GUARDS || sectorGuard == nullptr || suspensions > 0 || area == WR_FAT) return;
    sectorGuard(handle, first, count);
}

void GuardLabelWrite(RDWRHandle handle, CLUSTER cluster) {
    if (!WRITE_GUARDS || labelGuard == nullptr || suspensions > 0) return;
    labelGuard(handle, cluster);
}

}  // namespace tidyfat
