// Damaged volumes: seeded mutants of clean soak volumes (a boot sector field,
// the FSInfo sector, labels in one FAT or in all, a directory entry, an image
// cut short), each given to the built tidyfat. What is asserted for a mutant:
//  - tidyfat ends with 0 or 1, within the time limit (no crash, no hang);
//  - when it ends with 1, the image is byte for byte what it was, unless
//    fsck.fat -n calls the mutant clean and the volume is still the same to the
//    user (a run on a sound volume may fail half-way, as on one too full);
//  - when fsck.fat -n calls the mutant clean and tidyfat ran: fsck.fat still
//    calls it clean and every file and directory is the same to the user;
//  - when fsck.fat -n reports damage and tidyfat ran anyway (a damage the
//    volume check accepts): every file fsck.fat leaves alone (one that
//    fsck.fat -a does not change, whose chain is whole) is unchanged, and
//    fsck.fat -n reports nothing after the run that it did not report before
//    (lines compared with their numbers left out).
// Mutant seeds 12g to 12g+11 share one clean volume, two mutants of each kind.
// The sweep variables are those of tests/soak/soak_volumes_test.cpp; here a
// seed names a mutant: TIDYFAT_SOAK_SEED=S ... --gtest_filter=SoakSweep.Mutants.

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "tests/support/fat_image_decoder.h"
#include "tests/support/scratch_files.h"
#include "tests/support/soak_mutation.h"
#include "tests/support/soak_run.h"
#include "tests/support/soak_volume.h"

