// The built tidyfat on sample volumes that mkfs.fat made and mtools filled:
// afterwards fsck.fat finds nothing, no file changed but in where its data
// lies, unmovable clusters stayed, and the method did what it promises.

#include <gtest/gtest.h>

#include <algorithm>
#include <ostream>
#include <set>
#include <sstream>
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

// The complete standard output expected for methods 1, 2 and 6, with the result digit last and no
// line break after it. Methods 3 to 5 print more and are checked line by line.
constexpr const char* kDriverOutput = "Defragmenting volume . . .\n Defragmenting volume . . .\n1";

struct RunCase {
    const char* name;
    SampleOptions sample;
    int method;
};

void PrintTo(const RunCase& c, std::ostream* os) {
    *os << c.name;
}

// The arguments are pasted into a shell command as they are, so callers must quote image paths
// themselves.
CommandResult RunTidyfat(const std::string& args) {
    // Standard error goes to a file of its own so that standard output can be
    // compared exactly.
    return testing::RunCommand(std::string(TIDYFAT_BINARY) + " " + args + " 2>/dev/null");
}

// Data with the system or hidden attribute counts as unmovable. Callers pass the snapshot from
// before the run, so the verdict does not depend on what the run did.
bool Movable(const VolumeSnapshot& snapshot, const std::string& path) {
    // Directory paths end in a slash but the attributes are keyed without it: "::/DIR/" is looked
    // up as "::/DIR". The path must not be empty, and at() throws for one the snapshot does not
    // know.
    const std::string& flags =
        snapshot.attributesOf.at(path.back() == '/' ? path.substr(0, path.size() - 1) : path);
    return flags.find('S') == std::string::npos && flags.find('H') == std::string::npos;
}

struct FatFacts {
    CLUSTER firstFree = 0;  // the number of labels when none is free
    std::set<CLUSTER> bad;
    std::set<CLUSTER> root;  // FAT32: the root directory's clusters
};

// The lowest free cluster and the bad clusters, read through the engine.
FatFacts ReadFatFacts(const std::string& image) {
    FatFacts facts;
    RDWRHandle handle = nullptr;
    // When the image cannot be opened, firstFree stays 0. The check for packed data then fails, as
    // 0 is never above a cluster number.
    if (!InitReadSectors(image.c_str(), &handle)) return facts;
    const CLUSTER labels = GetLabelsInFat(handle);
    facts.firstFree = labels;
    // Data clusters are numbered from 2, and labels is the bound just past the last one.
    for (CLUSTER c = 2; c < labels; c++) {
        CLUSTER label = 0;
        if (!GetNthCluster(handle, c, &label)) continue;
        // firstFree still equal to labels means that none was found yet, so only the lowest free
        // cluster is recorded.
        if (label == FREE_CLUSTER_LABEL && facts.firstFree == labels) facts.firstFree = c;
        if (label == BAD_CLUSTER_LABEL) facts.bad.insert(c);
    }
    // On FAT12 and FAT16 the root lies in a fixed area outside the clusters, so the set stays
    // empty there.
    if (GetFatLabelSize(handle) == FAT32) {
        CLUSTER c = GetFAT32RootCluster(handle);
        // The walk ends at a label outside the data clusters, such as the end mark, and also at a
        // cluster already in the set, so a chain that loops cannot hang the test.
        while (c >= 2 && c < labels && facts.root.insert(c).second)
            if (!GetNthCluster(handle, c, &c)) break;
    }
    CloseReadWriteSectors(&handle);
    return facts;
}

// Consecutive but for steps over clusters that cannot hold the file's data.
bool ConsecutiveAround(const std::vector<CLUSTER>& clusters, const std::set<CLUSTER>& blocked) {
    // Clusters 5, 6, 9 pass when 7 and 8 are both blocked and fail when only 7 is. A step
    // backwards fails at once, while an empty chain or a single cluster passes.
    for (std::size_t i = 1; i < clusters.size(); i++) {
        if (clusters[i] <= clusters[i - 1]) return false;
        for (CLUSTER c = clusters[i - 1] + 1; c < clusters[i]; c++)
            if (!blocked.count(c)) return false;
    }
    return true;
}

// The result keeps its slash so that it matches the directory keys of the snapshot: "::/DIR/A.TXT"
// gives "::/DIR/", and "::/DIR/" gives "::/".
std::string ParentOf(const std::string& path) {
    const std::string trimmed = path.back() == '/' ? path.substr(0, path.size() - 1) : path;
    return trimmed.substr(0, trimmed.rfind('/') + 1);
}

