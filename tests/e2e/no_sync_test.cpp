// --no-sync leaves out the waits for the medium between the steps of a run and
// nothing else: the run leaves the same volume as one with its barriers, on
// every FAT type, and the option is refused where nothing is written.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "tests/support/fat_image_decoder.h"
#include "tests/support/mtools_image.h"
#include "tests/support/program_run.h"
#include "tests/support/scratch_files.h"

namespace tidyfat::testing {
namespace {

std::string Bytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class NoSyncRun : public ::testing::TestWithParam<int> {};

TEST_P(NoSyncRun, LeavesTheSameVolumeAsARunWithBarriers) {
    TempDir scratch;
    const std::string original = scratch.FilePath("original.img");
    SampleOptions sample;
    sample.fatType = GetParam();
    sample.kib = GetParam() == 12 ? 1440 : GetParam() == 16 ? 16384 : 40000;
    sample.spc = GetParam() == 16 ? 4 : 1;
    sample.seed = 31;
    (void)BuildSampleVolume(original, sample);
    // The barriers are slow on the larger volumes: fewer methods there.
    const std::vector<int> methods = GetParam() == 12   ? std::vector<int>{1, 2, 3}
                                     : GetParam() == 16 ? std::vector<int>{2, 3}
                                                        : std::vector<int>{2};
    for (const int method : methods) {
        std::string images[2];
        for (const bool noSync : {false, true}) {
            const std::string image =
                scratch.FilePath("m" + std::to_string(method) + (noSync ? "-nosync" : "-sync"));
            std::filesystem::copy_file(original, image);
            const ProgramRun run =
                RunProgram(std::string(TIDYFAT_BINARY) + " -q -m " + std::to_string(method) +
                           (noSync ? " --no-sync " : " ") + ShellQuote(image));
            EXPECT_EQ(run.exitStatus, 0) << "method " << method << ": " << run.err;
            EXPECT_EQ(FsckCheck(image).exitStatus, 0) << "method " << method;
            images[noSync ? 1 : 0] = image;
        }
        EXPECT_TRUE(Bytes(images[0]) == Bytes(images[1])) << "method " << method;
    }
}

INSTANTIATE_TEST_SUITE_P(Types, NoSyncRun, ::testing::Values(12, 16, 32),
                         [](const auto& info) { return "fat" + std::to_string(info.param); });

TEST(NoSync, IsAUsageErrorWithAnAnalysis) {
    TempDir scratch;
    const std::string image = scratch.FilePath("v.img");
    SampleOptions sample;
    (void)BuildSampleVolume(image, sample);
    const std::string before = Bytes(image);
    const ProgramRun run =
        RunProgram(std::string(TIDYFAT_BINARY) + " -a --no-sync " + ShellQuote(image));
    EXPECT_EQ(run.exitStatus, 2) << run.err;
    EXPECT_TRUE(Bytes(image) == before);
}

}  // namespace
}  // namespace tidyfat::testing
