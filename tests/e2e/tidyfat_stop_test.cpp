// The built tidyfat asked to stop in the middle of a run: by SIGINT (Ctrl-C),
// SIGTERM, SIGHUP (the terminal went away) or by a standard output whose
// reader has gone (`tidyfat -m 3 IMAGE | head -c1`). Each is a stop request:
// the move in progress finishes, the FAT copies are brought in step, the
// volume's dirty mark comes off, and tidyfat exits with status 3. A run that
// is killed outright leaves the dirty mark, and the next run refuses the
// volume until fsck.fat has checked it. A standard stream closed from the
// start (`tidyfat IMAGE >&-`) never lends its number to the volume, so no
// message lands in it.
//
// The stop arrives at a known point: method 3 announces every file it places
// on standard output, which is a pipe of one page that the test does not read,
// so tidyfat waits in the middle of the run, with most files still to place,
// until the test has acted.

#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "tests/support/mtools_image.h"
#include "tests/support/piped_run.h"
#include "tests/support/program_run.h"
#include "tests/support/scratch_files.h"

namespace tidyfat {
namespace {

using testing::PipedRun;
using testing::ShellQuote;

constexpr unsigned kFiles = 400;
constexpr std::size_t kImageBytes = 8 << 20;
constexpr const char* kAnnounce = " Defragmenting: ";

void WriteNewFile(const std::string& path, const std::vector<std::uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
    ASSERT_TRUE(out.good()) << path;
}

// A FAT16 volume whose 400 one-cluster files lie behind a directory: method 3
// (files first, then directories) moves every file and announces each, some
// ten KiB of messages.
void BuildBusyVolume(const std::string& image) {
    testing::MakeFatImage(image, 16, 8192, 1, "-n BUSY");
    testing::TempDir scratch;
    std::mt19937 random(18);
    const auto put = [&](const std::string& name, std::size_t size) {
        std::vector<std::uint8_t> bytes(size);
        for (auto& b : bytes) b = static_cast<std::uint8_t>(random());
        WriteNewFile(scratch.FilePath(name), bytes);
        return ShellQuote(scratch.FilePath(name));
    };
    ASSERT_EQ(testing::Mtools("mmd", image, "::/DIR").exitStatus, 0);
    ASSERT_EQ(testing::Mtools("mcopy", image, put("IN.DAT", 3000) + " ::/DIR/").exitStatus, 0);
    std::string names;
    for (unsigned i = 0; i < kFiles; i++)
        names += " " + put("F" + std::to_string(i) + ".DAT", 100 + random() % 400);
    ASSERT_EQ(testing::Mtools("mcopy", image, names + " ::/").exitStatus, 0);
}

unsigned Announced(const std::string& out) {
    unsigned count = 0;
    for (std::size_t at = out.find(kAnnounce); at != std::string::npos;
         at = out.find(kAnnounce, at + 1))
        count++;
    return count;
}

// The first FAT and the second, byte for byte.
bool FatCopiesEqual(const std::string& image) {
    const std::vector<std::uint8_t> boot = testing::ReadFileBytes(image, 0, 512);
    if (boot.size() < 512) return false;
    const std::uint64_t reserved = boot[14] | boot[15] << 8;
    const std::uint64_t perFat = boot[22] | boot[23] << 8;
    const std::size_t bytes = perFat * 512;
    return testing::ReadFileBytes(image, reserved * 512, bytes) ==
           testing::ReadFileBytes(image, (reserved + perFat) * 512, bytes);
}

std::string ReadText(const std::string& path) {
    const std::vector<std::uint8_t> bytes = testing::ReadFileBytes(path, 0, 1 << 16);
    return {bytes.begin(), bytes.end()};
}

class TidyfatStop : public ::testing::Test {
  protected:
    void SetUp() override {
        if (std::string(TIDYFAT_BINARY).empty()) GTEST_SKIP() << "tidyfat was not built";
        pristine_ = scratch_.FilePath("pristine.img");
        BuildBusyVolume(pristine_);
        before_ = testing::ReadAllDosFiles(pristine_);
        ASSERT_EQ(before_.size(), kFiles + 1);
    }
    // A copy of the volume to run on.
    std::string Fresh(const std::string& name) const {
        const std::string image = scratch_.FilePath(name);
        WriteNewFile(image, testing::ReadFileBytes(pristine_, 0, kImageBytes));
        return image;
    }
    void ExpectFilesAsBefore(const std::string& image) const {
        const auto after = testing::ReadAllDosFiles(image);
        for (const auto& [path, contents] : before_) {
            const auto found = after.find(path);
            ASSERT_NE(found, after.end()) << path << " is lost";
            EXPECT_TRUE(found->second == contents) << path << " changed";
        }
    }

