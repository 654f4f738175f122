// tidyfat --file and -a --check on volumes that mkfs.fat made and mtools
// filled: a large file written into the holes between other files is made
// one extent, on each FAT type and several cluster sizes, also when the volume
// is nearly full and other files must make room, and around bad clusters;
// fsck.fat finds nothing afterwards and every file holds what it held. A file
// that no stretch of the volume can hold is refused with the numbers and
// stays as it is.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <ostream>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/fat/fat_access.h"
#include "engine/fat/free_space.h"
#include "engine/volume/boot_sector.h"
#include "engine/volume/rdwr_handle.h"
#include "tests/support/disk_image.h"
#include "tests/support/mtools_image.h"
#include "tests/support/program_run.h"
#include "tests/support/scratch_files.h"

namespace tidyfat {
namespace {

using testing::ProgramRun;
using testing::ShellQuote;

constexpr const char* kBig = "::/ISO/Big Image (Disc 1).iso";

struct VolumeFacts {
    std::uint32_t clusterBytes = 0;
    std::uint32_t free = 0;
    std::uint32_t largestFreeRun = 0;
    std::uint32_t bigClusters = 0;  // of the large file
    std::set<CLUSTER> bad;
};

VolumeFacts ReadFacts(const std::string& image) {
    VolumeFacts facts;
    RDWRHandle handle = nullptr;
    if (!InitReadSectors(image.c_str(), &handle)) throw std::runtime_error("cannot open " + image);
    facts.clusterBytes = GetSectorsPerCluster(handle) * 512U;
    if (!GetFreeDiskSpace(handle, &facts.free)) throw std::runtime_error("no free count");
    const CLUSTER labels = GetLabelsInFat(handle);
    std::uint32_t run = 0;
    for (CLUSTER c = 2; c < labels; c++) {
        CLUSTER label = 0;
        if (!GetNthCluster(handle, c, &label)) throw std::runtime_error("unreadable FAT");
        if (label == BAD_CLUSTER_LABEL) facts.bad.insert(c);
        run = label == FREE_CLUSTER_LABEL ? run + 1 : 0;
        if (run > facts.largestFreeRun) facts.largestFreeRun = run;
    }
    CloseReadWriteSectors(&handle);
    return facts;
}

// Writes host files of deterministic contents and copies them onto the volume.
class Filler {
  public:
    Filler(const testing::TempDir& scratch, std::string image, unsigned seed)
        : scratch_(scratch), image_(std::move(image)), random_(seed) {}

    std::string Put(const std::string& name, std::size_t bytes) {
        std::vector<char> data(bytes);
        for (std::size_t i = 0; i < bytes; i += 8) {
            const std::uint64_t word = random_();
            std::memcpy(data.data() + i, &word, bytes - i < 8 ? bytes - i : 8);
        }
        const std::string file = scratch_.FilePath(name);
        std::FILE* out = std::fopen(file.c_str(), "wb");
        const bool written = out && std::fwrite(data.data(), 1, data.size(), out) == data.size();
        if (out) std::fclose(out);
        if (!written) throw std::runtime_error("cannot write " + file);
        return ShellQuote(file);
    }
    void Run(const std::string& tool, const std::string& args) {
        const testing::CommandResult done = testing::Mtools(tool, image_, args);
        if (done.exitStatus != 0) throw std::runtime_error(tool + " " + args + ": " + done.output);
    }
    // `count` files of `bytes` each into DATA, named PREFIX0.BIN ...
    void Files(const std::string& prefix, unsigned count, std::size_t bytes) {
        std::string files;
        for (unsigned i = 0; i < count; i++)
            files += " " + Put(prefix + std::to_string(i) + ".BIN", bytes);
        if (count > 0) Run("mcopy", files + " ::/DATA/");
    }

