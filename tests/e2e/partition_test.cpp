// Whole-disk images with MBR (sfdisk) and GPT (sgdisk) partition tables: the
// built tidyfat finds the FAT partition, defragments it in place exactly as it
// would the same volume in an image of its own, and leaves every byte outside
// the partition as it was; it refuses choices it cannot make.

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "tests/support/disk_image.h"
#include "tests/support/image_compare.h"
#include "tests/support/mtools_image.h"
#include "tests/support/program_run.h"
#include "tests/support/scratch_files.h"
#include "tests/support/volume_snapshot.h"

namespace tidyfat {
namespace {

using testing::FileContents;
using testing::ProgramRun;
using testing::ShellQuote;

// Compared with the whole of standard output in both defragmenting tests, so one extra line, or a
// newline after the final 1, makes them fail.
constexpr const char* kDriverOutput = "Defragmenting volume . . .\n Defragmenting volume . . .\n1";
// 2880 sectors of 512 bytes are 1440 KiB. The partition sizes in the sfdisk scripts and the size
// of the sample volume must agree with this, because it also sets how much is cut back out of the
// disk.
constexpr std::uint64_t kFloppySectors = 2880;

// Adds one for a path whose cluster list has a break in it, however many breaks there are:
// clusters 5, 6, 9, 12 count as 1, not 2.
int FragmentedFiles(const testing::VolumeSnapshot& snapshot) {
    int fragmented = 0;
    for (const auto& [path, clusters] : snapshot.clusters)
        fragmented += !testing::IsConsecutive(clusters);
    return fragmented;
}

// Positions and sizes are in sectors of 512 bytes. Nothing derives fatStart from the script, so it
// must repeat the start of the FAT partition in `table`, and diskSectors must reach past the last
// partition. The primary case ends at 4096 + 2880 = 6976 and has 1000 sectors behind it that must
// survive.
struct LayoutCase {
    const char* name;
    std::string table;       // sfdisk script
    std::uint64_t fatStart;  // where the FAT partition starts
    std::uint64_t diskSectors;
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name instead of a dump
// of its bytes.
void PrintTo(const LayoutCase& c, std::ostream* os) {
    *os << c.name;
}

class PartitionedDisk : public ::testing::TestWithParam<LayoutCase> {};

// The volume is built in a file of its own and copied into the disk. That file stays fragmented
// until the end, where a separate run on it gives the result to compare with.
TEST_P(PartitionedDisk, DefragmentsTheFatPartitionInPlace) {
    const LayoutCase& c = GetParam();
    testing::TempDir dir;
    const std::string volume = dir.FilePath("volume.img");
    testing::SampleOptions sample;
    sample.seed = 31;
    (void)testing::BuildSampleVolume(volume, sample);
    const testing::VolumeSnapshot before = testing::TakeSnapshot(volume);
    // Without a fragmented file there would be nothing to improve, and the final comparison of the
    // two counts could not hold.
    ASSERT_GT(FragmentedFiles(before), 0);

    const std::string disk = dir.FilePath("disk.img");
    // Everything around the FAT partition holds data that must survive.
    testing::MakeMbrDisk(disk, c.diskSectors, c.table, 1);
    testing::PlaceVolume(disk, volume, c.fatStart);
    // Taken after the volume is in place, so that differences from here on come from the run and
    // not from the setup.
    const auto diskBefore = FileContents(disk);

    const ProgramRun run = testing::RunTidyfat(ShellQuote(disk));
    EXPECT_EQ(run.exitStatus, 0) << run.err;
    EXPECT_EQ(run.out, kDriverOutput);
    const auto diskAfter = FileContents(disk);
    // The first byte behind the partition. In the primary case this is (4096 + 2880) * 512 =
    // 3571712, and the partition's own bytes start at 2097152.
    const std::uint64_t fatEnd = (c.fatStart + kFloppySectors) * 512;
    EXPECT_TRUE(testing::SameBytes(diskBefore, diskAfter, 0, c.fatStart * 512))
        << "bytes before the partition changed";
    EXPECT_TRUE(testing::SameBytes(diskBefore, diskAfter, fatEnd, diskBefore.size()))
        << "bytes behind the partition changed";
    // The range above stops at the old size, so bytes appended to the disk would go unnoticed
    // without this check.
    EXPECT_EQ(diskAfter.size(), diskBefore.size());

    const std::string inside = dir.FilePath("inside.img");
    // The checks below take a plain path without an offset, so the partition is first copied out
    // into an image that begins with its boot sector.
    testing::ExtractVolume(disk, c.fatStart, kFloppySectors, inside);
    const testing::CommandResult fsck = testing::FsckCheck(inside);
    EXPECT_EQ(fsck.exitStatus, 0) << fsck.output;
    const testing::VolumeSnapshot after = testing::TakeSnapshot(inside);
    EXPECT_EQ(after.listing, before.listing);
    EXPECT_EQ(after.contents, before.contents);
    // Asks for fewer fragmented files, not for none; the GPT test below is stricter.
    EXPECT_LT(FragmentedFiles(after), FragmentedFiles(before));

    // The same run on the volume in a file of its own gives the same volume.
    const ProgramRun alone = testing::RunTidyfat(ShellQuote(volume));
    // The first run touched the disk's copy, so this one starts from the same bytes. A result that
    // depended on the partition's offset would show up as a difference between the two files.
    EXPECT_EQ(alone.exitStatus, 0) << alone.err;
    EXPECT_TRUE(FileContents(volume) == FileContents(inside));
}

// The disk images: a primary FAT partition behind a Linux one; a logical FAT
// partition inside an extended partition, between two others.
INSTANTIATE_TEST_SUITE_P(Mbr, PartitionedDisk,
                         ::testing::Values(LayoutCase{"primary",
                                                      "label: dos\nstart=2048, size=2048, type=83\n"
                                                      "start=4096, size=2880, type=1\n",
                                                      4096, 4096 + 2880 + 1000},
                                           LayoutCase{"logical",
                                                      "label: dos\nstart=2048, size=2048, type=83\n"
                                                      "start=4096, size=12288, type=5\n"
                                                      "start=6144, size=2880, type=1\n"
                                                      "start=12288, size=2048, type=83\n",
                                                      6144, 4096 + 12288 + 100}),
                         [](const auto& info) { return std::string(info.param.name); });

// A GPT disk with FAT in partitions 1 and 3 and Linux data in 2 between them.
class GptDisk : public ::testing::Test {
  protected:
    // In sectors, and tied to the sgdisk sizes in SetUp: +4M is 8192 sectors, so partition 2
    // starts at 2048 + 8192 = 10240; its +2M adds 4096, so partition 3 starts at 14336. Change
    // both places together.
    static constexpr std::uint64_t kFirst = 2048, kSecond = 2048 + 8192, kThird = 2048 + 12288;
    static constexpr std::uint64_t kFatSectors = 8192, kThirdSectors = 4096;