namespace tidyfat {
namespace {

using namespace testing;

constexpr unsigned kMutantsPerVolume = 12;

// The clean volume of group g: small volumes of FAT12, FAT16 and FAT32 in turn.
unsigned BaseSeedFor(unsigned group) {
    const int wanted = group % 3 == 0 ? 12 : group % 3 == 1 ? 16 : 32;
    unsigned matches = 0;
    for (unsigned seed = 1;; seed++) {
        const SoakProfile p = SoakProfileFor(seed);
        const bool small = p.kind != SoakKind::kUsersVolume && p.kind != SoakKind::kManyClusters &&
                           p.kind != SoakKind::kNearlyFull && p.kib <= 80 * 1024;
        if (small && p.fatType == wanted && matches++ == group / 3) return seed;
    }
}

struct CleanVolume {
    unsigned group = ~0u;
    std::unique_ptr<TempDir> dir;
    std::string image;
    DecodedVolume decoded;
    std::string problem;  // why it could not be made
};

const CleanVolume& CleanVolumeFor(unsigned group) {
    static CleanVolume volume;
    if (volume.group == group) return volume;
    volume = CleanVolume{};
    volume.group = group;
    volume.dir = std::make_unique<TempDir>();
    volume.image = volume.dir->FilePath("clean.img");
    try {
        (void)BuildSoakVolume(volume.image, SoakProfileFor(BaseSeedFor(group)));
        volume.decoded = DecodeImage(volume.image, false);
    } catch (const std::exception& e) {
        volume.problem = e.what();
    }
    return volume;
}

bool Subset(const std::vector<std::string>& after, const std::vector<std::string>& before) {
    const std::set<std::string> known(before.begin(), before.end());
    for (const std::string& line : after)
        if (!known.count(line)) return false;
    return true;
}

struct MutantReport {
    std::vector<std::string> failures;
    std::vector<std::string> notes;
};

MutantReport SoakOneMutant(unsigned seed, const SoakSettings& settings) {
    MutantReport report;
    const unsigned group = seed / kMutantsPerVolume;
    const unsigned base = BaseSeedFor(group);
    const int method = 1 + static_cast<int>(seed / kMutationKinds % 6);
    const CleanVolume& clean = CleanVolumeFor(group);
    std::string where = "mutant " + std::to_string(seed) + " of seed " + std::to_string(base) +
                        " (" + SoakProfileFor(base).Describe() + ") method " +
                        std::to_string(method);
    const std::string replay = "\nreplay: TIDYFAT_SOAK_SEED=" + std::to_string(seed) +
                               " build/dev/tests/test_soak --gtest_filter=SoakSweep.Mutants";
    if (!clean.problem.empty()) {
        report.failures.push_back(where + ": the clean volume could not be made: " + clean.problem +
                                  replay);
        return report;
    }
    TempDir dir;
    const std::string mutant = dir.FilePath("mutant.img");
    const std::string repaired = dir.FilePath("repaired.img");
    const std::string image = dir.FilePath("run.img");
    CopyImage(clean.image, mutant);
    where += ", " + MutateImage(mutant, clean.decoded, seed);
    const FsckVerdict fsckBefore = FsckVerdictOf(mutant);
    const bool damaged = fsckBefore.exitStatus != 0;
    // Without fsck.fat's verdict in time nothing is known to be left alone.
    const bool verdict = fsckBefore.exitStatus != 124;
    const DecodedVolume before = DecodeImage(mutant);
    CopyImage(mutant, repaired);
    if (verdict) FsckRepair(repaired);
    const DecodedVolume fixed = verdict ? DecodeImage(repaired) : DecodedVolume{};
    if (!verdict) report.notes.push_back(where + ": fsck.fat -n gave no verdict within 20 s");

    CopyImage(mutant, image);
    const TidyfatOutcome run = RunTidyfat(settings.binary, image, method, settings.limitSeconds);
    auto fail = [&](const std::string& what) {
        report.failures.push_back(where + ": " + what + "\nfsck.fat -n on the mutant (exit " +
                                  std::to_string(fsckBefore.exitStatus) + "):\n" + fsckBefore.text +
                                  replay);
    };
    if (run.exitStatus != 0 && run.exitStatus != 1) {
        fail("tidyfat ended with status " + std::to_string(run.exitStatus) + ": " + run.err);
        return report;
    }
    const bool untouched = SameBytes(mutant, image);
    if (run.exitStatus == 1 && untouched) {
        if (!damaged)
            report.notes.push_back(where + ": refused a volume fsck.fat calls clean: " + run.err);
        return report;
    }
    const DecodedVolume after = DecodeImage(image);
    const FsckVerdict fsckAfter = verdict ? FsckVerdictOf(image) : FsckVerdict{};
    if (!damaged) {
        if (fsckAfter.exitStatus != 0)
            fail("fsck.fat finds damage after the run:\n" + fsckAfter.text);
        for (const std::string& difference : CompareVolumes(before, after)) fail(difference);
        if (run.exitStatus == 1)
            report.notes.push_back(where + ": the run failed, the volume kept: " + run.err);
        return report;
    }
    if (run.exitStatus == 1) {
        fail("refused with exit status 1, yet the image was written: " + run.err);
        return report;
    }
    // A damaged volume tidyfat worked on: it must not have made things worse.
    report.notes.push_back(
        where + ": ran on a volume fsck.fat calls damaged (" +
        (fsckBefore.shapes.empty() ? std::string("?") : fsckBefore.shapes.front()) + ")");
    if (verdict && !Subset(fsckAfter.shapes, fsckBefore.shapes))
        fail("fsck.fat -n reports new damage after the run:\n" + fsckAfter.text);
    for (const DecodedEntry& entry : before.entries) {
        const DecodedEntry* repairedEntry = fixed.Find(entry.path);
        if (entry.chainBroken || repairedEntry == nullptr ||
            !CompareEntry(entry, *repairedEntry).empty())
            continue;
        const DecodedEntry* now = after.Find(entry.path);
        if (now == nullptr)
            fail(entry.path + ": fsck.fat leaves it alone, the run lost it");
        else
            for (const std::string& difference : CompareEntry(entry, *now)) fail(difference);
    }
    return report;
}

void Report(const MutantReport& report) {
    for (const std::string& note : report.notes)
        std::fprintf(stderr, "[mutant] note: %s\n", note.c_str());
    for (const std::string& failure : report.failures) ADD_FAILURE() << failure;
}

class SoakMutants : public ::testing::TestWithParam<unsigned> {};

TEST_P(SoakMutants, DamageIsRefusedOrLeavesFilesAlone) {
    const SoakSettings settings = ReadSoakSettings(TIDYFAT_BINARY);
    for (unsigned seed = GetParam() * kMutantsPerVolume;
         seed < (GetParam() + 1) * kMutantsPerVolume; seed++)
        Report(SoakOneMutant(seed, settings));
}

// Groups 0, 1 and 2: a FAT12, a FAT16 and a FAT32 volume.
INSTANTIATE_TEST_SUITE_P(Volumes, SoakMutants, ::testing::Range(0u, 3u),
                         [](const auto& info) { return "group" + std::to_string(info.param); });

TEST(SoakSweep, Mutants) {
    const SoakSettings settings = ReadSoakSettings(TIDYFAT_BINARY);
    if (!settings.sweep)
        GTEST_SKIP() << "set TIDYFAT_SOAK_SEEDS, TIDYFAT_SOAK_SECONDS or TIDYFAT_SOAK_SEED";
    unsigned failing = 0;
    const unsigned mutants = ForEachSweepSeed(settings, [&](unsigned seed) {
        const MutantReport report = SoakOneMutant(seed, settings);
        failing += !report.failures.empty();
        Report(report);
    });
    std::fprintf(stderr, "[mutant] %u mutants, %u with failures\n", mutants, failing);
}

}  // namespace
}  // namespace tidyfat
