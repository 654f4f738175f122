// The built tidyfat claims what it works on: a second run on a locked image is
// refused, a mounted device (or an image mounted through a loop device) is
// refused, and a block device is opened exclusively. The tests with block
// devices need root and loop devices; elsewhere they are skipped.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "tests/support/image_compare.h"
#include "tests/support/mtools_image.h"
#include "tests/support/program_run.h"
#include "tests/support/scratch_files.h"

namespace tidyfat {
namespace {

using testing::FileContents;
using testing::ProgramRun;
using testing::ShellQuote;

constexpr const char* kDriverOutput = "Defragmenting volume . . .\n Defragmenting volume . . .\n1";
constexpr const char* kInUse =
    "in use by another program (another tidyfat run?); try again when it has finished\n";

std::string FragmentedFloppy(const testing::TempDir& dir) {
    const std::string image = dir.FilePath("floppy.img");
    testing::MakeFatImage(image, 12, 1440);
    (void)testing::FillFragmented(image, 41);
    return image;
}

// Holds a lock on a file as another run of tidyfat would.
class HeldLock {
  public:
    HeldLock(const std::string& path, int operation) : fd_(open(path.c_str(), O_RDONLY)) {
        locked_ = fd_ >= 0 && flock(fd_, operation | LOCK_NB) == 0;
    }
    ~HeldLock() {
        if (fd_ >= 0) close(fd_);
    }
    bool Locked() const { return locked_; }

  private:
    int fd_;
    bool locked_ = false;
};

TEST(VolumeClaim, ASecondRunOnALockedImageIsRefused) {
    testing::TempDir dir;
    const std::string image = FragmentedFloppy(dir);
    const auto before = FileContents(image);
    struct Case {
        int held;  // the lock another run holds
        const char* args;
        bool refused;
    };
    // A run that writes locks exclusively; a dry run shares its lock with other
    // dry runs, but not with a run that writes.
    const Case cases[] = {
        {LOCK_EX, "", true},
        {LOCK_EX, "-n ", true},
        {LOCK_SH, "", true},
        {LOCK_SH, "-n ", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.held == LOCK_EX ? "exclusive" : "shared") + " lock, " +
                     (*c.args ? "dry run" : "run"));
        HeldLock lock(image, c.held);
        ASSERT_TRUE(lock.Locked());
        const ProgramRun run = testing::RunTidyfat(c.args + ShellQuote(image));
        if (c.refused) {
            EXPECT_EQ(run.exitStatus, 1);
            EXPECT_EQ(run.out, "");
            EXPECT_EQ(run.err, "tidyfat: " + image + ": " + kInUse);
        } else {
            EXPECT_EQ(run.exitStatus, 0) << run.err;
            EXPECT_EQ(run.out, kDriverOutput);
        }
        EXPECT_TRUE(FileContents(image) == before);
    }
    // With the lock gone the run goes ahead.
    const ProgramRun run = testing::RunTidyfat(ShellQuote(image));
    EXPECT_EQ(run.exitStatus, 0) << run.err;
    EXPECT_FALSE(FileContents(image) == before);
}

// Root, losetup and a loop device: or the test is skipped.
class LoopDevice {
  public:
    explicit LoopDevice(const std::string& image) {
        if (geteuid() != 0) return;
        const testing::CommandResult attached =
            testing::RunCommand("losetup -f --show " + ShellQuote(image) + " 2>/dev/null");
        if (attached.exitStatus != 0) return;
        path_ = attached.output.substr(0, attached.output.find('\n'));
    }
    ~LoopDevice() {
        if (!mountPoint_.empty()) (void)testing::RunCommand("umount " + ShellQuote(mountPoint_));
        if (!path_.empty()) (void)testing::RunCommand("losetup -d " + ShellQuote(path_));
    }
    const std::string& Path() const { return path_; }
    bool Mount(const std::string& point) {
        if (testing::RunCommand("mount " + ShellQuote(path_) + " " + ShellQuote(point))
                .exitStatus != 0)
            return false;
        mountPoint_ = point;
        return true;
    }

  private:
    std::string path_;
    std::string mountPoint_;
};

TEST(VolumeClaim, MountedDevicesAndTheirImagesAreRefused) {
    testing::TempDir dir;
    // Any mounted file system serves; vfat may be missing from the kernel, ext4 rarely is.
    const std::string image = dir.FilePath("mounted.img");
    const std::string point = dir.FilePath("mnt");
    ASSERT_EQ(testing::RunCommand("truncate -s 4M " + ShellQuote(image) + " && mkfs.ext4 -q " +
                                  ShellQuote(image) + " && mkdir " + ShellQuote(point))
                  .exitStatus,
              0);
    LoopDevice loop(image);
    if (loop.Path().empty() || !loop.Mount(point)) GTEST_SKIP() << "cannot mount a loop device";
    const auto before = FileContents(image);
    struct Case {
        std::string path;
        std::string problem;
    };
    const Case cases[] = {
        {loop.Path(), "mounted on " + point + "; unmount it first"},
        {image, "the image is attached to " + loop.Path() + ", which is mounted on " + point +
                    "; unmount it first"},
    };
    for (const Case& c : cases) {
        for (const char* mode : {"", "-n "}) {
            const ProgramRun run = testing::RunTidyfat(mode + ShellQuote(c.path));
            EXPECT_EQ(run.exitStatus, 1) << c.path;
            EXPECT_EQ(run.err, "tidyfat: " + c.path + ": " + c.problem + "\n");
        }
    }
    EXPECT_TRUE(FileContents(image) == before);
}

TEST(VolumeClaim, BlockDevicesAreOpenedExclusively) {
    testing::TempDir dir;
    const std::string image = FragmentedFloppy(dir);
    LoopDevice loop(image);
    if (loop.Path().empty()) GTEST_SKIP() << "no loop device";
    const auto before = FileContents(image);
    {
        // Another program holds the device exclusively, as a mount would.
        const int held = open(loop.Path().c_str(), O_RDONLY | O_EXCL);
        ASSERT_GE(held, 0);
        const ProgramRun run = testing::RunTidyfat(ShellQuote(loop.Path()));
        close(held);
        EXPECT_EQ(run.exitStatus, 1);
        EXPECT_EQ(run.err, "tidyfat: " + loop.Path() +
                               ": the device is in use (mounted, or held by another program)\n");
        EXPECT_TRUE(FileContents(image) == before);
    }
    const ProgramRun run = testing::RunTidyfat(ShellQuote(loop.Path()));
    EXPECT_EQ(run.exitStatus, 0) << run.err;
    EXPECT_EQ(run.out, kDriverOutput);
    (void)testing::RunCommand("sync");
    const testing::CommandResult fsck = testing::FsckCheck(image);
    EXPECT_EQ(fsck.exitStatus, 0) << fsck.output;
    EXPECT_FALSE(FileContents(image) == before);
}

}  // namespace
}  // namespace tidyfat
