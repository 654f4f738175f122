// Volumes whose directory entries hold values no sound volume holds, as the
// fuzz targets in fuzz/ produce them: the cluster maps and the methods report
// the damage instead of growing their maps up to the damaged value, and leave
// the entry as it was.

#include <gtest/gtest.h>

#include <string>

#include "engine/defrag/defrag_maps.h"
#include "engine/defrag/dispatcher.h"
#include "engine/defrag/fixed_cluster_map.h"
#include "engine/directory/dir_traversal.h"
#include "engine/support/error_trace.h"
#include "engine/volume/boot_sector.h"
#include "tests/support/directory_layout.h"
#include "tests/support/engine_state.h"
#include "tests/support/image_builder.h"
#include "tests/support/recording_host.h"

namespace tidyfat {
namespace {

using testing::DefaultGeometry;
using testing::DirectoryLayout;
using testing::ImageBuilder;
using testing::RecordingHost;
using testing::ShortEntry;
using testing::TestVolume;

class DamagedVolumeTest : public testing::EngineTest, public ::testing::WithParamInterface<int> {
  protected:
    // A first cluster far beyond every volume of the type, below the reserved labels.
    CLUSTER BeyondTheVolume() const {
        return GetParam() == FAT12 ? 0xFF0 : GetParam() == FAT16 ? 0xFFF0 : 0x0FFFFFF0;
    }
};

INSTANTIATE_TEST_SUITE_P(AllTypes, DamagedVolumeTest, ::testing::Values(FAT12, FAT16, FAT32),
                         [](const auto& info) { return "FAT" + std::to_string(info.param); });

// A file whose first cluster lies beyond the volume: the fast-select map refuses
// the volume rather than setting a bit far past its end, which grew the map
// cluster by cluster (on FAT32 up to 32 MB, a run that never ended).
TEST_P(DamagedVolumeTest, FastSelectMapRefusesAFirstClusterBeyondTheVolume) {
    ImageBuilder builder(DefaultGeometry(GetParam()));
    DirectoryLayout layout(builder);
    layout.AddFile(0, "GOOD.TXT", 2);
    layout.AddSlot(0, ShortEntry{"DAMAGED TXT", 0x20, BeyondTheVolume(), 100});
    TestVolume volume(builder);
    RDWRHandle h = volume.Handle();

    ASSERT_EQ(CreateFixedClusterMap(h), TRUE);
    EXPECT_EQ(CreateFastSelectMap(h), -1);
    EXPECT_EQ(GetFTEerror(), FTE_FILESYSTEM_BAD);
    ASSERT_NE(GetFastSelectMap(), nullptr);
    EXPECT_EQ(GetFastSelectMap()->length, (GetLabelsInFat(h) + 7) / 8);
}

// Methods 1 to 5 select files by their first clusters and report the damage;
// crunching moves clusters, not files, and works around the entry. None of them
// changes the entry.
TEST_P(DamagedVolumeTest, MethodsReportAFirstClusterBeyondTheVolume) {
    for (int method = METHOD_FULL; method <= METHOD_CRUNCH; method++) {
        SCOPED_TRACE("method " + std::to_string(method));
        testing::ResetEngineState();
        ImageBuilder builder(DefaultGeometry(GetParam()));
        DirectoryLayout layout(builder);
        layout.AddFile(0, "ONE.TXT", 1);
        const CLUSTER base = layout.NextFreeCluster();
        // FRAG.TXT holds base and base + 2, FILLER.TXT base + 1 and base + 3.
        layout.AddSlot(0, ShortEntry{"FRAG    TXT", 0x20, base, 1024});
        layout.AddSlot(0, ShortEntry{"FILLER  TXT", 0x20, base + 1, 1024});
        builder.SetChain({base, base + 2});
        builder.SetChain({base + 1, base + 3});
        const unsigned damaged =
            layout.AddSlot(0, ShortEntry{"DAMAGED TXT", 0x20, BeyondTheVolume(), 100});
        TestVolume volume(builder);
        RDWRHandle h = volume.Handle();
        RecordingHost host(h);

        ASSERT_EQ(CreateFixedClusterMap(h), TRUE);
        if (method == METHOD_CRUNCH) {
            EXPECT_EQ(DefragFAT(method), TRUE);
        } else {
            EXPECT_EQ(DefragFAT(method), FALSE);
            EXPECT_EQ(GetFTEerror(), FTE_FILESYSTEM_BAD);
        }
        DirectoryEntry entry{};
        const DirectoryPosition position = layout.Position(0, damaged);
        ASSERT_EQ(GetDirectory(h, &position, &entry), TRUE);
        EXPECT_EQ(GetFirstCluster(&entry), BeyondTheVolume());
    }
}

}  // namespace
}  // namespace tidyfat
