// Seeded volumes at scale: every method of the built tidyfat on fragmented
// volumes that mkfs.fat and mtools made from a seed. After each run fsck.fat
// says what it said before, every file and directory is the same to the user
// (names, attributes, times, size, contents, as decoded from the image), and
// the method kept its layout promise (tests/support/soak_run.cpp says exactly
// what is checked).
//
// ctest runs the seeds of SoakVolumes.* (each profile once, and two tight
// volumes). TIDYFAT_SOAK_METHODS applies to them too. A longer sweep
// runs in SoakSweep.Volumes when one of these is set:
//   TIDYFAT_SOAK_SEEDS=N        run N seeds, from TIDYFAT_SOAK_FIRST_SEED (default 1)
//   TIDYFAT_SOAK_SECONDS=T      go on with further seeds until T seconds have passed
//   TIDYFAT_SOAK_SEED=S         replay seed S alone
// and, for any run:
//   TIDYFAT_SOAK_METHODS=136    the methods to run (default 123456)
//   TIDYFAT_SOAK_BINARY=PATH    the tidyfat to run (default: the one built with the tests)
//   TIDYFAT_SOAK_KEEP=DIR       copy the image of every failing seed, before the run, to DIR
//   TIDYFAT_SOAK_LIMIT=S        seconds before a run counts as hung, is stopped and fails
//                               (default 600)
// The same variables drive SoakSweep.Mutants (tests/soak/soak_mutants_test.cpp),
// where a seed names one mutant. Every failure names its seed, profile and
// method and the command that replays it alone.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/fat_image_decoder.h"
#include "tests/support/scratch_files.h"
#include "tests/support/soak_run.h"
#include "tests/support/soak_volume.h"