// Methods 3 to 5 place files and directories in the order they promise.
void CheckOrder(int method, const VolumeSnapshot& before, const VolumeSnapshot& after) {
    // The start values are the far ends of the range, so with no movable file or no movable
    // directory the comparisons below hold by themselves. Taking front() and back() as lowest and
    // highest relies on ascending chains, which the test checks separately for these methods.
    CLUSTER lastFile = 0, firstFile = ~CLUSTER{0}, lastDir = 0, firstDir = ~CLUSTER{0};
    for (const auto& [path, clusters] : after.clusters) {
        if (clusters.empty() || !Movable(before, path)) continue;
        const bool dir = path.back() == '/';
        (dir ? lastDir : lastFile) = std::max(dir ? lastDir : lastFile, clusters.back());
        (dir ? firstDir : firstFile) = std::min(dir ? firstDir : firstFile, clusters.front());
    }
    if (method == 3) {
        EXPECT_LT(lastFile, firstDir) << "a directory lies before a file";
    }
    if (method == 4) {
        EXPECT_LT(lastDir, firstFile) << "a file lies before a directory";
    }
    // Only first clusters are compared, each child with its own parent. Children of the root are
    // passed over, and so are those of an unmovable directory, which stays where it was and may
    // well lie behind them.
    if (method == 5) {
        for (const auto& [path, clusters] : after.clusters) {
            const std::string parent = ParentOf(path);
            if (clusters.empty() || parent == "::/" || !Movable(before, path) ||
                !Movable(before, parent))
                continue;
            EXPECT_LT(after.clusters.at(parent).front(), clusters.front())
                << path << " lies before its directory";
        }
    }
}

class TidyfatRun : public ::testing::TestWithParam<RunCase> {};

TEST_P(TidyfatRun, DefragmentsAndChangesNothingElse) {
    const RunCase& c = GetParam();
    testing::TempFile image;
    (void)testing::BuildSampleVolume(image.Path(), c.sample);
    const VolumeSnapshot before = testing::TakeSnapshot(image.Path());
    // Read before the run, as the root's clusters are compared with those found afterwards.
    const FatFacts factsBefore = ReadFatFacts(image.Path());
    int fragmentedBefore = 0;
    for (const auto& [path, clusters] : before.clusters)
        fragmentedBefore += !testing::IsConsecutive(clusters);
    // Without a fragmented file at the start, the demand for fewer of them at the end could not be
    // met.
    ASSERT_GT(fragmentedBefore, 0) << "the sample should hold fragmented files";

    const CommandResult run =
        RunTidyfat("-m " + std::to_string(c.method) + " " + testing::ShellQuote(image.Path()));
    EXPECT_EQ(run.exitStatus, 0);
    if (c.method >= 3 && c.method <= 5) {
        // The ordered methods name each file or directory they place.
        const std::string head = "Defragmenting volume . . .\n Defragmenting volume . . .\n";
        // These two have to be ASSERTs. The head ends in a line break, so a final '1' proves at
        // least one character beyond it, and the length computed for the substring, which leaves
        // out head and digit, cannot wrap below zero.
        ASSERT_EQ(run.output.substr(0, head.size()), head);
        ASSERT_EQ(run.output.back(), '1');
        std::istringstream lines(
            run.output.substr(head.size(), run.output.size() - head.size() - 1));
        int placements = 0;
        for (std::string line; std::getline(lines, line); placements++)
            EXPECT_EQ(line.rfind(" Defragmenting: ", 0), 0u) << line;
        // Without any lines the loop above would pass having checked nothing.
        EXPECT_GT(placements, 0);
    } else {
        EXPECT_EQ(run.output, kDriverOutput);
    }

    const CommandResult fsck = testing::FsckCheck(image.Path());
    EXPECT_EQ(fsck.exitStatus, 0) << fsck.output;

    const VolumeSnapshot after = testing::TakeSnapshot(image.Path());
    EXPECT_EQ(after.listing, before.listing);
    EXPECT_EQ(after.attributes, before.attributes);
    EXPECT_EQ(after.files, before.files);
    // Comparing inside EXPECT_TRUE keeps whole file contents out of the failure message.
    for (const auto& [path, contents] : before.contents)
        EXPECT_TRUE(after.contents.at(path) == contents) << path << " changed";

    // Movable data steps over the clusters that cannot move and the bad ones.
    const FatFacts facts = ReadFatFacts(image.Path());
    // The clusters a file may step over: bad ones, those of unmovable files and directories, and
    // the FAT32 root. The set must be complete before the loop below, which judges each movable
    // chain by it.
    std::set<CLUSTER> blocked = facts.bad;
    for (const auto& [path, clusters] : before.clusters)
        if (!Movable(before, path)) blocked.insert(clusters.begin(), clusters.end());
    EXPECT_EQ(facts.root, factsBefore.root) << "the FAT32 root directory must not move";
    blocked.insert(facts.root.begin(), facts.root.end());

    std::set<CLUSTER> movableClusters;
    int fragmentedAfter = 0;
    for (const auto& [path, clusters] : after.clusters) {
        if (!Movable(before, path)) {
            // The whole chain is compared, so even the same clusters in another order would fail.
            EXPECT_EQ(clusters, before.clusters.at(path)) << path << " must not move";
            continue;
        }
        movableClusters.insert(clusters.begin(), clusters.end());
        // Method 6 is not held to whole files: each one counts as whole here, and fragmentedAfter
        // stays 0.
        const bool whole = c.method == 6 || ConsecutiveAround(clusters, blocked);
        // On a nearly full volume there may be no room to make every file whole.
        if (!c.sample.nearlyFull) {
            EXPECT_TRUE(whole) << path << " is still fragmented";
        }
        fragmentedAfter += !whole;
    }
    // This holds for nearly full volumes too, where single files may stay in pieces. The count
    // before takes in unmovable files and any gap; the count after leaves out unmovable files and
    // forgives gaps made of blocked clusters.
    EXPECT_LT(fragmentedAfter, fragmentedBefore);
    CheckOrder(c.method, before, after);
    // Method 2 is exempt and may leave free clusters between the data. For the others the set is
    // sorted, so rbegin is the highest movable cluster; on a volume with none free, firstFree is
    // the number of labels and still lies above it.
    if (c.method != 2 && !movableClusters.empty()) {
        // Packed from the start: no free cluster below the highest movable one.
        EXPECT_GT(facts.firstFree, *movableClusters.rbegin())
            << "free cluster below the packed data";
    }
}

