// Where the volume lies in the file, through the built tidyfat: files that hold
// no FAT volume tidyfat can work on are refused with what they really hold, and
// nothing is written to them; --offset works on a volume inside a file without
// a partition table, fenced to the volume as a partition is.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "tests/support/disk_image.h"
#include "tests/support/image_compare.h"
#include "tests/support/mtools_image.h"
#include "tests/support/program_run.h"
#include "tests/support/scratch_files.h"

namespace tidyfat {
namespace {

using testing::FileContents;
using testing::ProgramRun;
using testing::ShellQuote;

void Shell(const std::string& command) {
    ASSERT_EQ(testing::RunCommand(command).exitStatus, 0) << command;
}

// Every file is refused the same way by an analysis and by a run, and keeps
// every byte.
TEST(VolumePlace, RefusalsNameWhatTheFileHolds) {
    testing::TempDir dir;
    const std::string floppy = dir.FilePath("floppy.img");
    testing::MakeFatImage(floppy, 12, 1440);
    struct Case {
        const char* name;
        std::string make;  // shell command that makes the file from floppy.img
        std::string problem;
    };
    const std::string f = ShellQuote(floppy);
    const Case cases[] = {
        {"empty", ": > {}", "the file is empty"},
        {"short", "head -c 300 " + f + " > {}", "too small for a FAT volume (300 bytes)"},
        {"random", "head -c 1048576 /dev/urandom > {}", "no FAT file system (no boot sector)"},
        {"gzip", "gzip -c " + f + " > {}", "compressed (gzip); decompress it first"},
        {"at an offset", "(head -c 32256 /dev/zero; cat " + f + ") > {}",
         "no FAT boot sector at the start, but one at byte 32256 (try --offset 32256)"},
        {"4096-byte sectors", "mkfs.fat -C -S 4096 {} 8192 >/dev/null",
         "a FAT volume with 4096-byte sectors; tidyfat works on 512-byte sectors only"},
        // Sectors per cluster 3: a damaged boot sector, not an MBR, though the
        // bytes of its boot code at 446 may pass for partition entries.
        {"cluster size 3",
         "cp " + f +
             " {} && printf '\\003' | dd of={} bs=1 seek=13 conv=notrunc "
             "2>/dev/null && printf '\\200\\000\\000\\000\\006' | dd of={} bs=1 "
             "seek=446 conv=notrunc 2>/dev/null && printf '\\001' | dd of={} bs=1 "
             "seek=458 conv=notrunc 2>/dev/null",
         "the boot sector gives 3 sectors per cluster \u2014 run fsck.fat first"},
        {"mformat -c 3", "MTOOLS_SKIP_CHECK=1 mformat -C -f 1440 -c 3 -i {} ::",
         "the boot sector gives 3 sectors per cluster \u2014 run fsck.fat first"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string file = dir.FilePath(std::string(c.name) + ".img");
        std::string make = c.make;
        for (std::size_t at; (at = make.find("{}")) != std::string::npos;)
            make.replace(at, 2, ShellQuote(file));
        Shell(make);
        const auto before = FileContents(file);
        for (const char* args : {"-a", "-m 1", "-n"}) {
            const ProgramRun run = testing::RunTidyfat(std::string(args) + " " + ShellQuote(file));
            EXPECT_EQ(run.exitStatus, 1) << args;
            EXPECT_EQ(run.out, "") << args;
            EXPECT_EQ(run.err, "tidyfat: " + file + ": " + c.problem + "\n") << args;
        }
        EXPECT_TRUE(FileContents(file) == before);
    }
}

// A fragmented volume 63 sectors into a file, with data after it: --offset
// defragments it as it would the volume alone, and no byte outside it changes.
TEST(VolumePlace, OffsetWorksOnTheVolumeAndNothingElse) {
    testing::TempDir dir;
    const std::string alone = dir.FilePath("alone.img");
    const std::string disk = dir.FilePath("disk.img");
    testing::MakeFatImage(alone, 16, 8192, 2);
    const auto files = testing::FillFragmented(alone, 7, 16, 1024);
    constexpr std::uint64_t kStart = 63;
    const std::uint64_t volumeSectors = 8192 * 2;
    Shell("truncate -s " + std::to_string((kStart + volumeSectors + 100) * 512) + " " +
          ShellQuote(disk));
    testing::FillRandom(disk, 0, kStart + volumeSectors + 100, 5);
    testing::PlaceVolume(disk, alone, kStart);
    const auto before = FileContents(disk);

    const std::string offset = " --offset " + std::to_string(kStart * 512) + " ";
    const ProgramRun run = testing::RunTidyfat("-q -m full" + offset + ShellQuote(disk));
    ASSERT_EQ(run.exitStatus, 0) << run.err;
    const ProgramRun ref = testing::RunTidyfat("-q -m full " + ShellQuote(alone));
    ASSERT_EQ(ref.exitStatus, 0) << ref.err;
    EXPECT_EQ(run.out, ref.out);

    const auto after = FileContents(disk);
    ASSERT_EQ(after.size(), before.size());
    const std::size_t first = kStart * 512, end = (kStart + volumeSectors) * 512;
    EXPECT_TRUE(
        std::equal(after.begin(), after.begin() + static_cast<long>(first), before.begin()));
    EXPECT_TRUE(std::equal(after.begin() + static_cast<long>(end), after.end(),
                           before.begin() + static_cast<long>(end)));
    const std::string out = dir.FilePath("out.img");
    testing::ExtractVolume(disk, kStart, volumeSectors, out);
    EXPECT_TRUE(FileContents(out) == FileContents(alone));
    EXPECT_EQ(testing::FsckCheck(out).exitStatus, 0);
    for (const auto& file : files) EXPECT_EQ(testing::ReadDosFile(out, file.path), file.contents);

    // The analysis reads the same volume; mistaken offsets are refused.
    const ProgramRun analysis = testing::RunTidyfat("-a" + offset + ShellQuote(disk));
    EXPECT_EQ(analysis.exitStatus, 0) << analysis.err;
    std::string expected = testing::RunTidyfat("-a " + ShellQuote(alone)).out;
    ASSERT_NE(expected.find(alone), std::string::npos);
    expected.replace(expected.find(alone), alone.size(), disk);
    // Only the place differs: the volume at the offset has no partition.
    const std::string whole = "Partition:    whole image,";
    ASSERT_NE(expected.find(whole), std::string::npos);
    expected.replace(expected.find(whole), whole.size(),
                     "Partition:    none, from byte " + std::to_string(kStart * 512) + ",");
    EXPECT_EQ(analysis.out, expected);
    const std::string size = std::to_string(before.size());
    EXPECT_EQ(testing::RunTidyfat("--offset " + size + " " + ShellQuote(disk)).err,
              "tidyfat: " + disk + ": --offset " + size + " lies past the end of the file (" +
                  size + " bytes)\n");
    EXPECT_EQ(testing::RunTidyfat("--offset 512 " + ShellQuote(disk)).err,
              "tidyfat: " + disk + ": no FAT file system (no boot sector)\n");
    EXPECT_EQ(testing::RunTidyfat("--offset 0 -p 1 " + ShellQuote(disk)).exitStatus, 2);
    EXPECT_TRUE(FileContents(disk) == after);
}

// The end of the volume is its boot sector's size, fenced by the file: a file
// cut short inside the volume is refused as too small to hold it.
TEST(VolumePlace, OffsetVolumeLargerThanTheFileIsRefused) {
    testing::TempDir dir;
    const std::string alone = dir.FilePath("alone.img");
    const std::string disk = dir.FilePath("disk.img");
    testing::MakeFatImage(alone, 12, 1440);
    Shell("truncate -s " + std::to_string((63 + 2000) * 512) + " " + ShellQuote(disk));
    testing::FillRandom(disk, 0, 63 + 2000, 3);
    Shell("dd if=" + ShellQuote(alone) + " of=" + ShellQuote(disk) +
          " bs=512 seek=63 count=2000 conv=notrunc 2>/dev/null");
    const auto before = FileContents(disk);
    const ProgramRun run = testing::RunTidyfat("--offset 32256 " + ShellQuote(disk));
    EXPECT_EQ(run.exitStatus, 1);
    EXPECT_EQ(run.err, "tidyfat: " + disk +
                           ": the file system (2880 sectors) is larger than what holds it "
                           "(2000 sectors)\n");
    EXPECT_TRUE(FileContents(disk) == before);
}

}  // namespace
}  // namespace tidyfat
