/*
 * Exercises the sector layer through its public calls: opening a handle on an image file or a
 * drive name, moving sectors, the read cache, the write barriers, and the error code, errno and
 * trace that a failure leaves. Fixture tests write a patterned image into a fresh directory, open
 * it into one of two handles and compare transfers with the pattern or with the file read back
 * separately. Teardown closes both handles before the directory goes. Where the route matters, a
 * test swaps the handle's barrier function, wraps its transfers in a counter or puts fake DOS
 * services underneath. Error state carries over between calls, so tests reset it before checking a
 * second failure.
 */
#include "engine/volume/rdwr_handle.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "engine/support/bit_field.h"
#include "engine/support/engine_alloc.h"
#include "engine/support/error_trace.h"
#include "tests/support/counting_route.h"
#include "tests/support/engine_state.h"
#include "tests/support/fake_dos.h"

namespace tidyfat {
namespace {

namespace fs = std::filesystem;
using testing::CountingRoute;
using testing::FakeDos;
using testing::ServiceCall;

// An image of `sectors` sectors: byte i of sector n holds (n * 7 + i) mod 251,
// the sector size word at offset 11 says `bytesPerSector`.
std::vector<std::uint8_t> PatternImage(unsigned sectors, std::uint16_t bytesPerSector = 512) {
    // The length is counted in 512-byte sectors whatever bytesPerSector says: PatternImage(4,
    // 1024) is still 2048 bytes long and only claims the other size.
    std::vector<std::uint8_t> image(sectors * 512u);
    // Neighbouring sectors are shifted by 7, so a transfer from the wrong sector shows: sector 3
    // starts with 21 and sector 4 with 28. The pattern repeats only after 251 sectors, more than
    // any image here has.
    for (std::size_t i = 0; i < image.size(); i++)
        image[i] = static_cast<std::uint8_t>(((i / 512) * 7 + i % 512) % 251);
    // An image of no sectors has no room for the size word and stays empty.
    if (image.size() >= 13) {
        // Low byte first: 512 is stored as 0x00, 0x02 and 1024 as 0x00, 0x04. These two bytes
        // replace the pattern in sector 0.
        image[11] = static_cast<std::uint8_t>(bytesPerSector);
        image[12] = static_cast<std::uint8_t>(bytesPerSector >> 8);
    }
    return image;
}

class VolumeTest : public testing::EngineTest {
  protected:
    void SetUp() override {
        EngineTest::SetUp();
        // mkdtemp writes the final name over the X characters, so this must be a writable array
        // and not a pointer to a literal.
        char pattern[] = "/tmp/tidyfat-volume-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
    }
    void TearDown() override {
        // Both closes run whatever the test did, since a null handle is accepted here. A test that
        // puts something else into a handle must leave it null or closable.
        CloseReadWriteSectors(&handle_);
        CloseReadWriteSectors(&other_);
        fs::remove_all(dir_);
        EngineTest::TearDown();
    }

    // The stream is closed on return, so the bytes are in the file before the caller opens the
    // returned path. An existing file of that name is replaced.
    std::string WriteImage(const std::string& name, const std::vector<std::uint8_t>& bytes) {
        const std::string path = dir_ + "/" + name;
        std::ofstream out(path, std::ios::binary);
        out.write(reinterpret_cast<const char*>(bytes.data()),
                  static_cast<std::streamsize>(bytes.size()));
        return path;
    }

    // Reads through its own stream, not through a handle, so it shows what has really reached the
    // file even while a handle on it is open.
    std::vector<std::uint8_t> ReadImage(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }

    // Walks the trace from the first entry until a call no longer answers TRUE. Line and file are
    // fetched only because the calls deliver them; 0 means that nothing was recorded.
    int TraceLength() {
        int count = 0, line = 0;
        const char* file = nullptr;
        for (int more = GetFirstFTEError(&line, &file); more == TRUE;
             more = GetNextFTEError(&line, &file))
            count++;
        return count;
    }

