/*
 * Forwards each engine callback to the one installed host, and keeps the stop request as the only
 * state of its own. A nonzero answer from QuerySaveState is remembered until ForgetStopRequest or
 * the next InstallHost.
 */
#include "engine/defrag/host_interface.h"

namespace tidyfat {
namespace {

Host defaultHost;
Host* host = &defaultHost;
bool stopRequested = false;

}  // namespace

void InstallHost(Host* installed) {
    // Null brings back the default host, so the pointer is never null. Only the address is kept,
    // so an installed host must outlive its use.
    host = installed ? installed : &defaultHost;
    ForgetStopRequest();
}

void UpdateInterfaceState() {
    host->UpdateInterfaceState();
}
void SmallMessage(const char* buffer) {
    host->SmallMessage(buffer);
}
void LargeMessage(const char* buffer) {
    host->LargeMessage(buffer);
}
void DrawOnDriveMap(CLUSTER cluster, std::int16_t symbol) {
    host->DrawOnDriveMap(cluster, symbol);
}
void DrawDriveMap(CLUSTER maxcluster) {
    host->DrawDriveMap(maxcluster);
}
void DrawMoreOnDriveMap(CLUSTER cluster, std::int16_t symbol, CLUSTER n) {
    host->DrawMoreOnDriveMap(cluster, symbol, n);
}
void LogMessage(const char* message) {
    host->LogMessage(message);
}
RDWRHandle GetCurrentVolumeHandle() {
    return host->GetCurrentVolumeHandle();
}
void IndicatePercentageDone(CLUSTER cluster, CLUSTER totalclusters) {
    host->IndicatePercentageDone(cluster, totalclusters);
}
int QuerySaveState() {
    const int answer = host->QuerySaveState();
    // A later zero answer does not clear the flag.
    if (answer) stopRequested = true;
    return answer;
}
bool StopWasRequested() {
    return stopRequested;
}
void ForgetStopRequest() {
    stopRequested = false;
}
int CommitCache() {
    return host->CommitCache();
}

}  // namespace tidyfat
