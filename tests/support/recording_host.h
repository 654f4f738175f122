#pragma once
// A host for tests: records every callback the engine makes, in order, and can
// ask the engine to stop at the n-th poll. Installed for the life of the object.

#include <cstdint>
#include <string>
#include <vector>

#include "engine/defrag/host_interface.h"

namespace tidyfat::testing {

struct HostCall {
    enum Kind {
        kSmallMessage,
        kLargeMessage,
        kLogMessage,
        kDrawOnDriveMap,
        kDrawMoreOnDriveMap,
        kPercentage,
        kQuerySaveState,
        kCommitCache,
    } kind;
    std::string text;     // messages
    CLUSTER cluster = 0;  // drive map: first cluster; percentage: position
    std::int16_t symbol = 0;
    CLUSTER n = 0;  // drive map: run length; percentage: end
};

class RecordingHost : public Host {
  public:
    // `volume` is what GetCurrentVolumeHandle answers.
    explicit RecordingHost(RDWRHandle volume = nullptr);
    ~RecordingHost() override;
    RecordingHost(const RecordingHost&) = delete;
    RecordingHost& operator=(const RecordingHost&) = delete;

    // The n-th poll of QuerySaveState (1 = the first) and every later one ask to stop.
    void StopAtPoll(unsigned n) { stopAtPoll_ = n; }

    const std::vector<HostCall>& Calls() const { return calls_; }
    std::vector<HostCall> CallsOf(HostCall::Kind kind) const;
    std::vector<std::string> Messages(HostCall::Kind kind) const;
    unsigned Polls() const { return polls_; }

    void SmallMessage(const char* buffer) override;
    void LargeMessage(const char* buffer) override;
    void LogMessage(const char* message) override;
    void DrawOnDriveMap(CLUSTER cluster, std::int16_t symbol) override;
    void DrawMoreOnDriveMap(CLUSTER cluster, std::int16_t symbol, CLUSTER n) override;
    void IndicatePercentageDone(CLUSTER cluster, CLUSTER totalclusters) override;
    int QuerySaveState() override;
    int CommitCache() override;
    RDWRHandle GetCurrentVolumeHandle() override { return volume_; }

  private:
    RDWRHandle volume_;
    std::vector<HostCall> calls_;
    unsigned stopAtPoll_ = 0;
    unsigned polls_ = 0;
};

}  // namespace tidyfat::testing