    // The order matters: the table has to exist before the file systems are put at its offsets,
    // and partition 1 must be formatted before mtools can fill it.
    void SetUp() override {
        testing::MakeGptDisk(disk_, 24576,
                             "-n 1:2048:+4M -t 1:0700 -n 2:0:+2M -t 2:8300 -n 3:0:+2M -t 3:0700");
        for (const auto& [start, kib] : {std::pair{kFirst, 4096u}, std::pair{kThird, 2048u}}) {
            // mkfs.fat takes the offset in sectors but the size in KiB, so 4096 here means the
            // 8192 sectors of partition 1. A failed ASSERT in SetUp keeps the test body from
            // running.
            const testing::CommandResult made =
                testing::RunCommand("mkfs.fat -F 12 --offset " + std::to_string(start) + " " +
                                    ShellQuote(disk_) + " " + std::to_string(kib));
            ASSERT_EQ(made.exitStatus, 0) << made.output;
        }
        // Random data fills the 4096 sectors of partition 2, so a stray write there would be
        // visible, and no FAT boot sector is put there.
        testing::FillRandom(disk_, kSecond, kThird - kSecond, 3);
        // mtools reaches the first partition through its byte offset.
        files_ = testing::FillFragmented(disk_ + "@@" + std::to_string(kFirst * 512), 32);
    }

