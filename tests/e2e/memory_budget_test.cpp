// The memory budget only buys speed: a run that may hold nothing in memory
// (--memory 0, every table in its clusters, every label read from the volume)
// and a run with the default budget leave the same FAT, the same directories
// and the same data, on every FAT type.

#include <gtest/gtest.h>

#include <filesystem>
#include <ostream>
#include <string>

#include "tests/support/fat_image_decoder.h"
#include "tests/support/mtools_image.h"
#include "tests/support/program_run.h"
#include "tests/support/scratch_files.h"

namespace tidyfat::testing {
namespace {

// Each case builds one sample volume and copies it for every pairing of method and budget, so both
// runs of a method start from identical bytes and a difference can be put down to the budget. The
// tidyfat program works on each copy, fsck.fat checks it, and the two results of a method are then
// decoded and compared. Comparing whole volumes, placement included, is stricter than checking
// that the files survived.
struct BudgetCase {
    const char* name;
    SampleOptions sample;
};

void PrintTo(const BudgetCase& c, std::ostream* os) {
    *os << c.name;
}

SampleOptions Sample(int fatType, unsigned kib, unsigned spc, unsigned seed) {
    SampleOptions options;
    options.fatType = fatType;
    options.kib = kib;
    options.spc = spc;
    options.seed = seed;
    return options;
}

// The ASSERTs here return from this helper only, so the test goes on to the next method after a
// mismatch.
void ExpectSameResult(const DecodedVolume& lean, const DecodedVolume& held, int method) {
    // Undecoded volumes could compare equal by both being empty, hence the stop.
    ASSERT_TRUE(lean.decoded && held.decoded);
    EXPECT_TRUE(lean.faults.empty() && held.faults.empty()) << "method " << method;
    // Compared inside EXPECT_TRUE so that a mismatch does not print entire FATs; slots, cluster
    // lists and contents below are treated alike.
    EXPECT_TRUE(lean.labels == held.labels) << "method " << method << ": the FATs differ";
    EXPECT_EQ(lean.fsinfoFree, held.fsinfoFree);
    EXPECT_EQ(lean.fsinfoNextFree, held.fsinfoNextFree);
    // Must hold before the loop, which uses one index for both lists. Pairing by position also
    // means that entries in a different order count as a difference.
    ASSERT_EQ(lean.entries.size(), held.entries.size());
    for (std::size_t i = 0; i < lean.entries.size(); i++) {
        const DecodedEntry& a = lean.entries[i];
        const DecodedEntry& b = held.entries[i];
        EXPECT_EQ(a.path, b.path);
        EXPECT_TRUE(a.slot == b.slot) << a.path << ": the entries differ, method " << method;
        // Equal contents are not enough: the file must occupy the same clusters in the same order.
        EXPECT_TRUE(a.clusters == b.clusters) << a.path << ": placed apart, method " << method;
        EXPECT_TRUE(a.contents == b.contents) << a.path << ": contents differ";
    }
}

class MemoryBudgetRun : public ::testing::TestWithParam<BudgetCase> {};

TEST_P(MemoryBudgetRun, NoBudgetAndTheDefaultBudgetLeaveTheSameVolume) {
    TempDir scratch;
    const std::string original = scratch.FilePath("original.img");
    (void)BuildSampleVolume(original, GetParam().sample);
    // The original is only ever copied, so no method starts from the result of another.
    for (int method = 1; method <= 6; method++) {
        std::string results[2];
        for (const int budget : {0, 64}) {
            const std::string image =
                scratch.FilePath("m" + std::to_string(method) + "-" + std::to_string(budget));
            // copy_file fails if the target exists; names such as m1-0 and m1-64 keep the copies
            // distinct.
            std::filesystem::copy_file(original, image);
            const ProgramRun run =
                RunProgram(std::string(TIDYFAT_BINARY) + " -q -m " + std::to_string(method) +
                           " --memory " + std::to_string(budget) + " " + ShellQuote(image));
            // Non-fatal, so the second budget still runs and the comparison has both images.
            EXPECT_EQ(run.exitStatus, 0) << "method " << method << ": " << run.err;
            EXPECT_EQ(FsckCheck(image).exitStatus, 0) << "method " << method;
            // Index 0 holds the run without memory and 1 the other, the order in which
            // ExpectSameResult takes them.
            results[budget == 0 ? 0 : 1] = image;
        }
        ExpectSameResult(DecodeImage(results[0]), DecodeImage(results[1]), method);
    }
}

// Sizes fit the types: 1440 KiB in one-sector clusters gives fewer than 2880, 16384 KiB in
// four-sector clusters at most 8192, and 40000 KiB in one-sector clusters is enough for FAT32.
INSTANTIATE_TEST_SUITE_P(Volumes, MemoryBudgetRun,
                         ::testing::Values(BudgetCase{"fat12", Sample(12, 1440, 1, 21)},
                                           BudgetCase{"fat16", Sample(16, 16384, 4, 22)},
                                           BudgetCase{"fat32", Sample(32, 40000, 1, 23)}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tidyfat::testing
