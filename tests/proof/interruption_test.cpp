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
#include <cstdio>
#include <ostream>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/defrag/file_contiguous.h"
#include "engine/defrag/fixed_cluster_map.h"
#include "engine/directory/dir_entry.h"
#include "engine/directory/dir_traversal.h"
#include "engine/support/types.h"
#include "engine/volume/rdwr_handle.h"
#include "tests/proof/proof_volume.h"
#include "tests/support/counting_route.h"
#include "tests/support/engine_run.h"
#include "tests/support/engine_state.h"
#include "tests/support/mtools_image.h"
#include "tests/support/recording_host.h"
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

// Named files made whole (tidyfat --file '/*'): every entry of the root
// directory in turn, files and directories, the fragmented ones made one
// extent; on the nearly full volume by moving other chains out of the way.

// The positions of the root's entries that own clusters and may move.
int RootEntryCollector(RDWRHandle handle, DirectoryPosition* pos, void** structure) {
    DirectoryEntry entry{};
    if (!GetDirectory(handle, pos, &entry)) return FAIL;
    if (IsLFNEntry(entry) || IsDeletedLabel(entry) || IsVolumeLabel(entry) ||
        GetFirstCluster(&entry) < 2)
        return TRUE;
    static_cast<std::vector<DirectoryPosition>*>(*structure)->push_back(*pos);
    return TRUE;
}

struct ContiguousRun {
    int result = FALSE;     // TRUE when every step succeeded
    unsigned made = 0;      // files made whole
    unsigned roomMade = 0;  // of them, by moving other chains out of the way
    unsigned long writes = 0;
    std::vector<testing::Transfer> log;
};

ContiguousRun RunContiguous(const std::string& image, unsigned long cutAt = 0) {
    testing::ResetEngineState();
    ContiguousRun run;
    RDWRHandle handle = nullptr;
    if (!InitReadWriteSectors(image.c_str(), &handle)) return run;
    {
        testing::RecordingHost host(handle);
        testing::CountingRoute route(handle);
        if (cutAt != 0) route.CutPowerAtWrite(cutAt);
        BeginContiguousRun(handle);
        std::vector<DirectoryPosition> entries;
        void* structure = &entries;
        int result = TraverseSubdir(handle, 0, RootEntryCollector, &structure, TRUE) &&
                             CreateFixedClusterMap(handle)
                         ? TRUE
                         : FALSE;
        for (const DirectoryPosition& pos : entries) {
            if (result != TRUE) break;
            DirectoryEntry entry{};
            ContiguousResult made;
            // The entry is read again: moves made for an earlier file may have
            // moved this one's first cluster.
            result = GetDirectory(handle, &pos, &entry) &&
                             MakeChainContiguous(handle, GetFirstCluster(&entry), &made)
                         ? TRUE
                         : FALSE;
            run.made += made.outcome == ContiguousOutcome::kMadeWhole ? 1 : 0;
            run.roomMade += made.otherChains > 0 ? 1 : 0;
        }
        run.result = EndContiguousRun(handle, result, true);
        run.writes = route.Writes();
        run.log = route.Log();
        route.CutPowerAtWrite(1);
        testing::ResetEngineState();
    }
    CloseReadWriteSectors(&handle);
    return run;
}

