// The reference tables are built on the first move, in free clusters of the
// volume; the destination of that very move is free too and must not end up
// holding them.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/fat/fat_access.h"
#include "engine/relocation/dir_references.h"
#include "engine/relocation/fat_references.h"
#include "engine/relocation/relocate_sequence.h"
#include "engine/support/le_bytes.h"
#include "engine/vfs/virtual_file.h"
#include "tests/support/directory_layout.h"
#include "tests/support/engine_state.h"
#include "tests/support/image_builder.h"
#include "tests/support/volume_check.h"

namespace tidyfat::testing {
namespace {

// The clusters of every virtual file: of one held in memory as the engine
// keeps its chain, of a spilled one followed through the links in their first
// four bytes as the image holds them.
std::vector<CLUSTER> HeldByVirtualFiles(const ImageBuilder& builder, const TestVolume& volume) {
    std::vector<CLUSTER> held;
    for (int i = 0; i < VIRTUAL_FILE_SLOTS; i++) {
        const VirtualDirectoryEntry* file = GetVirtualFileSlot(i);
        if (!file->used) continue;
        if (file->inMemory) {
            for (std::uint32_t n = 0; n < file->chain.Size(); n++)
                held.push_back(file->chain.At(n));
            continue;
        }
        for (CLUSTER c = file->start; c != 0 && held.size() < builder.LabelsInFat();) {
            if (c < 2 || c >= builder.LabelsInFat()) {
                ADD_FAILURE() << "a virtual file's link leads to " << c;
                break;
            }
            held.push_back(c);
            c = ReadLE32(volume.ReadSectorBytes(builder.FirstSectorOfCluster(c)).data());
        }
    }
    return held;
}

class RelocationTablesRoomTest : public EngineTest {
  protected:
    void TearDown() override {
        ResetEngineState();
        EngineTest::TearDown();
    }
};

// Free clusters: 5-7 and the destination 10-13, the highest ones, where the
// tables would go first.
TEST_F(RelocationTablesRoomTest, TablesBuiltByAMoveStayOutOfItsDestination) {
    ImageBuilder builder(WithClusterCount(FloppyGeometry(), 40));
    DirectoryLayout layout(builder);
    layout.AddFile(0, "P.TXT", 3);  // 2-4
    builder.SetChain({8, 9});
    layout.AddSlot(0, ShortEntry{ShortName("P2.TXT"), ATTR_ARCHIVE, 8, 1024});
    std::vector<CLUSTER> a{14, 15, 16, 17};
    builder.SetChain(a);
    layout.AddSlot(0, ShortEntry{ShortName("A.TXT"), ATTR_ARCHIVE, 14, 2048});
    for (unsigned i = 0; i < a.size(); i++)
        builder.WriteCluster(a[i], ClusterPattern(builder, 1, i));
    std::vector<CLUSTER> q;
    for (CLUSTER c = 18; c <= 41; c++) q.push_back(c);
    builder.SetChain(q);
    layout.AddSlot(0, ShortEntry{ShortName("Q.TXT"), ATTR_ARCHIVE, 18, 24 * 512});
    TestVolume volume(builder);
    const std::map<std::string, std::vector<std::uint8_t>> contents =
        CheckVolume(builder, volume.Path()).Contents();

    ASSERT_EQ(RelocateClusterSequence(volume.Handle(), 14, 10, 4), TRUE);

    const VolumeCheck check = CheckVolume(builder, volume.Path());

    EXPECT_EQ(check.damage, std::vector<std::string>{});
    EXPECT_EQ(check.ClustersOf("/A.TXT"), (std::vector<CLUSTER>{10, 11, 12, 13}));
    EXPECT_TRUE(check.Contents() == contents);
    for (const CLUSTER c : HeldByVirtualFiles(builder, volume))
        EXPECT_EQ(check.labels[c], FREE_CLUSTER_LABEL) << c;
    // The tables still answer for the clusters they keep.
    CLUSTER referrer = 0;
    ASSERT_EQ(FindClusterInFAT(volume.Handle(), 12, &referrer), TRUE);
    EXPECT_EQ(referrer, 11u);
    DirectoryPosition pos{};
    std::int16_t found = FALSE;
    ASSERT_EQ(FindClusterInDirectories(volume.Handle(), 10, &pos, &found), TRUE);
    EXPECT_EQ(found, TRUE);
    EXPECT_EQ(pos.sector, builder.RootDirStart());
    EXPECT_EQ(pos.offset, 2);
}

}  // namespace
}  // namespace tidyfat::testing
