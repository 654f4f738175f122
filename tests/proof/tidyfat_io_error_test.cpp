// The built tidyfat meeting errors of the system under it: a write refused
// by the file-size limit of its process (EFBIG, as a full or failing disk
// refuses it) and a volume that cannot be read at all (a FIFO: no positioned
// reads). Each is told on standard error as "tidyfat: IMAGE: ..." with exit
// status 1, and the volume keeps everything it held.

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <string>

#include "tests/proof/proof_volume.h"
#include "tests/support/mtools_image.h"
#include "tests/support/scratch_files.h"

namespace tidyfat {
namespace {

using testing::CommandResult;
using testing::ShellQuote;

struct Outcome {
    int exitStatus;
    std::string out;
    std::string err;
};

// Runs tidyfat after `setup` (shell words run first, such as a limit), with
// standard output and standard error kept apart.
Outcome RunTidyfat(const std::string& setup, const std::string& args,
                   const testing::TempDir& scratch) {
    const std::string err = scratch.FilePath("stderr");
    const CommandResult run = testing::RunCommand(setup + " " + std::string(TIDYFAT_BINARY) + " " +
                                                  args + " 2>" + ShellQuote(err));
    const auto bytes = testing::ReadFileBytes(err, 0, 4096);
    return {run.exitStatus, run.output, std::string(bytes.begin(), bytes.end())};
}

class TidyfatIoError : public ::testing::Test {
  protected:
    void SetUp() override {
        if (std::string(TIDYFAT_BINARY).empty()) GTEST_SKIP() << "tidyfat was not built";
    }
    testing::TempDir scratch_;
};

TEST_F(TidyfatIoError, RefusedWriteIsReportedAndTheVolumeKeepsItsFiles) {
    if (testing::RunCommand("prlimit --version").exitStatus != 0)
        GTEST_SKIP() << "prlimit is not installed";
    const std::string image = scratch_.FilePath("volume.img");
    proof::BuildProofVolume(image, 12);
    const proof::Reference before = proof::TakeReference(image);
    const auto start = proof::ReadImage(image);

    // Writes into the data area fail with EFBIG, the first moved cluster's
    // among them; SIGXFSZ, which would end the process instead, is ignored
    // from the shell on.
    const auto le16 = [&](std::size_t at) {
        return unsigned{start[at]} | unsigned{start[at + 1]} << 8;
    };
    const std::size_t dataStart =
        512 * (le16(14) + std::size_t{start[16]} * le16(22) + le16(17) * 32 / 512);
    const Outcome run =
        RunTidyfat("trap '' XFSZ; prlimit --fsize=" + std::to_string(dataStart) + " --",
                   ShellQuote(image), scratch_);
    EXPECT_EQ(run.exitStatus, 1);
    // The system's own word for the cause is named.
    EXPECT_EQ(run.err, "tidyfat: " + image + ": write error on the volume: File too large\n");
    EXPECT_EQ(run.out.find("Volume successfully"), std::string::npos) << run.out;

    const CommandResult fsck = testing::FsckCheck(image);
    EXPECT_EQ(fsck.exitStatus, 0) << fsck.output;
    const std::string wrong = proof::RepairAndCompare(image, before);
    EXPECT_TRUE(wrong.empty()) << wrong;
}

TEST_F(TidyfatIoError, VolumeThatIsNoFileNorDeviceIsRefused) {
    const std::string fifo = scratch_.FilePath("volume.fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const Outcome run = RunTidyfat("", ShellQuote(fifo), scratch_);
    EXPECT_EQ(run.exitStatus, 1);
    EXPECT_EQ(run.err, "tidyfat: " + fifo + ": neither an image file nor a block device\n");
    EXPECT_EQ(run.out, "");
}

}  // namespace
}  // namespace tidyfat