    // Returns the path of a copy, which does not follow later changes to the disk; a state after a
    // run needs a new call.
    std::string Partition(std::uint64_t start, std::uint64_t sectors, const char* name) {
        const std::string out = dir_.FilePath(name);
        testing::ExtractVolume(disk_, start, sectors, out);
        return out;
    }

    // Must stay declared before disk_, whose initializer calls dir_.FilePath: members are
    // initialized in the order of declaration.
    testing::TempDir dir_;
    std::string disk_ = dir_.FilePath("gpt.img");
    std::vector<testing::DosFile> files_;
};

TEST_F(GptDisk, DefragmentsTheChosenPartitionOnly) {
    const auto before = FileContents(disk_);
    const std::string first = Partition(kFirst, kFatSectors, "first.img");
    int fragmentedBefore = 0;
    // The clusters are read from the extracted copy, where mtools paths need no byte offset.
    for (const testing::DosFile& file : files_)
        fragmentedBefore += !testing::IsConsecutive(testing::ClustersOf(first, file.path));
    ASSERT_GT(fragmentedBefore, 0);

    // The analysis reads the partition it is given, and nothing else.
    const ProgramRun analysis = testing::RunTidyfat("-a -p 3 " + ShellQuote(disk_));
    EXPECT_EQ(analysis.exitStatus, 0) << analysis.err;
    // The cluster count belongs to the 4096-sector partition 3, so a report on the larger
    // partition 1 would not match.
    EXPECT_NE(analysis.out.find("File system:  FAT12, 1014 clusters"), std::string::npos)
        << analysis.out;
    // Besides showing that the analysis wrote nothing, this keeps `before` valid as the starting
    // point of the run below.
    EXPECT_TRUE(FileContents(disk_) == before);

    const ProgramRun run = testing::RunTidyfat("-p 1 " + ShellQuote(disk_));
    EXPECT_EQ(run.exitStatus, 0) << run.err;
    EXPECT_EQ(run.out, kDriverOutput);
    const auto after = FileContents(disk_);
    EXPECT_TRUE(testing::SameBytes(before, after, 0, kFirst * 512)) << "the GPT changed";
    // Starts at byte (2048 + 8192) * 512 = 5242880, where partition 2 begins, and runs to the end
    // of the image.
    EXPECT_TRUE(testing::SameBytes(before, after, (kFirst + kFatSectors) * 512, after.size()))
        << "partitions 2 and 3 or the backup GPT changed";

    const std::string defragmented = Partition(kFirst, kFatSectors, "after.img");
    const testing::CommandResult fsck = testing::FsckCheck(defragmented);
    EXPECT_EQ(fsck.exitStatus, 0) << fsck.output;
    int fragmented = 0;
    for (const testing::DosFile& file : files_) {
        EXPECT_TRUE(testing::ReadDosFile(defragmented, file.path) == file.contents) << file.path;
        fragmented += !testing::IsConsecutive(testing::ClustersOf(defragmented, file.path));
    }
    // Here each of the filled files must end up in one piece.
    EXPECT_EQ(fragmented, 0);
}

TEST_F(GptDisk, RefusesChoicesItCannotMake) {
    struct Case {
        const char* args;
        std::string problem;
    };
    // Three different refusals: no choice although two partitions qualify, a partition that exists
    // but holds random data, and a number that is not in the table.
    const Case cases[] = {
        {"", "2 FAT partitions (1, 3); choose one with --partition"},
        {"-p 2", "partition 2 holds no FAT file system"},
        {"-p 9", "no partition 9 (partitions: 1, 2, 3)"},
    };
    const auto before = FileContents(disk_);
    for (const Case& c : cases) {
        // Each choice has to fail with the same message with -n as without it.
        for (const char* mode : {"", "-n "}) {
            const ProgramRun run =
                testing::RunTidyfat(std::string(mode) + c.args + " " + ShellQuote(disk_));
            EXPECT_EQ(run.exitStatus, 1) << c.args;
            EXPECT_EQ(run.out, "") << c.args;
            EXPECT_EQ(run.err, "tidyfat: " + disk_ + ": " + c.problem + "\n") << c.args;
        }
    }
    // One comparison after the six runs is enough, since a write by an earlier run would still be
    // there.
    EXPECT_TRUE(FileContents(disk_) == before);
}

// Damaged tables and impossible choices on MBR and GPT disks and plain images.
TEST(PartitionTable, RefusesDamagedTablesAndWritesNothing) {
    enum class Disk { kMbr, kGpt, kPlain };
    struct Case {
        const char* name;
        Disk disk;
        std::uint64_t at;  // where `patch` is laid over the disk
        std::vector<std::uint8_t> patch;
        const char* args;
        std::string problem;
    };
    // The MBR disk holds one FAT partition of 2880 sectors at 2048 (byte 446 + 12
    // is its sector count); the GPT disk one of 4096 sectors (byte 512 + 16 is
    // the header's checksum).
    const Case cases[] = {
        {"partition past the end",
         Disk::kMbr,
         446 + 12,
         {0x00, 0x00, 0x01, 0x00},
         "",
         "partition 1 reaches past the end of the disk"},
        {"gpt checksum",
         Disk::kGpt,
         512 + 16,
         {0x12, 0x34},
         "",
         "the GPT header is damaged (wrong checksum)"},
        {"partition on a plain image",
         Disk::kPlain,
         0,
         {},
         "-p 1",
         "no partition table here; --partition is for whole-disk images"},
    };
    testing::TempDir dir;
    for (const Case& c : cases) {
        const std::string disk = dir.FilePath(std::string(c.name) + ".img");
        // Common start for the two partitioned disks, whose partition begins at sector 2048. The
        // size in KiB is added per disk: 1440 for 2880 sectors, 2048 for 4096.
        std::string format = "mkfs.fat -F 12 --offset 2048 " + ShellQuote(disk);
        if (c.disk == Disk::kMbr) {
            // The script gives no size, so sfdisk extends the partition to the end of the disk:
            // 4928 - 2048 = 2880 sectors.
            testing::MakeMbrDisk(disk, 2048 + kFloppySectors, "label: dos\nstart=2048, type=6\n");
            format += " 1440";
        } else if (c.disk == Disk::kGpt) {
            testing::MakeGptDisk(disk, 8192, "-n 1:2048:+2M -t 1:0700");
            format += " 2048";
        } else {
            // Replaces the command altogether: no disk was made for this case, so -C has mkfs.fat
            // create the file.
            format = "mkfs.fat -C -F 12 " + ShellQuote(disk) + " 1440";
        }
        ASSERT_EQ(testing::RunCommand(format).exitStatus, 0) << c.name;
        if (!c.patch.empty()) {
            // Applied after formatting, so that a valid file system lies behind the damaged table.
            // The little-endian bytes 00 00 01 00 set a count of 65536 sectors; 2048 + 65536 =
            // 67584 is far beyond the disk's 4928.
            ASSERT_TRUE(testing::WriteFileBytes(disk, c.at, c.patch));
        }
        // Read after the patch, so the comparison also shows that the damage was not repaired.
        const auto before = FileContents(disk);
        const ProgramRun run = testing::RunTidyfat(std::string(c.args) + " " + ShellQuote(disk));
        EXPECT_EQ(run.exitStatus, 1) << c.name;
        EXPECT_EQ(run.err, "tidyfat: " + disk + ": " + c.problem + "\n") << c.name;
        EXPECT_TRUE(FileContents(disk) == before) << c.name;
    }
}

}  // namespace
}  // namespace tidyfat
