#pragma once
// The eleven callbacks through which the engine talks to whatever drives it.
// The engine never prints, draws or polls by itself. A host installs its own
// `Host` once; the default does nothing and has no current volume.

#include <cstdint>

#include "engine/support/types.h"
#include "engine/volume/rdwr_handle.h"
#include "tidyfat/engine/host.h"

namespace tidyfat {

void UpdateInterfaceState();
void SmallMessage(const char* buffer);
void LargeMessage(const char* buffer);
void DrawOnDriveMap(CLUSTER cluster, std::int16_t symbol);
void DrawDriveMap(CLUSTER maxcluster);
void DrawMoreOnDriveMap(CLUSTER cluster, std::int16_t symbol, CLUSTER n);
void LogMessage(const char* message);
[[nodiscard]] RDWRHandle GetCurrentVolumeHandle();
void IndicatePercentageDone(CLUSTER cluster, CLUSTER totalclusters);
[[nodiscard]] int QuerySaveState();
// True when QuerySaveState has asked to stop since the host was installed or
// the stop was last forgotten: a method that ends its loop on a stop request
// does no further work after it.
[[nodiscard]] bool StopWasRequested();
int CommitCache();

}  // namespace tidyfat