    testing::TempDir scratch_;
    std::string pristine_;
    std::map<std::string, std::vector<std::uint8_t>> before_;
};

TEST_F(TidyfatStop, SignalsAndAClosedOutputStopTheRunWithTheVolumeConsistent) {
    struct Case {
        const char* name;
        int signal;  // 0: the reader of standard output goes away
    };
    const Case cases[] = {
        {"SIGINT", SIGINT}, {"SIGTERM", SIGTERM}, {"SIGHUP", SIGHUP}, {"stdout closed", 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string image = Fresh(std::string(c.name) + ".img");
        const std::string err = scratch_.FilePath("stderr");
        PipedRun run(TIDYFAT_BINARY, {"-q", "-m", "3", image}, err);
        ASSERT_TRUE(run.Started());
        ASSERT_TRUE(run.WaitUntilPipeFull()) << "tidyfat ended before its output filled a pipe";
        if (c.signal != 0) {
            run.Signal(c.signal);
        } else {
            run.ClosePipe();
        }
        const std::string out = run.ReadToEnd();
        EXPECT_EQ(run.Wait(), 3) << ReadText(err);
        EXPECT_EQ(ReadText(err),
                  "tidyfat: " + image + ": stopped on request; the volume is consistent\n");
        if (c.signal != 0) {
            // The result digit ends the output, and the run stopped well
            // before its last file.
            EXPECT_EQ(out.empty() ? '\0' : out.back(), '1');
            EXPECT_LT(Announced(out), kFiles);
        }
        const testing::CommandResult fsck = testing::FsckCheck(image);
        EXPECT_EQ(fsck.exitStatus, 0) << fsck.output;
        EXPECT_TRUE(FatCopiesEqual(image));
        ExpectFilesAsBefore(image);
    }
}

TEST_F(TidyfatStop, KilledRunLeavesTheVolumeMarkedAndTheNextRunRefusesIt) {
    const std::string image = Fresh("killed.img");
    const std::string err = scratch_.FilePath("stderr");
    {
        PipedRun run(TIDYFAT_BINARY, {"-q", "-m", "3", image}, err);
        ASSERT_TRUE(run.Started());
        ASSERT_TRUE(run.WaitUntilPipeFull());
        run.Signal(SIGKILL);
        EXPECT_EQ(run.Wait(), -1);
    }
    const testing::CommandResult marked = testing::FsckCheck(image);
    EXPECT_NE(marked.exitStatus, 0);
    EXPECT_NE(marked.output.find("Dirty bit is set"), std::string::npos) << marked.output;

    const std::vector<std::uint8_t> left = testing::ReadFileBytes(image, 0, kImageBytes);
    const testing::ProgramRun refused =
        testing::RunProgram(std::string(TIDYFAT_BINARY) + " -q -m 3 " + ShellQuote(image));
    EXPECT_EQ(refused.exitStatus, 1);
    EXPECT_EQ(refused.err, "tidyfat: " + image +
                               ": the volume was not cleanly unmounted (the boot sector is "
                               "marked dirty) \u2014 run fsck.fat first\n");
    EXPECT_TRUE(testing::ReadFileBytes(image, 0, kImageBytes) == left) << "the refused run wrote";

    // Once fsck.fat has checked it, the volume is worked on again.
    (void)testing::RunCommand("fsck.fat -a " + ShellQuote(image));
    const testing::ProgramRun again =
        testing::RunProgram(std::string(TIDYFAT_BINARY) + " -q -m 3 " + ShellQuote(image));
    EXPECT_EQ(again.exitStatus, 0) << again.err;
    const testing::CommandResult fsck = testing::FsckCheck(image);
    EXPECT_EQ(fsck.exitStatus, 0) << fsck.output;
    ExpectFilesAsBefore(image);
}

TEST_F(TidyfatStop, ClosedStandardStreamsNeverReachTheVolume) {
    for (const char* closed : {">&-", "2>&-", "<&-", "<&- >&- 2>&-"}) {
        SCOPED_TRACE(closed);
        const std::string image = Fresh("closed.img");
        const testing::ProgramRun run = testing::RunProgram(
            std::string(TIDYFAT_BINARY) + " -q -m 3 " + ShellQuote(image) + " " + closed);
        EXPECT_EQ(run.exitStatus, 0) << run.err;
        const testing::CommandResult fsck = testing::FsckCheck(image);
        EXPECT_EQ(fsck.exitStatus, 0) << fsck.output;
        ExpectFilesAsBefore(image);
    }
}

}  // namespace
}  // namespace tidyfat