// Size is in KiB and spc in sectors per cluster: the 4096 KiB sample with spc 8 has clusters of 8
// * 512 = 4096 bytes. Options not set here keep their defaults.
SampleOptions Sample(int fatType, unsigned kib, unsigned spc, unsigned seed) {
    SampleOptions options;
    options.fatType = fatType;
    options.kib = kib;
    options.spc = spc;
    options.seed = seed;
    return options;
}

// This and NearlyFull take the options by value and return the changed copy, so they can be
// wrapped around Sample in the list of cases.
SampleOptions WithBadBlocks(SampleOptions options, std::vector<unsigned> blocks) {
    options.badBlocks = std::move(blocks);
    return options;
}

SampleOptions NearlyFull(SampleOptions options) {
    options.nearlyFull = true;
    return options;
}

// Cases with equal Sample arguments put different methods to the same options, seed included. The
// names become test names, so they must be unique and made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Volumes, TidyfatRun,
    ::testing::Values(RunCase{"fat12_floppy_m2", Sample(12, 1440, 1, 1), 2},
                      RunCase{"fat12_floppy_m1", Sample(12, 1440, 1, 1), 1},
                      RunCase{"fat12_4k_clusters_m2", Sample(12, 4096, 8, 2), 2},
                      RunCase{"fat16_m2", Sample(16, 16384, 4, 3), 2},
                      RunCase{"fat16_m1", Sample(16, 16384, 4, 3), 1},
                      RunCase{"fat16_bad_clusters_m2",
                              WithBadBlocks(Sample(16, 16384, 2, 4), {300, 301, 900}), 2},
                      RunCase{"fat16_bad_clusters_m1",
                              WithBadBlocks(Sample(16, 16384, 2, 4), {300, 301, 900}), 1},
                      RunCase{"fat32_m2", Sample(32, 40000, 1, 5), 2},
                      RunCase{"fat32_m1", Sample(32, 40000, 1, 5), 1},
                      RunCase{"fat12_floppy_m3", Sample(12, 1440, 1, 7), 3},
                      RunCase{"fat16_m3", Sample(16, 16384, 4, 8), 3},
                      RunCase{"fat12_floppy_m4", Sample(12, 1440, 1, 7), 4},
                      RunCase{"fat32_m4", Sample(32, 40000, 1, 9), 4},
                      RunCase{"fat12_floppy_m5", Sample(12, 1440, 1, 7), 5},
                      RunCase{"fat16_bad_clusters_m5",
                              WithBadBlocks(Sample(16, 16384, 2, 4), {300, 301, 900}), 5},
                      RunCase{"fat12_floppy_m6", Sample(12, 1440, 1, 7), 6},
                      RunCase{"fat16_bad_clusters_m6",
                              WithBadBlocks(Sample(16, 16384, 2, 4), {300, 301, 900}), 6},
                      RunCase{"fat32_m6", Sample(32, 40000, 1, 9), 6},
                      RunCase{"fat12_nearly_full_m2", NearlyFull(Sample(12, 1440, 1, 6)), 2},
                      RunCase{"fat12_nearly_full_m1", NearlyFull(Sample(12, 1440, 1, 6)), 1}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tidyfat
