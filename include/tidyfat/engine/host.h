#pragma once
// The callbacks through which the engine talks to whatever drives it. The
// engine never prints, draws or polls by itself: a host derives from `Host`,
// overrides what it shows and installs it. The default does nothing and has
// no current volume.
#include <cstdint>

#include "tidyfat/engine/types.h"
#include "tidyfat/engine/volume.h"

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
    // The volume DefragFAT works on.
    virtual RDWRHandle GetCurrentVolumeHandle() { return nullptr; }
    virtual void IndicatePercentageDone(CLUSTER /*cluster*/, CLUSTER /*totalclusters*/) {}
    // Non-zero asks the engine to stop at the next step boundary.
    virtual int QuerySaveState() { return 0; }
    virtual int CommitCache() { return 0; }
};

// Installs the host the callbacks go to; null brings back the default.
void InstallHost(Host* host);
// Forgets a stop the host asked for through QuerySaveState, before the next run.
void ForgetStopRequest();

}  // namespace tidyfat
