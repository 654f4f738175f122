#include "engine/volume/volume_release.h"

#include "engine/support/engine_assert.h"

namespace tidyfat {
namespace {

// Filled during static initialisation: plain arrays, so that they are zero
// before any module registers, whatever the order of initialisation.
constexpr int kMaxReleases = 16;
constexpr int kStages = 2;
VolumeRelease releases[kStages][kMaxReleases];
int releaseCount[kStages];

std::uint64_t lastIdentity = 0;

}  // namespace

bool RegisterVolumeRelease(ReleaseStage stage, VolumeRelease release) {
    const auto s = static_cast<int>(stage);
    FTE_ASSERT(s >= 0 && s < kStages && release != nullptr);
    FTE_ASSERT(releaseCount[s] < kMaxReleases);
    releases[s][releaseCount[s]++] = release;
    return true;
}

void ReleaseVolumeState(RDWRHandle handle) {
    if (!handle) return;
    for (int s = 0; s < kStages; s++)
        for (int i = 0; i < releaseCount[s]; i++) releases[s][i](handle);
}

std::uint64_t NewVolumeIdentity() {
    return ++lastIdentity;
}

std::uint64_t VolumeIdentity(RDWRHandle handle) {
    return handle ? handle->Identity : 0;
}

}  // namespace tidyfat
