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
//
// PowerLoss cuts the same runs as a power failure does at the medium: what was
// written since the last write barrier may be lost or kept in any combination
// (a seeded choice per cut, CountingRoute::LosePowerAfterWrite). Its cuts fall
// right before barriers, where the most writes are at stake (LossPoints), with
// the same judgement of the image.

#include <gtest/gtest.h>

#include <algorithm>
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

// Cut points per case of the power-loss mode, spread over the run's barriers.
constexpr unsigned long kLosses = 10;

// Where to lose power: right after the last write before each of `count`
// barriers spread over the run (the barrier never comes, so every write since
// the one before is at stake), after the run's last write, and at a few writes
// spread over the run, between barriers. A run without barriers is cut at
// `count` writes spread over it.
std::vector<unsigned long> LossPoints(const EngineRun& run, unsigned long count) {
    std::vector<unsigned long> cuts;
    std::vector<unsigned long> before;  // the last write before each barrier
    for (const unsigned long w : run.barriers)
        if (w != 0 && (before.empty() || before.back() != w)) before.push_back(w);
    for (const unsigned long i : proof::Spread(before.size(), count)) cuts.push_back(before[i - 1]);
    for (const unsigned long w : proof::Spread(run.writes, before.empty() ? count : 3))
        cuts.push_back(w);
    std::sort(cuts.begin(), cuts.end());
    cuts.erase(std::unique(cuts.begin(), cuts.end()), cuts.end());
    return cuts;
}

unsigned LossSeed(const ProofCase& c, unsigned long n) {
    return static_cast<unsigned>(n * 2654435761UL) ^
           static_cast<unsigned>(c.fatType * 131 + c.method * 7 + (c.nearlyFull ? 1 : 0));
}

class PowerLoss : public testing::EngineTest, public ::testing::WithParamInterface<ProofCase> {};

TEST_P(PowerLoss, EveryLossOfUnsyncedWritesLeavesARepairableVolumeWithEveryFileIntact) {
    const ProofCase& c = GetParam();
    testing::TempDir scratch;
    const proof::ProofStart ready = proof::StartProofCase(scratch, c);
    const EngineRun& whole = ready.whole;
    ASSERT_EQ(whole.result, TRUE) << "error " << whole.error;
    ASSERT_GT(whole.writes, 0u);
    // Moves order their writes by barriers, per step and not per cluster.
    EXPECT_FALSE(whole.barriers.empty());

    const std::vector<unsigned long> cuts = LossPoints(whole, kLosses);
    for (const unsigned long n : cuts) {
        proof::WriteImage(ready.image, ready.start);
        const unsigned seed = LossSeed(c, n);
        const EngineRun cut =
            testing::RunEngine(ready.image, c.method, Fault{FaultKind::kPowerLoss, n, seed});
        ASSERT_TRUE(cut.opened);
        ASSERT_GE(cut.writes, n) << "power lost after write " << n << " of " << whole.writes;
        const std::string wrong = proof::RepairAndCompare(ready.image, ready.before);
        ASSERT_TRUE(wrong.empty()) << "power lost after write " << n << " of " << whole.writes
                                   << " (seed " << seed << "):\n"
                                   << wrong;
    }
    RecordProperty("writes", std::to_string(whole.writes));
    RecordProperty("barriers", std::to_string(whole.barriers.size()));
    RecordProperty("cuts", std::to_string(cuts.size()));
}

INSTANTIATE_TEST_SUITE_P(Volumes, PowerLoss, ::testing::ValuesIn(proof::ProofCases()),
                         proof::ProofCaseName);

}  // namespace
}  // namespace tidyfat
