#pragma once
// The command-line host: prints the engine's messages on standard output, one
// per line, feeds the progress meter from the drive-map and progress calls,
// tells the engine's log lines on standard error when asked to, and turns
// SIGINT, SIGTERM, SIGHUP and a closed standard output into a stop request
// that the engine honours between two moves.

#include "tidyfat/engine.h"
#include "tidyfat/progress_meter.h"

namespace tidyfat::cli {

class CliHost : public Host {
  public:
    // `meter` may be null; `logLines`: print the engine's log lines on stderr.
    CliHost(RDWRHandle volume, ProgressMeter* meter, bool logLines)
        : volume_(volume), meter_(meter), logLines_(logLines) {}
    void SmallMessage(const char* buffer) override;
    void LargeMessage(const char* buffer) override;
    void DrawOnDriveMap(CLUSTER cluster, std::int16_t symbol) override;
    void DrawMoreOnDriveMap(CLUSTER cluster, std::int16_t symbol, CLUSTER n) override;
    void LogMessage(const char* message) override;
    RDWRHandle GetCurrentVolumeHandle() override { return volume_; }
    void IndicatePercentageDone(CLUSTER cluster, CLUSTER totalclusters) override;
    int QuerySaveState() override;

  private:
    void Print(std::FILE* out, const char* text);

    RDWRHandle volume_;
    ProgressMeter* meter_;
    bool logLines_;
};

// Opens /dev/null on whichever of standard input, output and error is closed,
// before anything else is opened: else the volume's descriptor would take
// that number, and the messages meant for standard output would be written
// into the volume.
void KeepStandardStreamsOpen();

// From now on SIGINT, SIGTERM and SIGHUP ask for a stop instead of ending the
// process, SIGPIPE is ignored, and standard output goes out a line at a time,
// so that a message that finds it closed (EPIPE) asks for a stop too.
void CatchStopSignals();
// True once a stop was asked for.
[[nodiscard]] bool StopRequested();

}  // namespace tidyfat::cli
