// A directory's first cluster that fails to move leaves the directory sound:
// its "." entry and its subdirectories' ".." entries name where it lies.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "engine/relocation/relocate_cluster.h"
#include "engine/support/engine_alloc.h"
#include "tests/support/counting_route.h"
#include "tests/support/directory_layout.h"
#include "tests/support/engine_state.h"
#include "tests/support/image_builder.h"
#include "tests/support/volume_check.h"

namespace tidyfat::testing {
namespace {

class RelocateDirectoryFaultsTest : public EngineTest {
  protected:
    // DIR at 2 holds ".", "..", a file and two subdirectories; 20 is free.
    RelocateDirectoryFaultsTest() : builder_(WithClusterCount(FloppyGeometry(), 40)) {
        DirectoryLayout layout(builder_);
        const CLUSTER dir = layout.AddDirectory(0, "DIR");
        layout.AddFile(dir, "A.TXT", 2);
        layout.AddDirectory(dir, "SUB1");
        layout.AddDirectory(dir, "SUB2");
    }

    void TearDown() override {
        ResetEngineState();
        volume_.reset();
        EngineTest::TearDown();
    }

    // Moves DIR's first cluster on a fresh volume, the k-th read (or
    // allocation) of the move failing; 0 fails nothing. *count: how many the
    // move made.
    int MoveFailingAt(bool allocation, unsigned long k, unsigned long* count = nullptr) {
        ResetEngineState();
        volume_.reset();
        volume_ = std::make_unique<TestVolume>(builder_);
        if (allocation) {
            const unsigned long before = GetAllocationCount();
            SetAllocationFaultCountdown(k);
            const int result = RelocateCluster(volume_->Handle(), 2, 20);
            SetAllocationFaultCountdown(0);
            if (count) *count = GetAllocationCount() - before;
            return result;
        }
        CountingRoute route(volume_->Handle());
        route.FailReadAt(k);
        const int result = RelocateCluster(volume_->Handle(), 2, 20);
        if (count) *count = route.Reads();
        return result;
    }

    ImageBuilder builder_;
    std::unique_ptr<TestVolume> volume_;
};

TEST_F(RelocateDirectoryFaultsTest, FailedMoveLeavesTheDotEntriesNamingTheDirectory) {
    for (const bool allocation : {false, true}) {
        unsigned long count = 0;
        ASSERT_EQ(MoveFailingAt(allocation, 0, &count), TRUE);
        unsigned failed = 0;
        for (unsigned long k = 1; k <= count; k++) {
            const int result = MoveFailingAt(allocation, k);
            const VolumeCheck check = CheckVolume(builder_, volume_->Path());
            SCOPED_TRACE(std::string(allocation ? "allocation " : "read ") + std::to_string(k));
            EXPECT_EQ(check.damage, std::vector<std::string>{});
            // A move that fails while tidying up leaves the directory moved.
            const CLUSTER at = check.ClustersOf("/DIR/").at(0);
            EXPECT_TRUE(at == 20 || (result != TRUE && at == 2)) << at;
            failed += result == TRUE ? 0 : 1;
        }
        EXPECT_GT(failed, 0u);
    }
}

}  // namespace
}  // namespace tidyfat::testing
