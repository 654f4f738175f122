// A volume with hardly more free space than the engine's tables need. The
// tables that a run builds on first use, during its first moves, must stay out
// of the clusters that those moves are filling: a run that finds no room for
// them fails for lack of room, and no table is overwritten by a file's data
// (which the engine then took for a damaged volume) nor a file by a table.

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "engine/support/error_trace.h"
#include "engine/support/types.h"
#include "tests/proof/proof_volume.h"
#include "tests/support/engine_run.h"
#include "tests/support/engine_state.h"
#include "tests/support/mtools_image.h"
#include "tests/support/scratch_files.h"

namespace tidyfat {
namespace {

struct TightCase {
    unsigned hole;  // clusters
    int method;
};

void PrintTo(const TightCase& c, std::ostream* os) {
    *os << "hole of " << c.hole << " method " << c.method;
}

class TightSpace : public testing::EngineTest, public ::testing::WithParamInterface<TightCase> {};

TEST_P(TightSpace, TablesStayOutOfTheClustersAMoveFills) {
    testing::TempDir scratch;
    const std::string pristine = scratch.FilePath("pristine.img");
    const std::string image = scratch.FilePath("run.img");
    proof::BuildTightVolume(pristine, GetParam().hole);
    const proof::Reference before = proof::TakeReference(pristine);
    proof::WriteImage(image, proof::ReadImage(pristine));

    const testing::EngineRun run = testing::RunEngine(image, GetParam().method);
    EXPECT_NE(run.error, FTE_FILESYSTEM_BAD) << "a sound volume was taken for a damaged one";
    if (run.result != TRUE) {
        EXPECT_EQ(run.error, FTE_NO_ERROR);  // no room for the tables: no code of its own
    }
    const testing::CommandResult fsck = testing::FsckCheck(image);
    EXPECT_EQ(fsck.exitStatus, 0) << fsck.output;
    const std::string wrong = proof::RepairAndCompare(image, before);
    EXPECT_TRUE(wrong.empty()) << wrong;
}

std::vector<TightCase> Cases() {
    // 40 and 50 leave no room for the tables; with 60 most methods get through.
    std::vector<TightCase> cases;
    for (unsigned hole : {40u, 50u, 60u})
        for (int method = 1; method <= 6; method++) cases.push_back({hole, method});
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Volumes, TightSpace, ::testing::ValuesIn(Cases()), [](const auto& info) {
    return "hole" + std::to_string(info.param.hole) + "_m" + std::to_string(info.param.method);
});

}  // namespace
}  // namespace tidyfat
