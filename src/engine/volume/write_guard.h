#pragma once
// Checks on writes that the layer keeping tables in free clusters installs, so
// that file data written into one of its clusters, or a label given to one, is
// an engine assertion at the write. Debug and test builds only: in release
// builds every call here is empty.

#include <cstdint>

#include "engine/support/types.h"
#include "engine/volume/rdwr_handle.h"

namespace tidyfat {

#ifndef NDEBUG
inline constexpr bool WRITE_GUARDS = true;
#else
inline constexpr bool WRITE_GUARDS = false;
#endif

// Called before `count` sectors from `first` are written with file or
// directory data (areas other than WR_FAT).
using SectorWriteGuard = void (*)(RDWRHandle handle, SECTOR first, std::uint32_t count);
// Called before `cluster` gets a label that is not free.
using LabelWriteGuard = void (*)(RDWRHandle handle, CLUSTER cluster);

void InstallWriteGuards(SectorWriteGuard sectors, LabelWriteGuard labels);

// While one of these lives, the writes are the guarding layer's own and pass.
class WriteGuardSuspension {
  public:
    WriteGuardSuspension();
    ~WriteGuardSuspension();
    WriteGuardSuspension(const WriteGuardSuspension&) = delete;
    WriteGuardSuspension& operator=(const WriteGuardSuspension&) = delete;
};

void GuardSectorWrite(RDWRHandle handle, SECTOR first, std::uint32_t count, unsigned area);
// For a label that is not free only.
void GuardLabelWrite(RDWRHandle handle, CLUSTER cluster);

}  // namespace tidyfat
