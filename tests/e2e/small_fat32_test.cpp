// FAT32 volumes with fewer clusters than the count rule gives FAT32, as
// mkfs.fat -F 32 makes them on small partitions (EFI system partitions): read
// as FAT32 by their layout, as Linux and fsck.fat read them, and worked on by
// every method, alone and inside MBR and GPT disks. mtools cannot fill such a
// volume, so the builder lays it out and the decoder reads it back.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/disk_image.h"
#include "tests/support/fat_image_decoder.h"
#include "tests/support/image_builder.h"
#include "tests/support/image_compare.h"
#include "tests/support/known_layout.h"
#include "tests/support/mtools_image.h"
#include "tests/support/program_run.h"
#include "tests/support/scratch_files.h"
#include "tests/support/volume_snapshot.h"

namespace tidyfat {
namespace {

using testing::DecodedVolume;
using testing::FileContents;
using testing::ProgramRun;
using testing::ShellQuote;

constexpr std::uint64_t kVolumeSectors = 48 * 1024 * 2;

void Shell(const std::string& command) {
    const testing::CommandResult result = testing::RunCommand(command);
    ASSERT_EQ(result.exitStatus, 0) << command << "\n" << result.output;
}

unsigned FragmentedFiles(const DecodedVolume& volume) {
    unsigned fragmented = 0;
    for (const auto& entry : volume.entries)
        fragmented += !entry.directory && !testing::IsConsecutive(entry.clusters);
    return fragmented;
}

class SmallFat32 : public ::testing::TestWithParam<std::uint8_t> {
  protected:
    void SetUp() override {
        testing::VolumeGeometry geometry = testing::KnownGeometry(FAT32);
        geometry.sectorsPerCluster = GetParam();
        geometry.totalSectors = kVolumeSectors;
        geometry.fat32ByLayout = true;
        testing::ImageBuilder builder(geometry);
        clusters_ = builder.ClusterCount();
        ASSERT_LT(clusters_, 65525u);
        (void)testing::LayOutKnownVolume(builder);
        // Every cluster of every file gets bytes of its own.
        builder.WriteTo(volume_);
        const std::uint32_t clusterBytes = GetParam() * 512u;
        for (const auto& entry : testing::DecodeImage(volume_, false).entries) {
            if (entry.directory) continue;
            for (const CLUSTER c : entry.clusters) {
                std::vector<std::uint8_t> bytes(clusterBytes);
                for (std::uint32_t i = 0; i < clusterBytes; i++)
                    bytes[i] = static_cast<std::uint8_t>(c * 7 + i * 13 + i / 251);
                builder.WriteCluster(c, bytes);
            }
        }
        builder.WriteTo(volume_);
        // The layout's file sizes are for 512-byte clusters: each file ends in
        // its last cluster.
        for (const auto& entry : testing::DecodeImage(volume_, false).entries) {
            if (entry.directory || entry.clusters.empty()) continue;
            const auto size =
                static_cast<std::uint32_t>(entry.clusters.size() * clusterBytes - 100);
            ASSERT_TRUE(testing::WriteFileBytes(
                volume_, entry.slotOffset + 28,
                {static_cast<std::uint8_t>(size), static_cast<std::uint8_t>(size >> 8),
                 static_cast<std::uint8_t>(size >> 16), static_cast<std::uint8_t>(size >> 24)}));
        }
        before_ = testing::DecodeImage(volume_);
        ASSERT_TRUE(before_.faults.empty());
        ASSERT_EQ(before_.fatType, FAT32);
        ASSERT_GT(FragmentedFiles(before_), 0u);
        const testing::CommandResult fsck = testing::FsckCheck(volume_);
        ASSERT_EQ(fsck.exitStatus, 0) << fsck.output;
    }

