// The built tidyfat on sample volumes that mkfs.fat made and mtools filled:
// afterwards fsck.fat finds nothing, no file changed but in where its data
// lies, unmovable clusters stayed, and the method did what it promises.

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>

#include "engine/fat/fat_access.h"
#include "engine/volume/boot_sector.h"
#include "engine/volume/rdwr_handle.h"
#include "tests/support/mtools_image.h"
#include "tests/support/scratch_files.h"
#include "tests/support/volume_snapshot.h"

namespace tidyfat {
namespace {

using testing::CommandResult;
using testing::SampleOptions;
using testing::VolumeSnapshot;

constexpr const char* kDriverOutput = "Defragmenting volume . . .\n Defragmenting volume . . .\n1";

struct RunCase {
    const char* name;
    SampleOptions sample;
    int method;
};

CommandResult RunTidyfat(const std::string& args) {
    // Standard error goes to a file of its own so that standard output can be
    // compared exactly.
    return testing::RunCommand(std::string(TIDYFAT_BINARY) + " " + args + " 2>/dev/null");
}

bool Movable(const VolumeSnapshot& snapshot, const std::string& path) {
    const std::string& flags = snapshot.attributesOf.at(path.back() == '/' ? path.substr(0, path.size() - 1) : path);
    return flags.find('S') == std::string::npos && flags.find('H') == std::string::npos;
}

// The lowest free cluster of the volume, read through the engine.
CLUSTER FirstFreeCluster(const std::string& image) {
    RDWRHandle handle = nullptr;
    if (!InitReadSectors(image.c_str(), &handle)) return 0;
    CLUSTER found = 0;
    const CLUSTER labels = GetLabelsInFat(handle);
    for (CLUSTER c = 2; c < labels && found == 0; c++) {
        CLUSTER label = 0;
        if (GetNthCluster(handle, c, &label) && label == FREE_CLUSTER_LABEL) found = c;
    }
    CloseReadWriteSectors(&handle);
    return found == 0 ? labels : found;
}

class TidyfatRun : public ::testing::TestWithParam<RunCase> {};

TEST_P(TidyfatRun, DefragmentsAndChangesNothingElse) {
    const RunCase& c = GetParam();
    testing::TempFile image;
    (void)testing::BuildSampleVolume(image.Path(), c.sample);
    const VolumeSnapshot before = testing::TakeSnapshot(image.Path());
    int fragmentedBefore = 0;
    for (const auto& [path, clusters] : before.clusters)
        fragmentedBefore += !testing::IsConsecutive(clusters);
    ASSERT_GT(fragmentedBefore, 0) << "the sample should hold fragmented files";

    const CommandResult run =
        RunTidyfat("-m " + std::to_string(c.method) + " " + testing::ShellQuote(image.Path()));
    EXPECT_EQ(run.exitStatus, 0);
    EXPECT_EQ(run.output, kDriverOutput);

    const CommandResult fsck = testing::FsckCheck(image.Path());
    EXPECT_EQ(fsck.exitStatus, 0) << fsck.output;

    const VolumeSnapshot after = testing::TakeSnapshot(image.Path());
    EXPECT_EQ(after.listing, before.listing);
    EXPECT_EQ(after.attributes, before.attributes);
    EXPECT_EQ(after.files, before.files);
    for (const auto& [path, contents] : before.contents)
        EXPECT_TRUE(after.contents.at(path) == contents) << path << " changed";

    std::set<CLUSTER> movableClusters;
    int fragmentedAfter = 0;
    for (const auto& [path, clusters] : after.clusters) {
        const bool movable = Movable(before, path);
        if (!movable) {
            EXPECT_EQ(clusters, before.clusters.at(path)) << path << " must not move";
            continue;
        }
        movableClusters.insert(clusters.begin(), clusters.end());
        // On a nearly full volume there may be no room to make every file whole.
        if (!c.sample.nearlyFull) {
            EXPECT_TRUE(testing::IsConsecutive(clusters)) << path << " is still fragmented";
        }
        fragmentedAfter += !testing::IsConsecutive(clusters);
    }
    EXPECT_LT(fragmentedAfter, fragmentedBefore);
    if (c.method == 1 && !movableClusters.empty()) {
        // Packed from the start: no free cluster below the highest movable one.
        const CLUSTER firstFree = FirstFreeCluster(image.Path());
        EXPECT_GT(firstFree, *movableClusters.rbegin()) << "free cluster below the packed data";
    }
}

SampleOptions Sample(int fatType, unsigned kib, unsigned spc, unsigned seed) {
    SampleOptions options;
    options.fatType = fatType;
    options.kib = kib;
    options.spc = spc;
    options.seed = seed;
    return options;
}

SampleOptions WithBadBlocks(SampleOptions options, std::vector<unsigned> blocks) {
    options.badBlocks = std::move(blocks);
    return options;
}

SampleOptions NearlyFull(SampleOptions options) {
    options.nearlyFull = true;
    return options;
}

INSTANTIATE_TEST_SUITE_P(
    Volumes, TidyfatRun,
    ::testing::Values(RunCase{"fat12_floppy_m2", Sample(12, 1440, 1, 1), 2},
                      RunCase{"fat12_floppy_m1", Sample(12, 1440, 1, 1), 1},
                      RunCase{"fat12_4k_clusters_m2", Sample(12, 4096, 8, 2), 2},
                      RunCase{"fat16_m2", Sample(16, 16384, 4, 3), 2},
                      RunCase{"fat16_m1", Sample(16, 16384, 4, 3), 1},
                      RunCase{"fat16_bad_clusters_m2", WithBadBlocks(Sample(16, 16384, 2, 4), {300, 301, 900}), 2},
                      RunCase{"fat16_bad_clusters_m1", WithBadBlocks(Sample(16, 16384, 2, 4), {300, 301, 900}), 1},
                      RunCase{"fat32_m2", Sample(32, 40000, 1, 5), 2},
                      RunCase{"fat32_m1", Sample(32, 40000, 1, 5), 1},
                      RunCase{"fat12_nearly_full_m2", NearlyFull(Sample(12, 1440, 1, 6)), 2},
                      RunCase{"fat12_nearly_full_m1", NearlyFull(Sample(12, 1440, 1, 6)), 1}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tidyfat
