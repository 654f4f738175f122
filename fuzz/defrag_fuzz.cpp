// Fuzz target: a whole defragmentation run on arbitrary bytes opened as a
// volume, in memory: the fixed-cluster map, then DefragFAT with one of the six
// methods. Byte 509 of the input (unused boot code on every FAT type) picks the
// method, 1 + byte % 6; byte 508, when not 0, is the poll at which the host
// asks the engine to stop, so the stop path between two moves is run as well.

#include <cstddef>
#include <cstdint>

#include "engine/defrag/dispatcher.h"
#include "engine/defrag/fixed_cluster_map.h"
#include "engine/defrag/host_interface.h"
#include "engine/support/types.h"
#include "engine/volume/boot_sector.h"
#include "fuzz/support/fuzz_volume.h"

namespace {

using namespace tidyfat;

constexpr std::size_t kMethodByte = 509;
constexpr std::size_t kStopByte = 508;

class FuzzHost : public Host {
  public:
    FuzzHost(RDWRHandle volume, unsigned stopAtPoll) : volume_(volume), stopAtPoll_(stopAtPoll) {}
    RDWRHandle GetCurrentVolumeHandle() override { return volume_; }
    int QuerySaveState() override { return stopAtPoll_ != 0 && ++polls_ >= stopAtPoll_ ? 1 : 0; }

  private:
    RDWRHandle volume_;
    unsigned stopAtPoll_;
    unsigned polls_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (fuzzing::DeclaredSectors(data, size) > fuzzing::kMaxWalkedSectors) return 0;
    const int method = size > kMethodByte ? 1 + data[kMethodByte] % 6 : METHOD_UNFRAGMENT;
    const unsigned stopAtPoll = size > kStopByte ? data[kStopByte] : 0;

    fuzzing::FuzzVolume volume(data, size);
    if (!volume.Opened()) return 0;
    RDWRHandle handle = volume.Handle();
    if (GetLabelsInFat(handle) == 0) return 0;

    FuzzHost host(handle, stopAtPoll);
    InstallHost(&host);
    if (CreateFixedClusterMap(handle)) (void)DefragFAT(method);
    InstallHost(nullptr);
    return 0;
}