    testing::TempDir dir_;
    std::string volume_ = dir_.FilePath("esp.img");
    std::uint32_t clusters_ = 0;
    DecodedVolume before_;
};

TEST_P(SmallFat32, AnalysedAsFat32) {
    const ProgramRun run = testing::RunTidyfat("-a " + ShellQuote(volume_));
    ASSERT_EQ(run.exitStatus, 0) << run.err;
    EXPECT_NE(run.out.find("File system:  FAT32, " + std::to_string(clusters_) + " clusters of " +
                           std::to_string(GetParam() * 512) + " bytes"),
              std::string::npos)
        << run.out;
}

TEST_P(SmallFat32, EveryMethodKeepsEveryFile) {
    for (int method = 1; method <= 6; method++) {
        SCOPED_TRACE(method);
        const std::string copy = dir_.FilePath("m" + std::to_string(method) + ".img");
        Shell("cp --sparse=always " + ShellQuote(volume_) + " " + ShellQuote(copy));
        const ProgramRun run =
            testing::RunTidyfat("-q -m " + std::to_string(method) + " " + ShellQuote(copy));
        EXPECT_EQ(run.exitStatus, 0) << run.err;
        const testing::CommandResult fsck = testing::FsckCheck(copy);
        EXPECT_EQ(fsck.exitStatus, 0) << fsck.output;
        const DecodedVolume after = testing::DecodeImage(copy);
        EXPECT_TRUE(after.faults.empty());
        const std::vector<std::string> changes = testing::CompareVolumes(before_, after);
        EXPECT_TRUE(changes.empty()) << changes.front();
        if (method != 6) {
            EXPECT_LT(FragmentedFiles(after), FragmentedFiles(before_));
        }
    }
}

// The volume as an EFI system partition of an MBR and of a GPT disk: worked on
// in place exactly as alone, and nothing outside it changes.
TEST_P(SmallFat32, InsideMbrAndGptDisks) {
    constexpr std::uint64_t kStart = 2048;
    const std::uint64_t diskSectors = kStart + kVolumeSectors + 2048;
    const std::string alone = dir_.FilePath("alone.img");
    Shell("cp --sparse=always " + ShellQuote(volume_) + " " + ShellQuote(alone));
    ASSERT_EQ(testing::RunTidyfat("-q " + ShellQuote(alone)).exitStatus, 0);
    for (const bool gpt : {false, true}) {
        SCOPED_TRACE(gpt ? "GPT" : "MBR");
        const std::string disk = dir_.FilePath(gpt ? "gpt.img" : "mbr.img");
        if (gpt)
            testing::MakeGptDisk(
                disk, diskSectors,
                "-n 1:2048:+" + std::to_string(kVolumeSectors / 2) + "K -t 1:ef00");
        else
            testing::MakeMbrDisk(
                disk, diskSectors,
                "label: dos\nstart=2048, size=" + std::to_string(kVolumeSectors) + ", type=ef\n");
        testing::PlaceVolume(disk, volume_, kStart);
        const auto diskBefore = FileContents(disk);
        const ProgramRun run = testing::RunTidyfat("-q " + ShellQuote(disk));
        EXPECT_EQ(run.exitStatus, 0) << run.err;
        const auto diskAfter = FileContents(disk);
        ASSERT_EQ(diskAfter.size(), diskBefore.size());
        EXPECT_TRUE(testing::SameBytes(diskBefore, diskAfter, 0, kStart * 512));
        EXPECT_TRUE(testing::SameBytes(diskBefore, diskAfter, (kStart + kVolumeSectors) * 512,
                                       diskBefore.size()));
        const std::string inside = dir_.FilePath("inside.img");
        testing::ExtractVolume(disk, kStart, kVolumeSectors, inside);
        EXPECT_TRUE(FileContents(inside) == FileContents(alone));
        EXPECT_EQ(testing::FsckCheck(inside).exitStatus, 0);
    }
}

// 4 KiB clusters give a count in the FAT16 range, 16 KiB clusters one in the
// FAT12 range.
INSTANTIATE_TEST_SUITE_P(ClusterSizes, SmallFat32, ::testing::Values(8, 32),
                         [](const auto& info) { return std::to_string(info.param * 512); });

// What mkfs.fat itself makes: read as FAT32 and worked on.
TEST(SmallFat32Formatted, MkfsFatVolumesAreFat32) {
    testing::TempDir dir;
    for (const unsigned spc : {8u, 32u}) {
        SCOPED_TRACE(spc);
        const std::string image = dir.FilePath("esp" + std::to_string(spc) + ".img");
        testing::MakeFatImage(image, 32, 48 * 1024, spc);
        const ProgramRun analysis = testing::RunTidyfat("-a " + ShellQuote(image));
        EXPECT_EQ(analysis.exitStatus, 0) << analysis.err;
        EXPECT_NE(analysis.out.find("File system:  FAT32, "), std::string::npos) << analysis.out;
        const ProgramRun run = testing::RunTidyfat("-q " + ShellQuote(image));
        EXPECT_EQ(run.exitStatus, 0) << run.err;
        EXPECT_EQ(testing::FsckCheck(image).exitStatus, 0);
    }
}

}  // namespace
}  // namespace tidyfat