// A FAT12 volume of 512-byte clusters crowded with 8-cluster files in DATA,
// every other one deleted and a large file written into the holes, then
// filled up again but for about 100 clusters: no free run holds the large
// file, so making it whole moves other files out of its way.
void BuildCrowdedVolume(const testing::TempDir& scratch, const std::string& image) {
    testing::MakeFatImage(image, 12, 800, 1, "-n CROWDED");
    std::mt19937 random(20);
    const auto put = [&](const std::string& name, std::size_t bytes) {
        std::vector<char> data(bytes);
        for (char& byte : data) byte = static_cast<char>(random());
        const std::string file = scratch.FilePath(name);
        std::FILE* out = std::fopen(file.c_str(), "wb");
        const bool written = out && std::fwrite(data.data(), 1, data.size(), out) == data.size();
        if (out) std::fclose(out);
        if (!written) throw std::runtime_error("cannot write " + file);
        return testing::ShellQuote(file);
    };
    const auto copy = [&](const std::string& files, const std::string& to) {
        const testing::CommandResult copied = testing::Mtools("mcopy", image, files + " " + to);
        ASSERT_EQ(copied.exitStatus, 0) << copied.output;
    };
    ASSERT_EQ(testing::Mtools("mmd", image, "::/DATA").exitStatus, 0);
    std::string files, gone;
    for (int i = 0; i < 150; i++) {
        files += " " + put("F" + std::to_string(i) + ".BIN", 4000);
        if (i % 2 == 0) gone += " ::/DATA/F" + std::to_string(i) + ".BIN";
    }
    copy(files, "::/DATA/");
    ASSERT_EQ(testing::Mtools("mdel", image, gone).exitStatus, 0);
    copy(put("BIG.ISO", 700 * 512 - 100), "::/BIG.ISO");
    files.clear();
    for (int i = 0; i < 20; i++) files += " " + put("G" + std::to_string(i) + ".BIN", 4000);
    copy(files, "::/DATA/");
}

struct ContiguousCase {
    int fatType;
    bool nearlyFull;  // FAT12 only: the crowded volume
};

void PrintTo(const ContiguousCase& c, std::ostream* os) {
    *os << "FAT" << c.fatType << (c.nearlyFull ? ", nearly full" : "");
}

class NamedFilesPowerCut : public testing::EngineTest,
                           public ::testing::WithParamInterface<ContiguousCase> {};

TEST_P(NamedFilesPowerCut, EveryCutLeavesARepairableVolumeWithEveryFileIntact) {
    const ContiguousCase& c = GetParam();
    testing::TempDir scratch;
    const std::string pristine = scratch.FilePath("pristine.img");
    const std::string image = scratch.FilePath("run.img");
    if (c.nearlyFull)
        BuildCrowdedVolume(scratch, pristine);
    else
        proof::BuildProofVolume(pristine, c.fatType);
    const proof::Reference before = proof::TakeReference(pristine);
    const std::vector<std::uint8_t> start = proof::ReadImage(pristine);
    proof::WriteImage(image, start);

    const ContiguousRun whole = RunContiguous(image);
    ASSERT_EQ(whole.result, TRUE);
    ASSERT_GT(whole.made, 0u);
    if (c.nearlyFull) {
        EXPECT_GT(whole.roomMade, 0u);
    }
    RecordProperty("made", std::to_string(whole.made));
    RecordProperty("room made", std::to_string(whole.roomMade));
    const testing::CommandResult fsck = testing::FsckCheck(image);
    EXPECT_EQ(fsck.exitStatus, 0) << "the run uncut:\n" << fsck.output;
    const std::string wrongUncut = proof::RepairAndCompare(image, before);
    EXPECT_TRUE(wrongUncut.empty()) << "the run uncut:\n" << wrongUncut;

    for (const unsigned long n : proof::CutPoints(pristine, whole.log, kCuts)) {
        proof::WriteImage(image, start);
        const ContiguousRun cut = RunContiguous(image, n);
        ASSERT_GE(cut.writes, n) << "cut at write " << n << " of " << whole.writes;
        const std::string wrong = proof::RepairAndCompare(image, before);
        ASSERT_TRUE(wrong.empty()) << "power cut at write " << n << " of " << whole.writes << ":\n"
                                   << wrong;
    }
}

INSTANTIATE_TEST_SUITE_P(Volumes, NamedFilesPowerCut,
                         ::testing::Values(ContiguousCase{12, false}, ContiguousCase{16, false},
                                           ContiguousCase{32, false}, ContiguousCase{12, true}),
                         [](const ::testing::TestParamInfo<ContiguousCase>& info) {
                             return "fat" + std::to_string(info.param.fatType) +
                                    (info.param.nearlyFull ? "_full" : "");
                         });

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
