// Dry runs of the built tidyfat: the image stays byte for byte as it was, the
// report is the report of a real run, and the number of sectors it says would
// change is the number a real run on a copy changes.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ostream>
#include <string>

#include "tests/support/disk_image.h"
#include "tests/support/image_compare.h"
#include "tests/support/mtools_image.h"
#include "tests/support/program_run.h"
#include "tests/support/scratch_files.h"

namespace tidyfat {
namespace {

using testing::FileContents;
using testing::ProgramRun;
using testing::SampleOptions;
using testing::ShellQuote;

constexpr std::uint64_t kPartitionStart = 2048;

// The figures of a run's summary line on `err`, "VOLUME: 6 fragmented files
// before, 0 after; 60 clusters moved in 0.01 s", without the name and the time.
std::string SummaryFigures(const std::string& err, const std::string& volume) {
    const std::string head = volume + ": ";
    if (err.rfind(head, 0) != 0 || err.back() != '\n' || err.find('\n') != err.size() - 1)
        return "";
    const std::string figures = err.substr(head.size(), err.size() - head.size() - 1);
    return figures.substr(0, figures.rfind(" in "));
}

SampleOptions Sample(int fatType, unsigned kib, unsigned spc, unsigned seed) {
    SampleOptions options;
    options.fatType = fatType;
    options.kib = kib;
    options.spc = spc;
    options.seed = seed;
    return options;
}

struct DryRunCase {
    const char* name;
    SampleOptions sample;
    int method;
    bool partitioned;  // the volume lies in partition 1 of an MBR disk
};

void PrintTo(const DryRunCase& c, std::ostream* os) {
    *os << c.name;
}

class DryRun : public ::testing::TestWithParam<DryRunCase> {};

TEST_P(DryRun, WritesNothingAndReportsWhatARealRunDoes) {
    const DryRunCase& c = GetParam();
    testing::TempDir dir;
    const std::string volume = dir.FilePath("volume.img");
    (void)testing::BuildSampleVolume(volume, c.sample);
    std::string image = volume;
    if (c.partitioned) {
        image = dir.FilePath("disk.img");
        const std::uint64_t sectors = std::uint64_t{c.sample.kib} * 2;
        testing::MakeMbrDisk(image, kPartitionStart + sectors + 2048,
                             "label: dos\nstart=" + std::to_string(kPartitionStart) +
                                 ", size=" + std::to_string(sectors) + ", type=6\n");
        testing::PlaceVolume(image, volume, kPartitionStart);
    }
    const std::string copy = dir.FilePath("copy.img");
    ASSERT_EQ(testing::RunCommand("cp " + ShellQuote(image) + " " + ShellQuote(copy)).exitStatus,
              0);
    const auto before = FileContents(image);
    const std::string method = "-m " + std::to_string(c.method) + " ";

    const ProgramRun dry = testing::RunTidyfat("-n " + method + ShellQuote(image));
    EXPECT_EQ(dry.exitStatus, 0) << dry.err;
    EXPECT_TRUE(FileContents(image) == before) << "the dry run changed the image";

    const ProgramRun real = testing::RunTidyfat(method + ShellQuote(copy));
    EXPECT_EQ(real.exitStatus, 0) << real.err;
    EXPECT_EQ(dry.out, real.out);
    const std::string summary = SummaryFigures(real.err, copy);
    EXPECT_NE(summary, "") << real.err;
    const std::uint64_t changed = testing::DifferingSectors(before, FileContents(copy));
    EXPECT_GT(changed, 0u) << "the sample should need defragmenting";
    // The summary of the dry run, then what it kept from the image.
    const std::string dryLine = "tidyfat: " + image + ": dry run: " + std::to_string(changed) +
                                " sectors would change; nothing was written\n";
    ASSERT_GE(dry.err.size(), dryLine.size());
    EXPECT_EQ(dry.err.substr(dry.err.size() - dryLine.size()), dryLine);
    EXPECT_EQ(SummaryFigures(dry.err.substr(0, dry.err.size() - dryLine.size()), image), summary);
}

INSTANTIATE_TEST_SUITE_P(
    Volumes, DryRun,
    ::testing::Values(DryRunCase{"fat12_m2", Sample(12, 1440, 1, 11), 2, false},
                      DryRunCase{"fat16_m1", Sample(16, 16384, 4, 12), 1, false},
                      DryRunCase{"fat32_m3", Sample(32, 40000, 1, 13), 3, false},
                      DryRunCase{"fat12_partition_m5", Sample(12, 1440, 1, 14), 5, true}),
    [](const auto& info) { return std::string(info.param.name); });

// A dry run needs no write access: it opens the image for reading only.
TEST(DryRunAccess, WorksOnAnImageThatCannotBeWritten) {
    testing::TempDir dir;
    const std::string image = dir.FilePath("volume.img");
    testing::MakeFatImage(image, 12, 1440);
    (void)testing::FillFragmented(image, 21);
    const auto before = FileContents(image);
    // Root ignores permission bits; the immutable flag stops even root.
    const bool root = geteuid() == 0;
    if (root && testing::RunCommand("chattr +i " + ShellQuote(image)).exitStatus != 0)
        GTEST_SKIP() << "cannot make the image immutable here";
    if (!root) {
        ASSERT_EQ(chmod(image.c_str(), 0444), 0);
    }

    const ProgramRun real = testing::RunTidyfat(ShellQuote(image));
    const ProgramRun dry = testing::RunTidyfat("-n " + ShellQuote(image));
    if (root) (void)testing::RunCommand("chattr -i " + ShellQuote(image));
    EXPECT_EQ(real.exitStatus, 1);
    EXPECT_NE(real.err.find("tidyfat: " + image + ": "), std::string::npos) << real.err;
    EXPECT_EQ(dry.exitStatus, 0) << dry.err;
    EXPECT_EQ(dry.out, "Defragmenting volume . . .\n Defragmenting volume . . .\n1");
    EXPECT_NE(dry.err.find("dry run: "), std::string::npos) << dry.err;
    EXPECT_TRUE(FileContents(image) == before);
}

}  // namespace
}  // namespace tidyfat
