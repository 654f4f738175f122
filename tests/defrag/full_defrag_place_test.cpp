// The placer of full defragmentation on a volume whose FAT cannot be read when
// it counts the room for moves: an error (FAIL), which fails the run, and not
// a volume without room (FALSE), which would end the run as done.

#include "engine/defrag/full_defrag.h"

#include <gtest/gtest.h>

#include "engine/fat/chain_walk.h"
#include "engine/support/error_trace.h"
#include "tests/support/counting_route.h"
#include "tests/support/engine_state.h"
#include "tests/support/image_builder.h"

namespace tidyfat {
namespace {

using testing::ImageBuilder;

class FullDefragPlaceTest : public testing::EngineTest {};

TEST_F(FullDefragPlaceTest, UnreadableFatWhileCountingTheRoomFails) {
    // FAT16 of several FAT blocks; a file of three clusters far up the volume.
    ImageBuilder builder(testing::DefaultGeometry(FAT16));
    builder.SetChain({3000, 3001, 3002});
    builder.SetDirectoryEntry(0, 0, testing::ShortEntry{"FILE    DAT", 0, 3000, 1500});
    testing::TestVolume volume(builder);
    RDWRHandle handle = volume.Handle();
    // The placer first measures the file, then counts the free clusters: the
    // read after those of the measuring fails.
    unsigned long measuring = 0;
    {
        testing::CountingRoute route(handle);
        ASSERT_EQ(CalculateFileSize(handle, 3000), 3u);
        measuring = route.Reads();
    }
    testing::CountingRoute route(handle);
    route.FailReadAt(measuring + 1);
    CLUSTER stop = 0;
    EXPECT_EQ(FullDefragPlace(handle, 3000, 2, &stop), FAIL);
    EXPECT_EQ(GetFTEerror(), FTE_READ_ERR);
}

}  // namespace
}  // namespace tidyfat