namespace tidyfat {
namespace {

using namespace testing;

struct SeedReport {
    std::vector<std::string> failures;
    std::vector<std::string> notes;
    unsigned runs = 0;
};

std::string Replay(unsigned seed, int method) {
    std::string line = "replay: TIDYFAT_SOAK_SEED=" + std::to_string(seed);
    if (method != 0) line += " TIDYFAT_SOAK_METHODS=" + std::to_string(method);
    return line + " build/dev/tests/test_soak --gtest_filter=SoakSweep.Volumes";
}

// The decoder and the generator must agree on what the volume holds, or
// nothing below could be trusted.
std::vector<std::string> CrossCheck(const SoakVolume& built, const DecodedVolume& decoded) {
    std::vector<std::string> problems;
    for (const std::string& fault : decoded.faults) problems.push_back("fresh volume: " + fault);
    std::size_t files = 0;
    for (const DecodedEntry& entry : decoded.entries) files += !entry.directory;
    if (files != built.files.size())
        problems.push_back("decoded " + std::to_string(files) + " files, the generator wrote " +
                           std::to_string(built.files.size()));
    for (const auto& [path, contents] : built.files) {
        const DecodedEntry* entry = decoded.Find(path);
        if (entry == nullptr || entry->directory || entry->contents != contents)
            problems.push_back(path + ": not decoded as written");
    }
    for (const std::string& path : built.directories) {
        const DecodedEntry* entry = decoded.Find(path);
        if (entry == nullptr || !entry->directory)
            problems.push_back(path + ": directory not decoded");
    }
    return problems;
}

void KeepImage(const SoakSettings& settings, const std::string& image, unsigned seed) {
    if (settings.keepDir.empty()) return;
    std::filesystem::create_directories(settings.keepDir);
    CopyImage(image, settings.keepDir + "/soak-seed-" + std::to_string(seed) + ".img");
}

SeedReport SoakOneSeed(unsigned seed, const SoakSettings& settings) {
    SeedReport report;
    const SoakProfile profile = SoakProfileFor(seed);
    const std::string where = "seed " + std::to_string(seed) + " (" + profile.Describe() + ")";
    TempDir dir;
    const std::string original = dir.FilePath("soak.img");
    const std::string image = dir.FilePath("run.img");
    SoakVolume built;
    try {
        built = BuildSoakVolume(original, profile);
    } catch (const std::exception& e) {
        report.failures.push_back(where + ": the volume could not be made: " + e.what() + "\n" +
                                  Replay(seed, 0));
        return report;
    }
    const DecodedVolume before = DecodeImage(original);
    const FsckVerdict fsckBefore = FsckVerdictOf(original);
    std::vector<std::string> problems = CrossCheck(built, before);
    if (fsckBefore.exitStatus != 0)
        problems.push_back("fsck.fat finds the fresh volume damaged:\n" + fsckBefore.text);
    for (const std::string& problem : problems)
        report.failures.push_back(where + ": " + problem + "\n" + Replay(seed, 0));
    if (!problems.empty()) return KeepImage(settings, original, seed), report;

    const RoomFacts room = RoomOf(before);
    for (int method : settings.methods) {
        CopyImage(original, image);
        const TidyfatOutcome run =
            RunTidyfat(settings.binary, image, method, settings.limitSeconds);
        report.runs++;
        std::vector<std::string> found;
        const bool done = run.exitStatus == 0 && !run.out.empty() && run.out.back() == '1';
        if (run.exitStatus == 124)
            found.push_back("tidyfat did not finish within " +
                            std::to_string(settings.limitSeconds) +
                            " s (stopped by SIGTERM; TIDYFAT_SOAK_LIMIT sets the limit)");
        else if (run.exitStatus != 0 && run.exitStatus != 1)
            found.push_back("tidyfat ended with status " + std::to_string(run.exitStatus) + ": " +
                            run.err);
        else if (run.exitStatus == 0 && !done)
            found.push_back("exit status 0, yet the result is not 1: " + run.out);
        else if (run.exitStatus == 1 && room.roomy)
            found.push_back("the run failed on a volume with room to spare: " + run.err);
        else if (run.exitStatus == 1)
            report.notes.push_back(where + " method " + std::to_string(method) +
                                   ": run failed, little room (" +
                                   std::to_string(before.FreeClusters()) + " free, reserve " +
                                   std::to_string(room.reserve) + "): " + run.err);
        const DecodedVolume after = DecodeImage(image);
        for (std::string& p : CheckUnharmed(before, after, fsckBefore, FsckVerdictOf(image)))
            found.push_back(std::move(p));
        if (done)
            for (std::string& p : CheckLayout(method, before, after, room, profile.packed))
                found.push_back(std::move(p));
        if (done && !room.roomy) {
            // Where the engine's tables leave too little room the full promise
            // is not asserted; what of it was kept is told.
            RoomFacts asIfRoomy = room;
            asIfRoomy.roomy = true;
            for (const std::string& p :
                 CheckLayout(method, before, after, asIfRoomy, profile.packed))
                report.notes.push_back(where + " method " + std::to_string(method) +
                                       ", little room: " + p);
        }
        for (const std::string& problem : found)
            report.failures.push_back(where + " method " + std::to_string(method) + ": " + problem +
                                      "\n" + Replay(seed, method));
        if (!found.empty()) KeepImage(settings, original, seed);
    }
    return report;
}

void Report(const SeedReport& report) {
    for (const std::string& note : report.notes)
        std::fprintf(stderr, "[soak] note: %s\n", note.c_str());
    for (const std::string& failure : report.failures) ADD_FAILURE() << failure;
}

class SoakVolumes : public ::testing::TestWithParam<unsigned> {};

TEST_P(SoakVolumes, EveryMethodKeepsFilesAndLayout) {
    SoakSettings settings = ReadSoakSettings(TIDYFAT_BINARY);
    Report(SoakOneSeed(GetParam(), settings));
}

// Seeds 1 to 7 and 24 give one volume of each profile, FAT12, FAT16 and FAT32
// among them (24 is a users' volume three quarters full); seeds 12 and 28 are
// FAT16 and FAT12 volumes with little more free space than the engine's tables.
INSTANTIATE_TEST_SUITE_P(Seeds, SoakVolumes,
                         ::testing::Values(1u, 2u, 3u, 4u, 5u, 6u, 7u, 12u, 24u, 28u),
                         [](const auto& info) { return "seed" + std::to_string(info.param); });

TEST(SoakSweep, Volumes) {
    const SoakSettings settings = ReadSoakSettings(TIDYFAT_BINARY);
    if (!settings.sweep)
        GTEST_SKIP() << "set TIDYFAT_SOAK_SEEDS, TIDYFAT_SOAK_SECONDS or TIDYFAT_SOAK_SEED";
    unsigned runs = 0, failing = 0;
    const unsigned seeds = ForEachSweepSeed(settings, [&](unsigned seed) {
        const auto start = std::chrono::steady_clock::now();
        const SeedReport report = SoakOneSeed(seed, settings);
        const std::chrono::duration<double> spent = std::chrono::steady_clock::now() - start;
        runs += report.runs;
        failing += !report.failures.empty();
        std::fprintf(stderr, "[soak] seed %u (%s): %u runs, %zu failures, %.1f s\n", seed,
                     SoakProfileFor(seed).Describe().c_str(), report.runs, report.failures.size(),
                     spent.count());
        Report(report);
    });
    std::fprintf(stderr, "[soak] %u volumes, %u runs, %u volumes with failures\n", seeds, runs,
                 failing);
}

}  // namespace
}  // namespace tidyfat
