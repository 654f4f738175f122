// The built tidyfat on FAT32 volumes made by mkfs.fat whose boot sector flags
// were patched: the extended flags (offset 40) with FAT mirroring on, as
// mkfs.fat leaves them, or off with one FAT in use, and the file-system
// version (offset 42). The engine works on the first FAT and copies it over
// the others, so a volume whose flags say otherwise is refused with the
// reason, before anything is written; one with mirroring on is worked on as
// always.

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "tests/support/mtools_image.h"
#include "tests/support/program_run.h"
#include "tests/support/scratch_files.h"

namespace tidyfat {
namespace {

using testing::ShellQuote;

constexpr unsigned kKib = 40000;

// The 16-bit field at `offset` of the boot sector and of its backup (sector 6,
// where mkfs.fat puts it), so that the two stay equal.
void PatchBootField(const std::string& image, unsigned offset, std::uint16_t value) {
    const std::vector<std::uint8_t> bytes{static_cast<std::uint8_t>(value & 0xFF),
                                          static_cast<std::uint8_t>(value >> 8)};
    ASSERT_TRUE(testing::WriteFileBytes(image, offset, bytes));
    ASSERT_TRUE(testing::WriteFileBytes(image, 6 * 512 + offset, bytes));
}

testing::ProgramRun RunTidyfat(const std::string& args) {
    return testing::RunProgram(std::string(TIDYFAT_BINARY) + " -q " + args);
}

class VolumeFlags : public ::testing::Test {
  protected:
    void SetUp() override {
        if (std::string(TIDYFAT_BINARY).empty()) GTEST_SKIP() << "tidyfat was not built";
        testing::MakeFatImage(pristine_.Path(), 32, kKib, 1, "-n FLAGS");
        (void)testing::FillFragmented(pristine_.Path(), 32, 12, 512);
        before_ = testing::ReadAllDosFiles(pristine_.Path());
    }
    // A copy of the volume with the boot field patched.
    std::string Patched(const std::string& name, unsigned offset, std::uint16_t value) {
        const std::string image = scratch_.FilePath(name);
        EXPECT_EQ(
            testing::RunCommand("cp " + ShellQuote(pristine_.Path()) + " " + ShellQuote(image))
                .exitStatus,
            0);
        PatchBootField(image, offset, value);
        return image;
    }

    testing::TempFile pristine_;
    testing::TempDir scratch_;
    std::map<std::string, std::vector<std::uint8_t>> before_;
};

TEST_F(VolumeFlags, MirroredFatsAreWorkedOnAsAlways) {
    // The active-FAT bits mean nothing while mirroring is on.
    for (const std::uint16_t flags : {std::uint16_t{0x0000}, std::uint16_t{0x0001}}) {
        SCOPED_TRACE(flags);
        const std::string image = Patched("mirrored.img", 40, flags);
        ASSERT_EQ(testing::FsckCheck(image).exitStatus, 0);
        const testing::ProgramRun run = RunTidyfat("-m 1 " + ShellQuote(image));
        EXPECT_EQ(run.exitStatus, 0) << run.err;
        const testing::CommandResult fsck = testing::FsckCheck(image);
        EXPECT_EQ(fsck.exitStatus, 0) << fsck.output;
        EXPECT_TRUE(testing::ReadAllDosFiles(image) == before_);
        EXPECT_EQ(testing::ReadFileBytes(image, 40, 2),
                  (std::vector<std::uint8_t>{static_cast<std::uint8_t>(flags), 0}));
    }
}

TEST_F(VolumeFlags, FlagsTheEngineCannotHonourAreRefusedBeforeAnyWrite) {
    struct Case {
        const char* name;
        unsigned offset;
        std::uint16_t value;
        std::string what;
    };
    const Case cases[] = {
        {"mirroring off, FAT 2 in use", 40, 0x0081,
         "FAT mirroring is off (the extended flags make FAT 2 the only FAT in use); tidyfat "
         "works only on mirrored FATs"},
        {"mirroring off, FAT 1 in use", 40, 0x0080,
         "FAT mirroring is off (the extended flags make FAT 1 the only FAT in use); tidyfat "
         "works only on mirrored FATs"},
        {"version 0.1", 42, 0x0001,
         "the volume is FAT32 version 0.1, which tidyfat does not know (only 0.0)"},
        {"version 1.0", 42, 0x0100,
         "the volume is FAT32 version 1.0, which tidyfat does not know (only 0.0)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string image = Patched("flags.img", c.offset, c.value);
        const auto start = testing::ReadFileBytes(image, 0, kKib * 1024);
        for (const char* mode : {"", "-n "}) {
            const testing::ProgramRun run = RunTidyfat(mode + ShellQuote(image));
            EXPECT_EQ(run.exitStatus, 1);
            EXPECT_EQ(run.out, "");
            EXPECT_EQ(run.err, "tidyfat: " + image + ": " + c.what + "\n");
        }
        EXPECT_TRUE(testing::ReadFileBytes(image, 0, kKib * 1024) == start) << "written";
    }
}

// With mirroring off the FATs may differ as they will: FAT 2 in use and FAT 1
// stale is no damage, and it is the flags, not the difference, that are named.
TEST_F(VolumeFlags, StaleFirstFatBehindUnmirroredFlagsIsNamedByTheFlags) {
    const std::string image = Patched("stale.img", 40, 0x0081);
    const auto boot = testing::ReadFileBytes(image, 0, 512);
    const std::size_t reserved = boot[14] | boot[15] << 8;
    // Entry 100 of FAT 1 only: a label FAT 2 does not hold.
    ASSERT_TRUE(testing::WriteFileBytes(image, reserved * 512 + 100 * 4, {0xFF, 0xFF, 0xFF, 0x0F}));
    const testing::ProgramRun run = RunTidyfat(ShellQuote(image));
    EXPECT_EQ(run.exitStatus, 1);
    EXPECT_NE(run.err.find("FAT mirroring is off"), std::string::npos) << run.err;
}

}  // namespace
}  // namespace tidyfat