  private:
    const testing::TempDir& scratch_;
    std::string image_;
    std::mt19937_64 random_;
};

struct FileCase {
    const char* name;
    int fatType;
    unsigned kib;
    unsigned spc;
    unsigned smallClusters;           // size of the files around the large one
    unsigned keepFree;                // percent of the clusters left free at the end
    std::vector<unsigned> badBlocks;  // 1 KiB blocks mkfs.fat marks bad
    bool roomMade;                    // other files must move (else they may)
};

void PrintTo(const FileCase& c, std::ostream* os) {
    *os << c.name;
}

// Fills 80% of the volume with small files, deletes every other one, writes
// the large file into the holes (60% of what is free then), and fills up again
// but for `keepFree` percent.
void BuildVolume(const testing::TempDir& scratch, const std::string& image, const FileCase& c) {
    testing::MakeFatImage(image, c.fatType, c.kib, c.spc,
                          testing::BadBlocksOption(scratch, c.badBlocks));
    Filler fill(scratch, image, static_cast<unsigned>(c.kib + c.spc));
    fill.Run("mmd", "::/DATA ::/ISO");
    const VolumeFacts start = ReadFacts(image);
    const std::size_t small = std::size_t{c.smallClusters} * start.clusterBytes - 100;
    const unsigned count = start.free * 8 / 10 / c.smallClusters;
    fill.Files("F", count, small);
    std::string gone;
    for (unsigned i = 0; i < count; i += 2) gone += " ::/DATA/F" + std::to_string(i) + ".BIN";
    fill.Run("mdel", gone);
    const std::uint32_t holes = ReadFacts(image).free;
    fill.Run("mcopy", fill.Put("big.iso", std::size_t{holes} * 6 / 10 * start.clusterBytes - 7) +
                          " " + ShellQuote(kBig));
    const std::uint32_t left = ReadFacts(image).free;
    const std::uint32_t keep = start.free * c.keepFree / 100;
    if (left > keep) fill.Files("G", (left - keep) / c.smallClusters, small);
}

bool Consecutive(const std::vector<CLUSTER>& clusters) {
    for (std::size_t i = 1; i < clusters.size(); i++)
        if (clusters[i] != clusters[i - 1] + 1) return false;
    return !clusters.empty();
}

class FileRun : public ::testing::TestWithParam<FileCase> {};

TEST_P(FileRun, LargeFileIsMadeOneExtentAndEveryFileKeepsItsData) {
    const FileCase& c = GetParam();
    testing::TempDir scratch;
    const std::string image = scratch.FilePath("volume.img");
    BuildVolume(scratch, image, c);
    // mkfs.fat counts bad clusters as free in the FAT32 free-cluster count;
    // that is mended first, so that the volume starts sound.
    (void)testing::RunCommand("fsck.fat -a " + ShellQuote(image));
    ASSERT_EQ(testing::FsckCheck(image).exitStatus, 0);
    const auto contents = testing::ReadAllDosFiles(image);
    VolumeFacts before = ReadFacts(image);
    const std::vector<CLUSTER> clusters = testing::ClustersOf(image, kBig);
    ASSERT_FALSE(Consecutive(clusters));
    before.bigClusters = static_cast<std::uint32_t>(clusters.size());

    const std::string pattern = ShellQuote("/iso/*.ISO");
    const ProgramRun fragmented =
        testing::RunTidyfat("-a --check " + pattern + " " + ShellQuote(image));
    EXPECT_EQ(fragmented.exitStatus, 1) << fragmented.err;
    EXPECT_NE(fragmented.out.find("/ISO/Big Image (Disc 1).iso: "), std::string::npos)
        << fragmented.out;
    EXPECT_NE(fragmented.out.find(" extents ("), std::string::npos) << fragmented.out;

    const ProgramRun run = testing::RunTidyfat("--file " + pattern + " " + ShellQuote(image));
    ASSERT_EQ(run.exitStatus, 0) << run.out << run.err;
    EXPECT_NE(run.out.find("/ISO/Big Image (Disc 1).iso: made whole ("), std::string::npos)
        << run.out;
    // Other files move only when no free run holds the file.
    const bool roomMade = run.out.find("room made by moving") != std::string::npos;
    if (c.roomMade || before.largestFreeRun >= before.bigClusters) {
        EXPECT_EQ(roomMade, c.roomMade) << run.out;
    }

    const testing::CommandResult fsck = testing::FsckCheck(image);
    EXPECT_EQ(fsck.exitStatus, 0) << fsck.output;
    EXPECT_TRUE(testing::ReadAllDosFiles(image) == contents) << "file contents changed";
    EXPECT_TRUE(Consecutive(testing::ClustersOf(image, kBig)));
    EXPECT_EQ(ReadFacts(image).bad, before.bad);
    const ProgramRun whole = testing::RunTidyfat("-a --check " + pattern + " " + ShellQuote(image));
    EXPECT_EQ(whole.exitStatus, 0) << whole.out << whole.err;
    EXPECT_EQ(whole.out, "");

    // Made whole already: said so, and the volume is not written.
    const std::vector<std::uint8_t> after = testing::ReadDosFile(image, "::/ISO/BIGIMA~1.ISO");
    const ProgramRun again = testing::RunTidyfat("--file /ISO/BIGIMA~1.ISO " + ShellQuote(image));
    EXPECT_EQ(again.exitStatus, 0) << again.err;
    EXPECT_NE(again.out.find(": already whole ("), std::string::npos) << again.out;
    EXPECT_TRUE(testing::ReadDosFile(image, "::/ISO/BIGIMA~1.ISO") == after);
}

INSTANTIATE_TEST_SUITE_P(
    Volumes, FileRun,
    ::testing::Values(
        FileCase{"fat12_512", 12, 1900, 1, 8, 20, {}, false},
        FileCase{"fat12_512_nearly_full", 12, 1900, 1, 8, 6, {}, true},
        FileCase{"fat12_64k", 12, 20000, 128, 2, 4, {}, true},
        FileCase{"fat16_2k_nearly_full", 16, 40000, 4, 64, 3, {}, true},
        FileCase{"fat16_8k", 16, 40000, 16, 8, 20, {}, false},
        FileCase{"fat16_512_bad", 16, 24000, 1, 128, 20, {300, 301, 2000, 5000, 5001, 5002}, false},
        FileCase{"fat32_512_bad", 32, 40000, 1, 256, 10, {9000, 9001, 30000}, false}),
    [](const ::testing::TestParamInfo<FileCase>& info) { return std::string(info.param.name); });

// A hidden system file in the middle of the volume and a file longer than
// either side of it: no stretch can hold the file. Told with the numbers,
// exit status 1, and nothing moved.
TEST(FileRefusal, FileLongerThanEveryClearStretchIsLeftAsItIs) {
    testing::TempDir scratch;
    const std::string image = scratch.FilePath("volume.img");
    testing::MakeFatImage(image, 12, 1900, 1);
    Filler fill(scratch, image, 7);
    fill.Run("mmd", "::/DATA ::/ISO");
    const VolumeFacts start = ReadFacts(image);
    fill.Run("mcopy", fill.Put("half", std::size_t{start.free / 2} * 512) + " ::/DATA/HALF.BIN");
    fill.Run("mcopy", fill.Put("pinned", 512) + " ::/PINNED.SYS");
    fill.Run("mattrib", "+h +s ::/PINNED.SYS");
    fill.Run("mdel", "::/DATA/HALF.BIN");
    fill.Run("mcopy",
             fill.Put("big", std::size_t{start.free} * 6 / 10 * 512) + " " + ShellQuote(kBig));
    const std::vector<CLUSTER> clusters = testing::ClustersOf(image, kBig);
    const auto contents = testing::ReadAllDosFiles(image);

    const ProgramRun run =
        testing::RunTidyfat("--file '/ISO/Big Image (Disc 1).iso' " + ShellQuote(image));
    EXPECT_EQ(run.exitStatus, 1) << run.err;
    const std::string needs = "cannot be made whole: needs " + std::to_string(clusters.size()) +
                              " clusters in a row, the longest stretch clear of bad and "
                              "unmovable clusters has ";
    EXPECT_NE(run.out.find(needs), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("; nothing changed"), std::string::npos) << run.out;
    EXPECT_EQ(testing::ClustersOf(image, kBig), clusters);
    EXPECT_TRUE(testing::ReadAllDosFiles(image) == contents);
    EXPECT_EQ(testing::FsckCheck(image).exitStatus, 0);
}

// A volume in partition 1 of a whole-disk image: the extents of a fragmented
// file in the JSON report, read at their byte offsets in the disk image, hold
// the file's data in order.
TEST(FileExtents, JsonOffsetsLeadToTheFileDataOnTheDevice) {
    testing::TempDir scratch;
    const std::string volume = scratch.FilePath("volume.img");
    testing::MakeFatImage(volume, 16, 8000, 1);
    Filler fill(scratch, volume, 11);
    fill.Run("mmd", "::/DATA ::/ISO");
    fill.Files("F", 40, 5000);
    std::string gone;
    for (int i = 0; i < 40; i += 3) gone += " ::/DATA/F" + std::to_string(i) + ".BIN";
    fill.Run("mdel", gone);
    fill.Run("mcopy", fill.Put("big", 90000) + " ::/ISO/GAME.ISO");
    const std::vector<std::uint8_t> data = testing::ReadDosFile(volume, "::/ISO/GAME.ISO");
    const std::string disk = scratch.FilePath("disk.img");
    testing::MakeMbrDisk(disk, 2048 + 16000, "label: dos\nstart=2048, size=16000, type=6\n");
    testing::PlaceVolume(disk, volume, 2048);

    const ProgramRun run = testing::RunTidyfat("-a --json " + ShellQuote(disk));
    ASSERT_EQ(run.exitStatus, 0) << run.err;
    const nlohmann::json report = nlohmann::json::parse(run.out);
    const std::uint64_t clusterBytes = report["geometry"]["cluster_bytes"];
    std::ifstream in(disk, std::ios::binary);
    const std::vector<char> bytes{std::istreambuf_iterator<char>(in), {}};
    bool seen = false;
    for (const auto& entry : report["fragmented"]) {
        if (entry["path"] != "/ISO/GAME.ISO") continue;
        seen = true;
        ASSERT_GT(entry["extents"].size(), 1u);
        std::uint32_t clusters = 0;
        std::vector<std::uint8_t> read;
        for (const auto& extent : entry["extents"]) {
            const std::uint64_t offset = extent["offset"];
            const std::uint64_t length = extent["clusters"].get<std::uint64_t>() * clusterBytes;
            EXPECT_GE(offset, 2048u * 512u);
            ASSERT_LE(offset + length, bytes.size());
            read.insert(read.end(), bytes.begin() + static_cast<std::ptrdiff_t>(offset),
                        bytes.begin() + static_cast<std::ptrdiff_t>(offset + length));
            clusters += extent["clusters"].get<std::uint32_t>();
        }
        EXPECT_EQ(clusters, entry["clusters"].get<std::uint32_t>());
        ASSERT_GE(read.size(), data.size());
        read.resize(data.size());
        EXPECT_TRUE(read == data) << "the extents do not hold the file's data";
    }
    EXPECT_TRUE(seen) << run.out;

    // The check for scripts tells the same extents for the file it names.
    const ProgramRun check =
        testing::RunTidyfat("-a --json --check /iso/game.iso " + ShellQuote(disk));
    EXPECT_EQ(check.exitStatus, 1) << check.err;
    const nlohmann::json named = nlohmann::json::parse(check.out);
    ASSERT_EQ(named["files"].size(), 1u) << check.out;
    EXPECT_EQ(named["files"][0]["whole"], false);
    for (const auto& entry : report["fragmented"])
        if (entry["path"] == "/ISO/GAME.ISO") {
            EXPECT_EQ(named["files"][0]["extents"], entry["extents"]);
        }
}

struct NameCase {
    const char* pattern;
    const char* listed;  // what -a -v --check lists, one line per file
};

// Long and 8.3 names in any case; '*' and '?' in any component, brackets plain.
TEST(FileNames, PathsAreMatchedAsFatMatchesThem) {
    testing::TempDir scratch;
    const std::string image = scratch.FilePath("volume.img");
    testing::MakeFatImage(image, 12, 1440, 1);
    Filler fill(scratch, image, 5);
    fill.Run("mmd", "::/ISO '::/Sub Dir'");
    fill.Run("mcopy", fill.Put("a", 3000) + " '::/ISO/Game [USA].iso'");
    fill.Run("mcopy", fill.Put("b", 1000) + " '::/ISO/Game [EUR].iso'");
    fill.Run("mcopy", fill.Put("c", 700) + " '::/Sub Dir/a.bin'");
    fill.Run("mcopy", fill.Put("d", 700) + " ::/README.TXT");
    const std::vector<NameCase> cases{
        {"'/iso/GAME [usa].ISO'", "/ISO/Game [USA].iso: whole (6 clusters)\n"},
        {"'/ISO/*[USA]*'", "/ISO/Game [USA].iso: whole (6 clusters)\n"},
        {"'/ISO/Game [???].iso'",
         "/ISO/Game [USA].iso: whole (6 clusters)\n/ISO/Game [EUR].iso: whole (2 clusters)\n"},
        {"'/*/a.bin'", "/Sub Dir/a.bin: whole (2 clusters)\n"},
        {"'/SUBDIR~1/A.BIN'", "/Sub Dir/a.bin: whole (2 clusters)\n"},
        {"'/sub dir/'", "/Sub Dir/: whole (1 cluster)\n"},
        {"/readme.txt", "/README.TXT: whole (2 clusters)\n"},
        {"'/*.TXT'", "/README.TXT: whole (2 clusters)\n"},
    };
    for (const NameCase& c : cases) {
        const ProgramRun run = testing::RunTidyfat("-a -v --check " + std::string(c.pattern) + " " +
                                                   ShellQuote(image));
        EXPECT_EQ(run.exitStatus, 0) << c.pattern << ": " << run.err;
        EXPECT_EQ(run.out, c.listed) << c.pattern;
    }
}

struct UsageCase {
    const char* name;
    const char* args;  // before the image
    int status;
    const char* err;  // part of standard error
};

void PrintTo(const UsageCase& c, std::ostream* os) {
    *os << c.name;
}

class FileUsage : public ::testing::TestWithParam<UsageCase> {};

// Paths that name nothing are usage errors, found before the volume is opened
// for writing: the runs go on under another program's shared lock of the image,
// which a claim for writing (an exclusive lock) would meet and be refused by.
TEST_P(FileUsage, IsRefusedBeforeAnythingIsWritten) {
    const UsageCase& c = GetParam();
    testing::TempDir scratch;
    const std::string image = scratch.FilePath("volume.img");
    testing::MakeFatImage(image, 16, 8000, 1);
    Filler fill(scratch, image, 3);
    fill.Run("mmd", "::/DATA ::/ISO");
    fill.Files("F", 4, 5000);
    fill.Run("mdel", "::/DATA/F1.BIN");
    fill.Run("mcopy", fill.Put("big", 30000) + " ::/ISO/GAME.ISO");
    const std::string bytes = testing::RunCommand("md5sum < " + ShellQuote(image)).output;
    const ProgramRun run =
        testing::RunProgram("flock -s " + ShellQuote(image) + " " + std::string(TIDYFAT_BINARY) +
                            " " + c.args + " " + ShellQuote(image));
    EXPECT_EQ(run.exitStatus, c.status) << run.out << run.err;
    EXPECT_NE(run.err.find(c.err), std::string::npos) << run.err;
    EXPECT_EQ(testing::RunCommand("md5sum < " + ShellQuote(image)).output, bytes);
}

INSTANTIATE_TEST_SUITE_P(
    Paths, FileUsage,
    ::testing::Values(UsageCase{"MissingFile", "--file /ISO/GAME.ISO --file /ISO/NONE.ISO", 2,
                                ": /ISO/NONE.ISO: no such file or directory on the volume"},
                      UsageCase{"PatternMatchingNothing", "--file '/ISO/*.bin'", 2,
                                ": /ISO/*.bin: no such file or directory on the volume"},
                      UsageCase{"PathThroughAFile", "--file /ISO/GAME.ISO/X", 2,
                                ": /ISO/GAME.ISO/X: no such file or directory on the volume"},
                      UsageCase{"CheckOfAMissingFile", "-a --check /NONE", 2,
                                ": /NONE: no such file or directory on the volume"},
                      UsageCase{"CheckWithoutAnalysis", "--check /ISO/GAME.ISO", 2,
                                "--check requires"},
                      UsageCase{"FileWithAnalysis", "-a --file /ISO/GAME.ISO", 2, "excludes"}),
    [](const ::testing::TestParamInfo<UsageCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tidyfat
