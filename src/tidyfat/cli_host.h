#pragma once
// The command-line host: prints the engine's messages on standard output, one
// per line, and turns SIGINT and SIGTERM into a stop request that the engine
// honours between two moves.

#include "engine/defrag/host_interface.h"

namespace tidyfat::cli {

class CliHost : public Host {
public:
    explicit CliHost(RDWRHandle volume) : volume_(volume) {}
    void SmallMessage(const char* buffer) override;
    void LargeMessage(const char* buffer) override;
    RDWRHandle GetCurrentVolumeHandle() override { return volume_; }
    int QuerySaveState() override;

private:
    RDWRHandle volume_;
};

// From now on SIGINT and SIGTERM ask for a stop instead of ending the process.
void CatchStopSignals();
// True once a stop was asked for.
[[nodiscard]] bool StopRequested();

}  // namespace tidyfat::cli
