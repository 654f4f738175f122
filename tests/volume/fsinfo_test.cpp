/*
 * Checks how the FSInfo sector of a FAT32 volume is read, checked and written, and how its hint
 * sets the start of the search for free clusters. Hints and signatures are patched into an image,
 * and a CountingRoute tells cached answers from real transfers. GetFatLabelSize is called before
 * the route is laid, so that reading the boot sector does not count.
 */
#include "engine/volume/fsinfo.h"

#include <gtest/gtest.h>

#include "engine/fat/fat_layout.h"
#include "engine/support/engine_alloc.h"
#include "engine/support/error_trace.h"
#include "tests/support/counting_route.h"
#include "tests/support/engine_state.h"
#include "tests/support/image_builder.h"

namespace tidyfat {
namespace {

using testing::DefaultGeometry;
using testing::ImageBuilder;
using testing::TestVolume;

using FSInfoTest = testing::EngineTest;

// FAT16 has no FSInfo sector, so the search starts at 2, the first data cluster.
TEST_F(FSInfoTest, Fat16SearchStartIsTwoWithoutIo) {
    TestVolume volume(ImageBuilder(DefaultGeometry(FAT16)));
    RDWRHandle h = volume.Handle();
    ASSERT_EQ(GetFatLabelSize(h), FAT16);
    testing::CountingRoute route(h);
    CLUSTER start = 0;
    ASSERT_EQ(GetFreeClusterSearchStart(h, &start), TRUE);
    EXPECT_EQ(start, 2u);
    EXPECT_EQ(route.Reads(), 0u);
}

TEST_F(FSInfoTest, Fat32SearchStartFromTheHint) {
    struct Case {
        std::uint32_t stored;
        CLUSTER start;
    };
    // 0xFFFFFFFF means that no hint is known and 0 is no data cluster, so both give 2; the other
    // two values come back as stored.
    for (const Case& c :
         {Case{0xFFFFFFFF, 2}, Case{0, 2}, Case{1234, 1234}, Case{0x00FFFFFF, 0x00FFFFFF}}) {
        ImageBuilder builder(DefaultGeometry(FAT32));
        builder.SetFSInfoHints(77, c.stored);
        TestVolume volume(builder);
        CLUSTER start = 0;
        ASSERT_EQ(GetFreeClusterSearchStart(volume.Handle(), &start), TRUE);
        EXPECT_EQ(start, c.start) << c.stored;
        unsigned long count = 0;
        ASSERT_EQ(GetNumberOfFreeClusters(volume.Handle(), &count), TRUE);
        EXPECT_EQ(count, 77u);
    }
}

TEST_F(FSInfoTest, CheckTellsFaultySignatures) {
    ImageBuilder good(DefaultGeometry(FAT32));
    TestVolume volume(good);
    int faulty = -1;
    ASSERT_EQ(CheckFSInfo(volume.Handle(), &faulty), TRUE);
    EXPECT_EQ(faulty, 0);

    ImageBuilder bad(DefaultGeometry(FAT32));
    // Offset 508 holds the trailing signature, whose proper bytes are 00 00 55 AA; here the halves
    // are swapped.
    bad.Patch(1, 508, {0x55, 0xAA, 0x00, 0x00});
    TestVolume damaged(bad);
    // The return value says only that the check could be made; the verdict on the signatures is in
    // faulty.
    ASSERT_EQ(CheckFSInfo(damaged.Handle(), &faulty), TRUE);
    EXPECT_EQ(faulty, 1);
}

TEST_F(FSInfoTest, WritingTheHintChangesOnlyItsFourBytes) {
    TestVolume volume(ImageBuilder(DefaultGeometry(FAT32)));
    RDWRHandle h = volume.Handle();
    const auto before = volume.ReadSectorBytes(1);
    FSInfoStruct info{};
    ASSERT_EQ(ReadFSInfo(h, &info), TRUE);
    WriteFreeClusterStart(&info, 500);
    ASSERT_EQ(WriteFSInfo(h, &info), TRUE);
    const auto after = volume.ReadSectorBytes(1);
    for (std::size_t i = 0; i < 512; i++) {
        // Bytes 492 to 495 hold the hint for the next free cluster, the one field allowed to
        // change.
        if (i >= 492 && i < 496) continue;
        ASSERT_EQ(after[i], before[i]) << "byte " << i;
    }
    // The field is little-endian: 500 is stored as F4 01, and 244 + 256 gives 500.
    EXPECT_EQ(after[492] | (after[493] << 8), 500);
}

// The FSInfo sector is read once and then served from the sector cache;
// a write of the hint reaches the volume at once and is what later reads see.
TEST_F(FSInfoTest, HintIsReadOnceAndWrittenThrough) {
    ImageBuilder builder(DefaultGeometry(FAT32));
    builder.SetFSInfoHints(77, 300);
    TestVolume volume(builder);
    RDWRHandle h = volume.Handle();
    ASSERT_EQ(GetFatLabelSize(h), FAT32);
    testing::CountingRoute route(h);
    CLUSTER start = 0;
    ASSERT_EQ(GetFreeClusterSearchStart(h, &start), TRUE);
    ASSERT_EQ(GetFreeClusterSearchStart(h, &start), TRUE);
    EXPECT_EQ(start, 300u);
    // Two calls but one read: the second was answered from the cache.
    EXPECT_EQ(route.Reads(), 1u);
    FSInfoStruct info{};
    ASSERT_EQ(ReadFSInfo(h, &info), TRUE);
    WriteFreeClusterStart(&info, 444);
    ASSERT_EQ(WriteFSInfo(h, &info), TRUE);
    const auto after = volume.ReadSectorBytes(builder.Geometry().fsInfoSector);
    EXPECT_EQ(after[492] | (after[493] << 8), 444);
    ASSERT_EQ(GetFreeClusterSearchStart(h, &start), TRUE);
    EXPECT_EQ(start, 444u);
    // Still one read, so the new hint came from the cache, which the write had brought up to date.
    EXPECT_EQ(route.Reads(), 1u);
    EXPECT_EQ(route.Writes(), 1u);
}

TEST_F(FSInfoTest, NoSectorNumberFailsWithoutTransfer) {
    ImageBuilder builder(DefaultGeometry(FAT32));
    builder.PatchLE16(0, 48, 0);  // the boot sector names no FSInfo sector
    TestVolume volume(builder);
    RDWRHandle h = volume.Handle();
    ASSERT_EQ(GetFatLabelSize(h), FAT32);
    testing::CountingRoute route(h);
    FSInfoStruct info{};
    EXPECT_EQ(ReadFSInfo(h, &info), FALSE);
    EXPECT_EQ(route.Reads(), 0u);
    int line = 0;
    const char* file = nullptr;
    EXPECT_EQ(GetFirstFTEError(&line, &file), TRUE);
}

TEST_F(FSInfoTest, AllocationFailureFailsCheck) {
    TestVolume volume(ImageBuilder(DefaultGeometry(FAT32)));
    ASSERT_EQ(GetFatLabelSize(volume.Handle()), FAT32);
    // Armed after the boot sector is read, so that the failure meets an allocation made by
    // CheckFSInfo.
    SetAllocationFaultCountdown(1);
    int faulty = -1;
    EXPECT_EQ(CheckFSInfo(volume.Handle(), &faulty), FALSE);
    // The starting value is still there: a check that fails leaves the caller's variable
    // untouched.
    EXPECT_EQ(faulty, -1);
    EXPECT_EQ(GetFTEerror(), FTE_MEM_INSUFFICIENT);
}

}  // namespace
}  // namespace tidyfat
