// Power cuts at every point of a run. Each case runs the engine the way tidyfat
// does on a small real volume, once through to count its writes, and then again
// from the same start for each chosen N with the power cut at write N: that
// write and all after it fail and write nothing. The image as the cut left it
// must be repairable by `fsck.fat -a` into a volume holding every file with its
// old name, size, date, attributes and contents; lost clusters, recovered
// chains and stale FAT copies are allowed.
//
// By default FAT12 with full defragmentation is cut at every write and every
// other case at some 20 points (CutPoints: 14 among the writes that change
// what a user sees, a few over the whole run), which keeps the proof suites
// near a minute on two cores.
// TIDYFAT_PROOF_EXHAUSTIVE=1 cuts every case at every write; run the test
// program itself for that (it takes far longer than ctest's time limit):
//     TIDYFAT_PROOF_EXHAUSTIVE=1 build/dev/tests/test_proof

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/support/types.h"
#include "tests/proof/proof_volume.h"
#include "tests/support/engine_run.h"
#include "tests/support/engine_state.h"
#include "tests/support/mtools_image.h"
#include "tests/support/scratch_files.h"

namespace tidyfat {
namespace {

using testing::EngineRun;
using testing::Fault;
using testing::FaultKind;

struct CutCase {
    int fatType;
    bool nearlyFull;
    int method;
    unsigned long cuts;  // spread points; 0: every write
};

std::string Name(const ::testing::TestParamInfo<CutCase>& info) {
    return "fat" + std::to_string(info.param.fatType) + (info.param.nearlyFull ? "_full" : "") +
           "_m" + std::to_string(info.param.method);
}

class PowerCut : public testing::EngineTest, public ::testing::WithParamInterface<CutCase> {};

TEST_P(PowerCut, EveryCutLeavesARepairableVolumeWithEveryFileIntact) {
    const CutCase& c = GetParam();
    testing::TempDir scratch;
    const std::string pristine = scratch.FilePath("pristine.img");
    const std::string image = scratch.FilePath("run.img");
    proof::BuildProofVolume(pristine, c.fatType, c.nearlyFull);
    const proof::Reference before = proof::TakeReference(pristine);
    const std::vector<std::uint8_t> start = proof::ReadImage(pristine);

    // The run uncut: it succeeds, and it has writes to cut.
    proof::WriteImage(image, start);
    const EngineRun whole = testing::RunEngine(image, c.method);
    ASSERT_EQ(whole.result, TRUE) << "error " << whole.error;
    ASSERT_GT(whole.writes, 0u);
    const testing::CommandResult fsck = testing::FsckCheck(image);
    EXPECT_EQ(fsck.exitStatus, 0) << "the run uncut:\n" << fsck.output;
    const std::string wrongUncut = proof::RepairAndCompare(image, before);
    EXPECT_TRUE(wrongUncut.empty()) << "the run uncut:\n" << wrongUncut;

    const std::vector<unsigned long> cuts = proof::CutPoints(pristine, whole.log, c.cuts);
    for (const unsigned long n : cuts) {
        proof::WriteImage(image, start);
        const EngineRun cut = testing::RunEngine(image, c.method, Fault{FaultKind::kPowerCut, n});
        ASSERT_TRUE(cut.opened);
        // The same run up to the cut: it reaches write n.
        ASSERT_GE(cut.writes, n) << "cut at write " << n << " of " << whole.writes;
        const std::string wrong = proof::RepairAndCompare(image, before);
        ASSERT_TRUE(wrong.empty()) << "power cut at write " << n << " of " << whole.writes << ":\n"
                                   << wrong;
    }
    RecordProperty("writes", std::to_string(whole.writes));
    RecordProperty("cuts", std::to_string(cuts.size()));
}

constexpr unsigned long kCuts = 14;

std::vector<CutCase> Cases() {
    std::vector<CutCase> cases;
    for (int fatType : {12, 16, 32})
        for (int method = 1; method <= 6; method++)
            cases.push_back({fatType, false, method, fatType == 12 && method == 1 ? 0UL : kCuts});
    // The engine's tables then lie in the holes among the data.
    for (int method = 1; method <= 6; method++) cases.push_back({12, true, method, kCuts});
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Volumes, PowerCut, ::testing::ValuesIn(Cases()), Name);

}  // namespace
}  // namespace tidyfat
