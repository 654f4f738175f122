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
#include <set>
#include <string>
#include <vector>

#include "engine/support/types.h"
#include "engine/volume/rdwr_handle.h"
#include "tests/proof/proof_volume.h"
#include "tests/support/counting_route.h"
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

// The route's model of a power loss, on an image of 8 sectors of zeros: what
// was written before the last barrier stays; of the three writes since, every
// combination lands for some seed (a later one without an earlier one too);
// of two writes to one sector the later one's bytes win when it lands; after
// the loss every write and barrier fails.
TEST(PowerLossModel, WritesSinceTheLastBarrierLandAsASeededSubset) {
    testing::TempDir scratch;
    const std::string path = scratch.FilePath("model.img");
    std::vector<std::uint8_t> zeros(8 * 512, 0);
    zeros[11] = 0;
    zeros[12] = 2;  // 512 bytes per sector
    std::set<unsigned> combinations;
    for (unsigned seed = 0; seed < 64; seed++) {
        proof::WriteImage(path, zeros);
        RDWRHandle handle = nullptr;
        ASSERT_EQ(InitReadWriteSectors(path.c_str(), &handle), TRUE);
        {
            testing::CountingRoute route(handle);
            const auto put = [&](SECTOR sector, std::uint8_t value) {
                std::vector<std::uint8_t> bytes(512, value);
                return WriteSectors(handle, 1, sector, bytes.data(), WR_DATA);
            };
            ASSERT_EQ(put(1, 0x11), 0);
            ASSERT_EQ(SyncSectors(handle), 0);
            route.LosePowerAfterWrite(4, seed);
            ASSERT_EQ(put(2, 0x22), 0);
            ASSERT_EQ(put(3, 0x33), 0);
            ASSERT_EQ(put(4, 0x44), 0);
            ASSERT_EQ(put(4, 0x45), 0);  // the loss comes right after this one
            EXPECT_EQ(put(5, 0x55), -1);
            EXPECT_EQ(SyncSectors(handle), -1);
        }
        CloseReadWriteSectors(&handle);
        const auto image = proof::ReadImage(path);
        EXPECT_EQ(image[1 * 512], 0x11);
        EXPECT_EQ(image[5 * 512], 0);
        unsigned landed = 0;
        for (const SECTOR sector : {2u, 3u}) {
            const std::uint8_t b = image[sector * 512];
            EXPECT_TRUE(b == 0 || b == 0x11 * sector) << sector;
            if (b != 0) landed |= 1u << (sector - 2);
        }
        const std::uint8_t last = image[4 * 512];
        EXPECT_TRUE(last == 0 || last == 0x44 || last == 0x45);
        if (last != 0) landed |= 4;
        combinations.insert(landed);
        testing::ResetEngineState();
    }
    EXPECT_EQ(combinations.size(), 8u);
}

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
