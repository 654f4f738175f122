#pragma once
// The eleven callbacks through which the engine talks to whatever drives it.
// The engine never prints, draws or polls by itself. A host installs its own
// `Host` once; the default does nothing and has no current volume.

#include <cstdint>

#include "engine/support/types.h"
#include "engine/volume/rdwr_handle.h"

namespace tidyfat {

// Drive-map symbols.
inline constexpr std::int16_t DRIVEMAP_WRITING = 1;    // destination of a move about to start
inline constexpr std::int16_t DRIVEMAP_READING = 2;    // source of a move about to start
inline constexpr std::int16_t DRIVEMAP_USED = 3;       // data moved aside, not in its final place
inline constexpr std::int16_t DRIVEMAP_FREED = 4;      // left free by a finished move
inline constexpr std::int16_t DRIVEMAP_OPTIMIZED = 7;  // data in its final place

class Host {
  public:
    virtual ~Host() = default;
    virtual void UpdateInterfaceState() {}
    virtual void SmallMessage(const char* /*buffer*/) {}
    virtual void LargeMessage(const char* /*buffer*/) {}
    virtual void DrawOnDriveMap(CLUSTER /*cluster*/, std::int16_t /*symbol*/) {}
    virtual void DrawDriveMap(CLUSTER /*maxcluster*/) {}
    virtual void DrawMoreOnDriveMap(CLUSTER /*cluster*/, std::int16_t /*symbol*/, CLUSTER /*n*/) {}
    virtual void LogMessage(const char* /*message*/) {}
    virtual RDWRHandle GetCurrentVolumeHandle() { return nullptr; }
    virtual void IndicatePercentageDone(CLUSTER /*cluster*/, CLUSTER /*totalclusters*/) {}
    // Non-zero asks the engine to stop at the next step boundary.
    virtual int QuerySaveState() { return 0; }
    virtual int CommitCache() { return 0; }
};

// Installs the host the callbacks go to; null brings back the default.
void InstallHost(Host* host);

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
void ForgetStopRequest();
int CommitCache();

}  // namespace tidyfat