    std::string dir_;
    RDWRHandle handle_ = nullptr;
    RDWRHandle other_ = nullptr;
};

// Both predicates want exactly one letter and a colon, in either case; the floppy form also wants
// that letter to be A or B. Names that miss by one thing are in the table too: a third character,
// no colon, or a digit or colon in place of the letter.
TEST(DriveName, LetterAndColonOnly) {
    struct Case {
        const char* name;
        int all;
        int floppy;
    };
    const Case cases[] = {
        {"C:", TRUE, FALSE}, {"c:", TRUE, FALSE},    {"a:", TRUE, TRUE},   {"B:", TRUE, TRUE},
        {"Z:", TRUE, FALSE}, {"C:\\", FALSE, FALSE}, {"C", FALSE, FALSE},  {"1:", FALSE, FALSE},
        {"", FALSE, FALSE},  {"::", FALSE, FALSE},   {"AB", FALSE, FALSE},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(HasAllFloppyForm(c.name), c.all) << c.name;
        EXPECT_EQ(HasFloppyForm(c.name), c.floppy) << c.name;
    }
}

TEST_F(VolumeTest, OpensImageAndReadsWholeSectors) {
    const auto image = PatternImage(8);
    const std::string path = WriteImage("img", image);
    ASSERT_EQ(InitReadWriteSectors(path.c_str(), &handle_), TRUE);
    EXPECT_EQ(GetReadWriteModus(handle_), RW_READWRITE);
    EXPECT_EQ(IsWorkingOnImageFile(handle_), 1);
    EXPECT_EQ(handle_->BytesPerSector, 512);
    EXPECT_EQ(handle_->SectorsPerCluster, 0);  // the boot sector is not read at open

    std::vector<std::uint8_t> buffer(3 * 512);
    // The count comes before the first sector: this reads sectors 4 to 6, bytes 2048 to 3583 of
    // the image.
    ASSERT_EQ(ReadSectors(handle_, 3, 4, buffer.data()), 0);
    EXPECT_TRUE(std::equal(buffer.begin(), buffer.end(), image.begin() + 4 * 512));
}

TEST_F(VolumeTest, ReadPastEndFailsAndZeroFillsWhatIsMissing) {
    // What lies past the end of the image is no data: no buffer byte left from
    // before may pass for it, and the read says it reached past the volume.
    const std::string path = WriteImage("img", PatternImage(4));
    ASSERT_EQ(InitReadSectors(path.c_str(), &handle_), TRUE);
    // Filled with a nonzero byte, so that zeros found after the read must have been put there by
    // it.
    std::vector<std::uint8_t> buffer(2 * 512, 0xEE);
    EXPECT_EQ(ReadSectors(handle_, 2, 3, buffer.data()), -1);  // sector 4 lies beyond the end
    EXPECT_EQ(GetFTEerror(), FTE_READ_ERR);
    EXPECT_EQ(buffer[0], PatternImage(4)[3 * 512]);
    EXPECT_TRUE(std::all_of(buffer.begin() + 512, buffer.end(), [](auto b) { return b == 0; }));
    // Clears the code of the first failure; otherwise the next check could pass on what that one
    // left.
    testing::ResetEngineState();
    std::vector<std::uint8_t> beyond(512, 0xAB);
    EXPECT_EQ(ReadSectors(handle_, 1, 100, beyond.data()), -1);
    EXPECT_EQ(GetFTEerror(), FTE_READ_ERR);
    EXPECT_TRUE(std::all_of(beyond.begin(), beyond.end(), [](auto b) { return b == 0; }));
    // A sector that ends inside a partial last sector of the file is short as well.
    const std::string ragged = WriteImage("ragged", PatternImage(3));
    // Leaves 1124 bytes: two whole sectors and 100 bytes of sector 2. Bytes 0 to 99 must therefore
    // come from the file and 100 to 511 be zero.
    ASSERT_EQ(truncate(ragged.c_str(), 2 * 512 + 100), 0);
    ASSERT_EQ(InitReadSectors(ragged.c_str(), &other_), TRUE);
    std::vector<std::uint8_t> last(512, 0xCD);
    EXPECT_EQ(ReadSectors(other_, 1, 2, last.data()), -1);
    EXPECT_EQ(last[99], PatternImage(3)[2 * 512 + 99]);
    EXPECT_TRUE(std::all_of(last.begin() + 100, last.end(), [](auto b) { return b == 0; }));
}

TEST_F(VolumeTest, FailedTransfersKeepTheSystemsErrno) {
    // A write over the file-size limit fails with EFBIG, a read of a directory
    // with EISDIR: the cause stays with the error code for the message.
    const std::string path = WriteImage("img", PatternImage(4));
    // Runs in a child process, so the file-size limit and the ignored signal do not reach the
    // other tests. SIGXFSZ has to be ignored, as by default it ends the process before the write
    // can return EFBIG. The limit is 2048 bytes and sector 4 starts exactly there, so not one byte
    // fits. Each exit code names the step that went wrong.
    EXPECT_EXIT(
        {
            std::signal(SIGXFSZ, SIG_IGN);
            rlimit limit{};
            limit.rlim_cur = limit.rlim_max = 4 * 512;
            if (setrlimit(RLIMIT_FSIZE, &limit) != 0) std::_Exit(10);
            RDWRHandle h = nullptr;
            if (InitReadWriteSectors(path.c_str(), &h) != TRUE) std::_Exit(11);
            std::vector<std::uint8_t> data(512, 0x11);
            if (WriteSectors(h, 1, 4, data.data(), WR_DATA) != -1) std::_Exit(12);
            if (GetFTEerror() != FTE_WRITE_ERR) std::_Exit(13);
            if (GetFTEerrno() != EFBIG) std::_Exit(14);
            // A later failure that knows no cause keeps none.
            SetFTEerror(FTE_WRITE_ERR);
            if (GetFTEerrno() != 0) std::_Exit(15);
            CloseReadWriteSectors(&h);
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(0), "");
    EXPECT_EQ(InitReadSectors(dir_.c_str(), &handle_), FALSE);
    EXPECT_EQ(GetFTEerror(), FTE_READ_ERR);
    EXPECT_EQ(GetFTEerrno(), EISDIR);
    // The reset must clear the kept errno along with the code, or EISDIR would still be there for
    // the next check.
    testing::ResetEngineState();
    EXPECT_EQ(GetFTEerrno(), 0);
    EXPECT_EQ(InitReadSectors((dir_ + "/missing").c_str(), &handle_), FALSE);
    EXPECT_EQ(GetFTEerrno(), ENOENT);
}

// CountedBarrier is a free function without state of its own, so it counts and takes its result
// from these two globals. They outlive a test: one that installs the barrier has to set both
// first.
int barrierCalls = 0;
int barrierResult = 0;
// Counts before returning, so a failing barrier is counted like one that succeeds.
int CountedBarrier(std::int16_t) {
    barrierCalls++;
    return barrierResult;
}

TEST_F(VolumeTest, SyncSectorsWaitsForTheRouteOnlyAfterWrites) {
    const std::string path = WriteImage("img", PatternImage(8));
    ASSERT_EQ(InitReadWriteSectors(path.c_str(), &handle_), TRUE);
    // The image route synchronises the file itself.
    EXPECT_NE(handle_->SyncFunc, nullptr);
    std::vector<std::uint8_t> data(512, 0x42);
    ASSERT_EQ(WriteSectors(handle_, 1, 2, data.data(), WR_DATA), 0);
    // Settles the write through the image's own barrier, so nothing is pending when the counting
    // one is installed.
    EXPECT_EQ(SyncSectors(handle_), 0);

    handle_->SyncFunc = CountedBarrier;
    barrierCalls = 0;
    barrierResult = 0;
    EXPECT_EQ(SyncSectors(handle_), 0);  // nothing written since the last barrier
    EXPECT_EQ(barrierCalls, 0);
    ASSERT_EQ(WriteSectors(handle_, 1, 3, data.data(), WR_DATA), 0);
    ASSERT_EQ(WriteSectors(handle_, 1, 4, data.data(), WR_DATA), 0);
    EXPECT_EQ(SyncSectors(handle_), 0);  // one barrier for both writes
    EXPECT_EQ(SyncSectors(handle_), 0);
    EXPECT_EQ(barrierCalls, 1);

    // A failing barrier is told and tried again at the next one.
    barrierResult = -1;
    ASSERT_EQ(WriteSectors(handle_, 1, 5, data.data(), WR_DATA), 0);
    EXPECT_EQ(SyncSectors(handle_), -1);
    barrierResult = 0;
    EXPECT_EQ(SyncSectors(handle_), 0);
    // One call for the two writes together, one that failed and one repeat. The repeat needed no
    // new write, because a failed barrier leaves the earlier one pending.
    EXPECT_EQ(barrierCalls, 3);
}

TEST_F(VolumeTest, BarriersTurnedOffWaitForNothingButAFlushStillWaits) {
    const std::string path = WriteImage("img", PatternImage(8));
    ASSERT_EQ(InitReadWriteSectors(path.c_str(), &handle_), TRUE);
    handle_->SyncFunc = CountedBarrier;
    barrierCalls = 0;
    barrierResult = 0;
    std::vector<std::uint8_t> data(512, 0x42);
    // With barriers off, SyncSectors reports success without calling SyncFunc and leaves the write
    // marked as pending. FlushSectors does not heed this setting.
    SetWriteBarriers(handle_, false);
    ASSERT_EQ(WriteSectors(handle_, 1, 2, data.data(), WR_DATA), 0);
    EXPECT_EQ(SyncSectors(handle_), 0);
    EXPECT_EQ(barrierCalls, 0);
    EXPECT_EQ(handle_->WrittenSinceSync, TRUE);  // the flush still has it to wait for
    EXPECT_EQ(FlushSectors(handle_), 0);
    EXPECT_EQ(barrierCalls, 1);
    EXPECT_EQ(FlushSectors(handle_), 0);  // nothing written since
    EXPECT_EQ(barrierCalls, 1);

    SetWriteBarriers(handle_, true);
    // The flush has cleared the mark, so it takes a new write to give SyncSectors something to
    // wait for. The count of 2 is the flush and this one.
    ASSERT_EQ(WriteSectors(handle_, 1, 3, data.data(), WR_DATA), 0);
    EXPECT_EQ(SyncSectors(handle_), 0);
    EXPECT_EQ(barrierCalls, 2);
}

TEST_F(VolumeTest, BarrierOfAFileThatCannotBeSynchronisedFails) {
    // fdatasync on a descriptor that is gone: EBADF, kept with the error.
    const std::string path = WriteImage("img", PatternImage(8));
    ASSERT_EQ(InitReadWriteSectors(path.c_str(), &handle_), TRUE);
    std::vector<std::uint8_t> data(512, 0x42);
    ASSERT_EQ(WriteSectors(handle_, 1, 2, data.data(), WR_DATA), 0);
    // Kept to be put back at the end, so that the close in TearDown works on the descriptor the
    // file was opened with.
    const std::int16_t fd = handle_->handle;
    handle_->handle = static_cast<std::int16_t>(INT16_MAX);
    EXPECT_EQ(SyncSectors(handle_), -1);
    EXPECT_EQ(GetFTEerror(), FTE_WRITE_ERR);
    EXPECT_EQ(GetFTEerrno(), EBADF);
    handle_->handle = fd;
}

TEST_F(VolumeTest, OverlayRoutesHaveNoBarrierToWaitFor) {
    const std::string path = WriteImage("img", PatternImage(8));
    ASSERT_EQ(InitReadSectors(path.c_str(), &handle_), TRUE);
    EXPECT_EQ(SyncSectors(handle_), 0);  // read-only: nothing written
    // Reports success and drops the data, so the image stays as it is.
    const auto keep = [](std::int16_t, std::int16_t, SECTOR, void*, unsigned) { return 0; };
    // The handle was opened read-only, yet the write below succeeds: with the overlay in place,
    // writes go to the given function and are not refused. Installing it also removes the image's
    // barrier.
    InstallSectorOverlay(handle_, handle_->ReadFunc, keep);
    EXPECT_EQ(handle_->SyncFunc, nullptr);
    std::vector<std::uint8_t> data(512, 0x42);
    ASSERT_EQ(WriteSectors(handle_, 1, 2, data.data(), WR_DATA), 0);
    EXPECT_EQ(SyncSectors(handle_), 0);
    // With no barrier function, SyncSectors succeeds and no write is left marked as pending, so a
    // later call has nothing to catch up on.
    EXPECT_EQ(handle_->WrittenSinceSync, FALSE);
}

TEST_F(VolumeTest, TransferOf128SectorsMovesAllBytes) {
    // 128 sectors of 512 bytes are 65536 bytes: counted in 16 bits they would be 0.
    const auto image = PatternImage(130);
    const std::string path = WriteImage("img", image);
    ASSERT_EQ(InitReadWriteSectors(path.c_str(), &handle_), TRUE);
    std::vector<std::uint8_t> buffer(128 * 512, 0);
    // Reads sectors 1 to 128. The write below covers 2 to 129, which ends exactly at the end of
    // the 130-sector image.
    ASSERT_EQ(ReadSectors(handle_, 128, 1, buffer.data()), 0);
    EXPECT_TRUE(std::equal(buffer.begin(), buffer.end(), image.begin() + 512));
    std::fill(buffer.begin(), buffer.end(), 0x5A);
    ASSERT_EQ(WriteSectors(handle_, 128, 2, buffer.data(), WR_DATA), 0);
    const auto after = ReadImage(path);
    EXPECT_TRUE(std::all_of(after.begin() + 2 * 512, after.begin() + 130 * 512,
                            [](auto b) { return b == 0x5A; }));
}

TEST_F(VolumeTest, WritesGoToTheImageAtOnce) {
    const std::string path = WriteImage("img", PatternImage(4));
    ASSERT_EQ(InitReadWriteSectors(path.c_str(), &handle_), TRUE);
    std::vector<std::uint8_t> data(512, 0x42);
    ASSERT_EQ(WriteSectors(handle_, 1, 2, data.data(), WR_DIRECTORY), 0);
    // The file is read back while the handle is still open, so bytes held back until close would
    // be missing here.
    const auto after = ReadImage(path);
    EXPECT_TRUE(std::equal(data.begin(), data.end(), after.begin() + 2 * 512));
    EXPECT_EQ(after[1 * 512], PatternImage(4)[512]);
}

TEST_F(VolumeTest, OpenFailuresLeaveNoHandle) {
    struct Case {
        std::string name;
        std::vector<std::uint8_t> bytes;  // written to `name` unless empty
        int error;
    };
    // The size word takes bytes 11 and 12, so a file of 12 bytes holds only half of it and is
    // refused, whatever that half says. A complete word is refused as well when it says 1024.
    const Case cases[] = {
        {"short", std::vector<std::uint8_t>(12, 0), FTE_INVALID_BYTESPERSECTOR},
        {"one-byte-size", {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2}, FTE_INVALID_BYTESPERSECTOR},
        {"kilobyte", PatternImage(4, 1024), FTE_INVALID_BYTESPERSECTOR},
        {"empty", std::vector<std::uint8_t>{}, FTE_INVALID_BYTESPERSECTOR},
        {"missing", {}, FTE_READ_ERR},
    };
    for (const Case& c : cases) {
        testing::ResetEngineState();
        std::string path = dir_ + "/" + c.name;
        // The name decides, not the empty bytes: the "empty" case has no bytes either, but gets a
        // file of length zero, and fails with a different code than a file that does not exist.
        if (c.name != "missing") path = WriteImage(c.name, c.bytes);
        for (auto open : {InitReadWriteSectors, InitReadSectors}) {
            // A value that is neither null nor a real handle shows that a failed open itself sets
            // the handle to null. That also keeps TearDown from closing this value.
            handle_ = reinterpret_cast<RDWRHandle>(0x1);
            EXPECT_EQ(open(path.c_str(), &handle_), FALSE) << c.name;
            EXPECT_EQ(handle_, nullptr) << c.name;
            EXPECT_EQ(GetFTEerror(), c.error) << c.name;
            EXPECT_GT(TraceLength(), 0);
        }
    }
}

TEST_F(VolumeTest, NamesThatAreNoDriveNamesArePaths) {
    // C:\ and the empty name are taken as paths, and no such files exist.
    for (const char* name : {"", "C:\\"}) {
        testing::ResetEngineState();
        EXPECT_EQ(InitReadWriteSectors(name, &handle_), FALSE);
        EXPECT_EQ(handle_, nullptr);
        EXPECT_EQ(GetFTEerror(), FTE_READ_ERR);
    }
    // C and 1: open as image files where such files exist.
    const std::string cwd = fs::current_path();
    // The names are relative, so they are only found from inside the directory. WriteImage is not
    // affected, as it builds an absolute path.
    fs::current_path(dir_);
    WriteImage("C", PatternImage(2));
    WriteImage("1:", PatternImage(2));
    EXPECT_EQ(InitReadSectors("C", &handle_), TRUE);
    EXPECT_EQ(InitReadSectors("1:", &other_), TRUE);
    // Restored before the first ASSERT: a failing one leaves the test at once, and the process
    // would stay in a directory that TearDown removes. The opens above use EXPECT, which carries
    // on to this line.
    fs::current_path(cwd);
    ASSERT_NE(handle_, nullptr);
    EXPECT_EQ(IsWorkingOnImageFile(handle_), 1);
    EXPECT_EQ(IsWorkingOnImageFile(other_), 1);
}

TEST_F(VolumeTest, DirectoryAsImageFailsToOpen) {
    EXPECT_EQ(InitReadWriteSectors(dir_.c_str(), &handle_), FALSE);
    EXPECT_EQ(handle_, nullptr);
    EXPECT_EQ(GetFTEerror(), FTE_READ_ERR);
    testing::ResetEngineState();
    EXPECT_EQ(InitReadSectors(dir_.c_str(), &handle_), FALSE);
    EXPECT_EQ(handle_, nullptr);
    EXPECT_EQ(GetFTEerror(), FTE_READ_ERR);
}

TEST_F(VolumeTest, ImageWithoutWritePermissionOpensOnlyForReading) {
    const std::string path = WriteImage("img", PatternImage(2));
    ASSERT_EQ(chmod(path.c_str(), 0444), 0);
    // mkdtemp creates the directory for its owner alone; without this the other user could not
    // reach the image, and the read-only open would fail too.
    ASSERT_EQ(chmod(dir_.c_str(), 0755), 0);
    // Root ignores file modes, so the check runs as an unprivileged user.
    EXPECT_EXIT(
        {
            if (geteuid() == 0 && setuid(65534) != 0) std::_Exit(10);
            RDWRHandle h = nullptr;
            if (InitReadWriteSectors(path.c_str(), &h) != FALSE || h) std::_Exit(11);
            if (GetFTEerror() != FTE_READ_ERR) std::_Exit(12);
            if (InitReadSectors(path.c_str(), &h) != TRUE) std::_Exit(13);
            CloseReadWriteSectors(&h);
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST_F(VolumeTest, HandleAllocationFailureSetsNoCode) {
    const std::string path = WriteImage("img", PatternImage(2));
    // Set after the image is written, so that the failure falls into the open and not into the
    // preparation.
    SetAllocationFaultCountdown(1);
    EXPECT_EQ(InitReadWriteSectors(path.c_str(), &handle_), FALSE);
    EXPECT_EQ(handle_, nullptr);
    // Running out of memory shows in the result, the null handle and the trace, but not in the
    // error code. A caller cannot rely on the code alone to notice a failed open.
    EXPECT_EQ(GetFTEerror(), FTE_NO_ERROR);
    EXPECT_GT(TraceLength(), 0);
}

TEST_F(VolumeTest, WriteOnReadOnlyHandleWritesNothing) {
    const auto image = PatternImage(4);
    const std::string path = WriteImage("img", image);
    ASSERT_EQ(InitReadSectors(path.c_str(), &handle_), TRUE);
    EXPECT_EQ(GetReadWriteModus(handle_), RW_READONLY);
    std::vector<std::uint8_t> data(512, 0x11);
    EXPECT_EQ(WriteSectors(handle_, 1, 1, data.data(), WR_DATA), -1);
    EXPECT_EQ(GetFTEerror(), FTE_WRITE_ON_READONLY);
    EXPECT_EQ(TraceLength(), 1);
    // Compares the whole file, so a write that landed in some other sector would be noticed as
    // well.
    EXPECT_EQ(ReadImage(path), image);
}

// The cache is written through: a write over the cached sector puts the
// written bytes there, and the next cached read needs no transfer; a write
// that fails empties it.
TEST_F(VolumeTest, CachedReadHitsAndWritesOverTheSectorUpdateIt) {
    // A case covers the cached sector when 10 lies in lsect to lsect + nsects - 1: three sectors
    // from 8 are 8, 9 and 10, three from 7 end at 9.
    struct Case {
        const char* what;
        int nsects;
        SECTOR lsect;
        bool covers;
    };
    // The cached sector is 10.
    const Case cases[] = {
        {"first of range", 3, 10, true},     {"middle of range", 3, 9, true},
        {"last of range", 3, 8, true},       {"ends just before", 3, 7, false},
        {"starts just after", 2, 11, false},
    };
    const auto image = PatternImage(16);
    const std::string path = WriteImage("img", image);
    ASSERT_EQ(InitReadWriteSectors(path.c_str(), &handle_), TRUE);
    CountingRoute route(handle_);
    std::uint8_t fill = 0x70;
    // The first byte sector 10 should have at the moment, in the cache and in the file alike. It
    // starts as the pattern's 70 and changes only with a write that covers the sector.
    std::uint8_t held = image[10 * 512];
    for (const Case& c : cases) {
        // Makes sure the sector is cached before the counts are cleared; the second call must then
        // be served without a transfer.
        ASSERT_NE(ReadSectorsAddress(handle_, 10), nullptr);
        route.ResetCounts();
        ASSERT_NE(ReadSectorsAddress(handle_, 10), nullptr);
        EXPECT_EQ(route.Reads(), 0u) << c.what;
        // A new value for each case, from 0x71 on, so that bytes from an earlier write cannot pass
        // for this one. The three covering cases bring held to 0x73; 0x74 and 0x75 go to
        // neighbouring sectors and must not show up.
        std::vector<std::uint8_t> data(3 * 512, ++fill);
        ASSERT_EQ(WriteSectors(handle_, c.nsects, c.lsect, data.data(), WR_DATA), 0);
        if (c.covers) held = fill;
        const char* sector = ReadSectorsAddress(handle_, 10);
        ASSERT_NE(sector, nullptr);
        EXPECT_EQ(route.Reads(), 0u) << c.what;
        EXPECT_EQ(static_cast<std::uint8_t>(sector[0]), held) << c.what;
        EXPECT_EQ(ReadImage(path)[10 * 512], held) << c.what;
    }

    route.FailWriteAt(1);
    std::vector<std::uint8_t> data(512, 0x5A);
    EXPECT_EQ(WriteSectors(handle_, 1, 10, data.data(), WR_DATA), -1);
    // Counting starts anew after the failed write, so the single read below is the cache being
    // filled again. It must bring back 0x73, as the 0x5A never reached the image.
    route.ResetCounts();
    const char* sector = ReadSectorsAddress(handle_, 10);
    ASSERT_NE(sector, nullptr);
    EXPECT_EQ(route.Reads(), 1u);
    EXPECT_EQ(static_cast<std::uint8_t>(sector[0]), held);
}

// Both handles ask for sector 0, so a cache that went by the sector number alone would give the
// second one the first image's 0x3C.
TEST_F(VolumeTest, ReadCacheKnowsItsHandle) {
    auto first = PatternImage(2);
    auto second = PatternImage(2);
    second[0] = 0xC3;
    first[0] = 0x3C;
    ASSERT_EQ(InitReadSectors(WriteImage("one", first).c_str(), &handle_), TRUE);
    ASSERT_EQ(InitReadSectors(WriteImage("two", second).c_str(), &other_), TRUE);
    const char* a = ReadSectorsAddress(handle_, 0);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(static_cast<std::uint8_t>(a[0]), 0x3C);
    const char* b = ReadSectorsAddress(other_, 0);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(static_cast<std::uint8_t>(b[0]), 0xC3);
}

TEST_F(VolumeTest, OpenAndCloseEmptyTheReadCache) {
    const std::string path = WriteImage("img", PatternImage(4));
    ASSERT_EQ(InitReadSectors(path.c_str(), &handle_), TRUE);
    CountingRoute route(handle_);
    ASSERT_NE(ReadSectorsAddress(handle_, 1), nullptr);
    // Opening a second handle empties the cache for the first one too, so sector 1 is read again
    // and the count goes from 1 to 2. Closing the second handle does the same and makes it 3.
    ASSERT_EQ(InitReadSectors(path.c_str(), &other_), TRUE);
    ASSERT_NE(ReadSectorsAddress(handle_, 1), nullptr);
    EXPECT_EQ(route.Reads(), 2u);
    CloseReadWriteSectors(&other_);
    EXPECT_EQ(other_, nullptr);
    ASSERT_NE(ReadSectorsAddress(handle_, 1), nullptr);
    EXPECT_EQ(route.Reads(), 3u);
}

// A failed read leaves nothing of the sector in the cache; the sectors it
// holds besides stay.
TEST_F(VolumeTest, FailedCachedReadLeavesTheSectorUncached) {
    const auto image = PatternImage(4);
    const std::string path = WriteImage("img", image);
    ASSERT_EQ(InitReadSectors(path.c_str(), &handle_), TRUE);
    CountingRoute route(handle_);
    ASSERT_NE(ReadSectorsAddress(handle_, 1), nullptr);
    route.FailReadAt(1);
    EXPECT_EQ(ReadSectorsAddress(handle_, 2), nullptr);
    EXPECT_EQ(GetFTEerror(), FTE_READ_ERR);
    const char* again = ReadSectorsAddress(handle_, 2);
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(static_cast<std::uint8_t>(again[7]), image[2 * 512 + 7]);
    ASSERT_NE(ReadSectorsAddress(handle_, 1), nullptr);
    // Sector 1, the failed try at sector 2 and its repeat make three. The last request for sector
    // 1 adds none, because it was still cached.
    EXPECT_EQ(route.Reads(), 3u);
}

TEST_F(VolumeTest, CloseOfNullHandleDoesNothing) {
    RDWRHandle none = nullptr;
    CloseReadWriteSectors(&none);
    EXPECT_EQ(none, nullptr);
}

TEST_F(VolumeTest, CloseReleasesChangeFieldLeftInTheRecord) {
    const std::string path = WriteImage("img", PatternImage(2));
    ASSERT_EQ(InitReadWriteSectors(path.c_str(), &handle_), TRUE);
    // The handle takes over the field: closing must release it, and the test does not do so
    // itself.
    handle_->FatChangeField = CreateBitField(20);  // LeakSanitizer checks it
    CloseReadWriteSectors(&handle_);
    EXPECT_EQ(handle_, nullptr);
}

// Drive routes over the fake DOS services.

TEST_F(VolumeTest, DriveWithoutDosServicesFailsToOpen) {
    // No FakeDos exists in this test, so nothing answers for the drive.
    EXPECT_EQ(InitReadWriteSectors("C:", &handle_), FALSE);
    EXPECT_EQ(handle_, nullptr);
    EXPECT_EQ(GetFTEerror(), FTE_READ_ERR);
}

TEST_F(VolumeTest, ExtendedRouteServesEveryDriveWhenTheQueryIsAnswered) {
    FakeDos dos(/*extendedQuery=*/true);
    const auto image = PatternImage(8);
    dos.AddDrive(2, image);
    for (const char* name : {"C:", "c:"}) {
        ASSERT_EQ(InitReadWriteSectors(name, &handle_), TRUE) << name;
        EXPECT_EQ(handle_->handle, 2);
        EXPECT_EQ(IsWorkingOnImageFile(handle_), 0);
        // The queried path is the root directory with a capital letter, for "c:" as well.
        EXPECT_EQ(dos.LastQueriedPath(), "C:\\");
        CloseReadWriteSectors(&handle_);
    }
    ASSERT_EQ(InitReadWriteSectors("C:", &handle_), TRUE);
    std::vector<std::uint8_t> buffer(2 * 512);
    ASSERT_EQ(ReadSectors(handle_, 2, 3, buffer.data()), 0);
    EXPECT_TRUE(std::equal(buffer.begin(), buffer.end(), image.begin() + 3 * 512));
    std::fill(buffer.begin(), buffer.end(), 0x99);
    ASSERT_EQ(WriteSectors(handle_, 1, 5, buffer.data(), WR_FAT), 0);
    EXPECT_EQ(dos.Drive(2).image[5 * 512], 0x99);

    // The read is the first recorded call although the drive was opened three times before it, so
    // opening adds nothing to this list.
    const ServiceCall& read = dos.Calls().at(0);
    EXPECT_EQ(read.kind, ServiceCall::kExtended);
    // The same drive has two numbers: the handle counts from 0 and holds 2 for C:, while the
    // extended service counts from 1 and is given 3.
    EXPECT_EQ(read.drive, 3);  // 1 = A:
    EXPECT_EQ(read.area, 0u);
    EXPECT_EQ(read.sector, 3u);
    EXPECT_EQ(read.nsects, 2);
    const ServiceCall& write = dos.Calls().at(1);
    EXPECT_EQ(write.kind, ServiceCall::kExtended);
    // The kind of data given to WriteSectors is passed on as the area; the read above carries 0
    // there.
    EXPECT_EQ(write.area, WR_FAT);
}

TEST_F(VolumeTest, ExtendedRouteFailureSetsNoCodeAndNoTrace) {
    FakeDos dos(true);
    // The open below still succeeds, as this flag only makes the extended transfers fail. On this
    // route a failed transfer shows in the return value alone.
    dos.AddDrive(0, PatternImage(4)).extendedFails = true;
    ASSERT_EQ(InitReadWriteSectors("A:", &handle_), TRUE);
    std::vector<std::uint8_t> buffer(512);
    EXPECT_EQ(ReadSectors(handle_, 1, 0, buffer.data()), -1);
    EXPECT_EQ(WriteSectors(handle_, 1, 0, buffer.data(), WR_DATA), -1);
    EXPECT_EQ(GetFTEerror(), FTE_NO_ERROR);
    EXPECT_EQ(TraceLength(), 0);
}

TEST_F(VolumeTest, ClassicRouteTriesPacketFormSecond) {
    struct Case {
        bool absoluteFails;
        bool packetFails;
        int result;
        std::size_t calls;
        int traces;
    };
    // The packet form is tried only when the absolute form fails. If it succeeds, the first
    // failure leaves neither code nor trace; if both fail, there are two trace entries and the
    // code for a read or a write.
    const Case cases[] = {
        {false, false, 0, 1, 0},
        {true, false, 0, 2, 0},
        {true, true, -1, 2, 2},
    };
    FakeDos dos(/*extendedQuery=*/false);
    dos.AddDrive(3, PatternImage(8));
    ASSERT_EQ(InitReadWriteSectors("D:", &handle_), TRUE);
    EXPECT_EQ(handle_->handle, 3);
    for (const Case& c : cases) {
        for (bool write : {false, true}) {
            testing::ResetEngineState();
            dos.Drive(3).absoluteFails = c.absoluteFails;
            dos.Drive(3).packetFails = c.packetFails;
            // The list of calls keeps growing over all cases, so each round looks only at what was
            // added after this point.
            const std::size_t before = dos.Calls().size();
            std::vector<std::uint8_t> buffer(512, 0x21);
            const int result = write ? WriteSectors(handle_, 1, 6, buffer.data(), WR_DATA)
                                     : ReadSectors(handle_, 1, 6, buffer.data());
            EXPECT_EQ(result, c.result);
            // Must stop the test on failure, since the lines below index into the calls just
            // counted.
            ASSERT_EQ(dos.Calls().size() - before, c.calls);
            EXPECT_EQ(dos.Calls()[before].kind, ServiceCall::kAbsolute);
            EXPECT_EQ(dos.Calls()[before].drive, 3);  // 0 = A:
            if (c.calls == 2) {
                EXPECT_EQ(dos.Calls()[before + 1].kind, ServiceCall::kPacket);
            }
            EXPECT_EQ(GetFTEerror(), c.result == 0 ? FTE_NO_ERROR
                                     : write       ? FTE_WRITE_ERR
                                                   : FTE_READ_ERR);
            EXPECT_EQ(TraceLength(), c.traces);
        }
    }
}

TEST_F(VolumeTest, DriveOpenFailures) {
    {
        // Lives only in this block, so it is gone before the loop sets up the next fake.
        FakeDos dos(false);  // classic route, no such drive
        EXPECT_EQ(InitReadWriteSectors("E:", &handle_), FALSE);
        EXPECT_EQ(handle_, nullptr);
        EXPECT_EQ(GetFTEerror(), FTE_READ_ERR);
    }
    for (bool extended : {true, false}) {
        testing::ResetEngineState();
        FakeDos dos(extended);
        // Only the size the drive reports is 1024; the size word in its image still says 512. The
        // open must therefore be refused by what the DOS services answer, on the extended and the
        // classic route alike.
        dos.AddDrive(2, PatternImage(4)).bytesPerSector = 1024;
        EXPECT_EQ(InitReadSectors("C:", &handle_), FALSE);
        EXPECT_EQ(handle_, nullptr);
        EXPECT_EQ(GetFTEerror(), FTE_INVALID_BYTESPERSECTOR);
    }
}

}  // namespace
}  // namespace tidyfat
