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

using proof::ProofCase;
using testing::EngineRun;
using testing::Fault;
using testing::FaultKind;

// Cut points per case besides the spread over the whole run; FAT12 with full
// defragmentation is cut at every write.
constexpr unsigned long kCuts = 14;

class PowerCut : public testing::EngineTest, public ::testing::WithParamInterface<ProofCase> {};

TEST_P(PowerCut, EveryCutLeavesARepairableVolumeWithEveryFileIntact) {
    const ProofCase& c = GetParam();
    testing::TempDir scratch;
    const proof::ProofStart ready = proof::StartProofCase(scratch, c);
    const EngineRun& whole = ready.whole;

    // The run uncut: it succeeds, and it has writes to cut.
    ASSERT_EQ(whole.result, TRUE) << "error " << whole.error;
    ASSERT_GT(whole.writes, 0u);
    const testing::CommandResult fsck = testing::FsckCheck(ready.image);
    EXPECT_EQ(fsck.exitStatus, 0) << "the run uncut:\n" << fsck.output;
    const std::string wrongUncut = proof::RepairAndCompare(ready.image, ready.before);
    EXPECT_TRUE(wrongUncut.empty()) << "the run uncut:\n" << wrongUncut;

    const bool everyWrite = c.fatType == 12 && !c.nearlyFull && c.method == 1;
    const std::vector<unsigned long> cuts =
        proof::CutPoints(ready.pristine, whole.log, everyWrite ? 0UL : kCuts);
    for (const unsigned long n : cuts) {
        proof::WriteImage(ready.image, ready.start);
        const EngineRun cut =
            testing::RunEngine(ready.image, c.method, Fault{FaultKind::kPowerCut, n});
        ASSERT_TRUE(cut.opened);
        // The same run up to the cut: it reaches write n.
        ASSERT_GE(cut.writes, n) << "cut at write " << n << " of " << whole.writes;
        const std::string wrong = proof::RepairAndCompare(ready.image, ready.before);
        ASSERT_TRUE(wrong.empty()) << "power cut at write " << n << " of " << whole.writes << ":\n"
                                   << wrong;
    }
    RecordProperty("writes", std::to_string(whole.writes));
    RecordProperty("cuts", std::to_string(cuts.size()));
}

INSTANTIATE_TEST_SUITE_P(Volumes, PowerCut, ::testing::ValuesIn(proof::ProofCases()),
                         proof::ProofCaseName);

}  // namespace
}  // namespace tidyfat
