/*
 * Drives one complete engine run on an image and gathers what the host and the route recorded. The
 * image is opened first, the requested fault is armed on the route, and the defragmentation runs
 * only if the cluster map was made. Results are copied out before the engine state is reset, and
 * the handle is closed last.
 */
#include "tests/support/engine_run.h"

#include "engine/defrag/dispatcher.h"
#include "engine/defrag/fixed_cluster_map.h"
#include "engine/support/error_trace.h"
#include "engine/volume/rdwr_handle.h"
#include "tests/support/counting_route.h"
#include "tests/support/engine_state.h"

namespace tidyfat::testing {

EngineRun RunEngine(const std::string& image, int method, Fault fault) {
    ResetEngineState();
    EngineRun run;
    RDWRHandle handle = nullptr;
    if (!InitReadWriteSectors(image.c_str(), &handle)) {
        // The error code must be read before the reset, which clears it.
        run.error = GetFTEerror();
        ResetEngineState();
        return run;
    }
    run.opened = true;
    {
        // The inner scope destroys the host and the route before their handle is closed.
        RecordingHost host(handle);
        CountingRoute route(handle);
        switch (fault.kind) {
            case FaultKind::kNone:
                break;
            case FaultKind::kPowerCut:
                route.CutPowerAtWrite(fault.at);
                break;
            case FaultKind::kReadError:
                route.FailReadAt(fault.at);
                break;
            case FaultKind::kWriteError:
                route.FailWriteAt(fault.at);
                break;
            case FaultKind::kPowerLoss:
                route.LosePowerAfterWrite(fault.at, fault.seed);
                break;
        }
        run.mapCreated = CreateFixedClusterMap(handle);
        if (run.mapCreated == TRUE) run.result = DefragFAT(method);
        run.error = GetFTEerror();
        run.reads = route.Reads();
        run.writes = route.Writes();
        run.log = route.Log();
        run.barriers = route.Barriers();
        run.calls = host.Calls();
        // tidyfat ends here with its process; nothing the engine still holds
        // (virtual-file caches, tables) may reach the image on the way out.
        route.CutPowerAtWrite(1);
        // This runs while the route still refuses writes.
        ResetEngineState();
    }
    CloseReadWriteSectors(&handle);
    return run;
}

}  // namespace tidyfat::testing
