#pragma once
// Runs the engine on an image file the way tidyfat does (open, fixed-cluster
// map, DefragFAT) in this process, with a recording host and a counting route
// that can inject one fault: a power cut, a failing read or a failing write.

#include <string>
#include <vector>

#include "engine/support/types.h"
#include "tests/support/counting_route.h"
#include "tests/support/recording_host.h"

namespace tidyfat::testing {

enum class FaultKind {
    kNone,
    kPowerCut,    // every write from the `at`-th on fails and writes nothing
    kReadError,   // the `at`-th read fails once
    kWriteError,  // the `at`-th write fails once
    kPowerLoss,   // power lost after the `at`-th write: of the writes since the last
                  // barrier a subset chosen by `seed` lands (CountingRoute)
};

struct Fault {
    FaultKind kind = FaultKind::kNone;
    unsigned long at = 0;  // counted from 1, from the first transfer after the open
    unsigned seed = 0;     // kPowerLoss: which writes since the last barrier land
};

struct EngineRun {
    bool opened = false;      // InitReadWriteSectors succeeded
    int mapCreated = FALSE;   // CreateFixedClusterMap
    int result = FALSE;       // DefragFAT; FALSE when it was not reached
    int error = 0;            // GetFTEerror() after the run
    unsigned long reads = 0;  // transfers that reached the route, failed ones included
    unsigned long writes = 0;
    std::vector<Transfer> log;            // every transfer, in order
    std::vector<unsigned long> barriers;  // per write barrier, the writes before it
    std::vector<HostCall> calls;          // every host callback, in order
};

// Resets the engine state before and after, so runs can follow each other in
// one test.
[[nodiscard]] EngineRun RunEngine(const std::string& image, int method, Fault fault = {});

}  // namespace tidyfat::testing
