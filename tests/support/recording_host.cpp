/*
 * Logs the engine's callbacks as HostCall records in one list, so a test can check their content
 * and their order across kinds. The object is the installed host from construction to destruction.
 * QuerySaveState also steers the engine, through the poll count and the limit set by StopAtPoll.
 */
#include "tests/support/recording_host.h"

namespace tidyfat::testing {

RecordingHost::RecordingHost(RDWRHandle volume) : volume_(volume) {
    InstallHost(this);
}

RecordingHost::~RecordingHost() {
    // Installs null, not the host that was there before, so two of these objects should not be
    // nested.
    InstallHost(nullptr);
}

std::vector<HostCall> RecordingHost::CallsOf(HostCall::Kind kind) const {
    std::vector<HostCall> found;
    for (const HostCall& call : calls_)
        if (call.kind == kind) found.push_back(call);
    return found;
}

std::vector<std::string> RecordingHost::Messages(HostCall::Kind kind) const {
    std::vector<std::string> texts;
    for (const HostCall& call : CallsOf(kind)) texts.push_back(call.text);
    return texts;
}

void RecordingHost::SmallMessage(const char* buffer) {
    calls_.push_back({HostCall::kSmallMessage, buffer, 0, 0, 0});
}

void RecordingHost::LargeMessage(const char* buffer) {
    calls_.push_back({HostCall::kLargeMessage, buffer, 0, 0, 0});
}

void RecordingHost::LogMessage(const char* message) {
    calls_.push_back({HostCall::kLogMessage, message, 0, 0, 0});
}

void RecordingHost::DrawOnDriveMap(CLUSTER cluster, std::int16_t symbol) {
    // A single cluster is logged as a run of length 1, in the same form as DrawMoreOnDriveMap.
    calls_.push_back({HostCall::kDrawOnDriveMap, "", cluster, symbol, 1});
}

void RecordingHost::DrawMoreOnDriveMap(CLUSTER cluster, std::int16_t symbol, CLUSTER n) {
    calls_.push_back({HostCall::kDrawMoreOnDriveMap, "", cluster, symbol, n});
}

void RecordingHost::IndicatePercentageDone(CLUSTER cluster, CLUSTER totalclusters) {
    calls_.push_back({HostCall::kPercentage, "", cluster, 0, totalclusters});
}

int RecordingHost::QuerySaveState() {
    // Counted before the comparison: after StopAtPoll(3), polls 1 and 2 answer 0 and the third
    // answers 1. A limit of 0 never stops.
    polls_++;
    calls_.push_back({HostCall::kQuerySaveState, "", 0, 0, 0});
    return stopAtPoll_ != 0 && polls_ >= stopAtPoll_ ? 1 : 0;
}

int RecordingHost::CommitCache() {
    calls_.push_back({HostCall::kCommitCache, "", 0, 0, 0});
    return 0;
}

}  // namespace tidyfat::testing
