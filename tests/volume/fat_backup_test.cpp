/*
 * Checks the copying of the first FAT over the second and of the FAT32 boot sector over its
 * backup. A test builds an image, opens it as a volume and often lays a CountingRoute over the
 * handle, which logs transfers and can fail a chosen write. BackupFat copies the whole FAT and
 * leaves the record of written sectors alone, while SynchronizeFATs copies the recorded blocks and
 * drops the record once it succeeds. Steps whose transfers must not be counted run before the
 * route is laid.
 */
#include "engine/volume/fat_backup.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "engine/fat/fat_access.h"
#include "engine/support/engine_alloc.h"
#include "engine/volume/boot_sector.h"
#include "tests/support/counting_route.h"
#include "tests/support/engine_state.h"
#include "tests/support/image_builder.h"

namespace tidyfat {
namespace {

using testing::CountingRoute;
using testing::DefaultGeometry;
using testing::ImageBuilder;
using testing::TestVolume;

// The TEST_P tests run once for each FAT type; the TEST_F tests on the same fixture have no
// parameter and must not call GetParam.
class FatBackupTest : public testing::EngineTest, public ::testing::WithParamInterface<int> {};

INSTANTIATE_TEST_SUITE_P(AllTypes, FatBackupTest, ::testing::Values(FAT12, FAT16, FAT32),
                         [](const auto& info) { return "FAT" + std::to_string(info.param); });

TEST_P(FatBackupTest, BackupFatMakesTheCopiesEqualUpToTheLastLabel) {
    ImageBuilder builder(DefaultGeometry(GetParam()));
    builder.SetChain({3, 4, 5});
    // The second FAT differs, also in the slack behind the last label.
    builder.SetLabelInCopy(1, 3, 9);
    const SECTOR lastOfCopy = builder.FatStart(1) + builder.SectorsPerFat() - 1;
    // Byte 511 lies behind the last label unless the labels fill the sector, so this mark shows
    // whether the copy went too far.
    builder.Patch(lastOfCopy, 511, {0xA5});
    TestVolume volume(builder);
    RDWRHandle h = volume.Handle();
    ASSERT_EQ(WriteFatLabel(h, 5, 6), TRUE);
    ASSERT_EQ(BackupFat(h), TRUE);
    EXPECT_NE(h->FatChangeField, nullptr);  // BackupFat leaves the record alone

    const std::uint32_t spf = builder.SectorsPerFat();
    const auto first = volume.ReadSectorBytes(builder.FatStart(), spf);
    const auto second = volume.ReadSectorBytes(builder.FatStart(1), spf);
    const std::uint32_t bytes = GetBytesInFat(h);
    ASSERT_TRUE(std::equal(first.begin(), first.begin() + bytes, second.begin()));
    if (bytes % 512 != 0) {
        EXPECT_EQ(second.back(), 0xA5);  // beyond the labels the copy keeps its own bytes
    }
}

TEST_P(FatBackupTest, FailedSynchronizationKeepsItsRecordForTheRetry) {
    // A copy that fails leaves the record of written sectors, so that the next
    // synchronisation copies them again instead of reporting stale copies as
    // in step.
    ImageBuilder builder(DefaultGeometry(GetParam()));
    TestVolume volume(builder);
    RDWRHandle h = volume.Handle();
    // A block spans three sectors, so block 1 starts at sector 3 of the FAT; for FAT16 the label
    // is 768 + 3 = 771.
    const CLUSTER n = LabelsPerFatBlock(GetParam()) + 3;  // in FAT block 1
    ASSERT_EQ(WriteFatLabel(h, n, END_OF_CHAIN_LABEL), TRUE);
    {
        // The inner scope ends the route, and with it the planned failure, before the retry.
        CountingRoute route(h);
        route.FailWriteAt(1);
        EXPECT_EQ(SynchronizeFATs(h), FALSE);
    }
    EXPECT_EQ(h->FatLabelsChanged, TRUE);
    EXPECT_NE(h->FatChangeField, nullptr);
    EXPECT_NE(volume.ReadSectorBytes(builder.FatStart() + 3, 3),
              volume.ReadSectorBytes(builder.FatStart(1) + 3, 3));
    ASSERT_EQ(SynchronizeFATs(h), TRUE);
    EXPECT_EQ(h->FatChangeField, nullptr);
    EXPECT_EQ(volume.ReadSectorBytes(builder.FatStart() + 3, 3),
              volume.ReadSectorBytes(builder.FatStart(1) + 3, 3));
}

TEST_P(FatBackupTest, SynchronizeCopiesOnlyTheWrittenBlock) {
    ImageBuilder builder(DefaultGeometry(GetParam()));
    TestVolume volume(builder);
    RDWRHandle h = volume.Handle();
    // Has the boot sector read before the route is laid, or that read would show up in the log
    // that must stay empty.
    ASSERT_EQ(GetFatLabelSize(h), GetParam());
    {
        CountingRoute route(h);
        ASSERT_EQ(SynchronizeFATs(h), TRUE);  // nothing written yet
        EXPECT_EQ(route.Log().size(), 0u);
    }
    const CLUSTER n = LabelsPerFatBlock(GetParam()) + 3;  // in FAT block 1
    ASSERT_EQ(WriteFatLabel(h, n, END_OF_CHAIN_LABEL), TRUE);
    CountingRoute route(h);
    ASSERT_EQ(SynchronizeFATs(h), TRUE);
    std::set<SECTOR> written;
    // Splits each write into single sectors, so that one transfer of three sectors and three
    // transfers of one give the same set.
    for (const auto& t : route.Log())
        for (std::int16_t i = 0; t.write && i < t.nsects; i++) written.insert(t.lsect + i);
    const SECTOR block = builder.FatStart(1) + 3;
    std::set<SECTOR> expected{block, block + 1, block + 2};
    const SECTOR last = builder.FatStart(1) + builder.SectorsPerFat() - 1;
    if (last <= block + 2) expected.insert(last);
    EXPECT_EQ(written, expected);
    EXPECT_EQ(h->FatChangeField, nullptr);
    EXPECT_EQ(h->FatLabelsChanged, FALSE);
    CLUSTER label = 0;
    ASSERT_EQ(GetNthCluster(h, n, &label), TRUE);
    EXPECT_EQ(volume.ReadSectorBytes(builder.FatStart() + 3, 3),
              volume.ReadSectorBytes(builder.FatStart(1) + 3, 3));
}

TEST_F(FatBackupTest, OneFatTransfersNothing) {
    auto geometry = DefaultGeometry(FAT16);
    geometry.fats = 1;
    TestVolume volume(ImageBuilder{geometry});
    RDWRHandle h = volume.Handle();
    ASSERT_EQ(WriteFatLabel(h, 3, 4), TRUE);
    CountingRoute route(h);
    EXPECT_EQ(BackupFat(h), TRUE);
    EXPECT_EQ(SynchronizeFATs(h), TRUE);
    EXPECT_EQ(route.Writes(), 0u);
}

TEST_F(FatBackupTest, WholeLastSectorCopiedWhenLabelsFillIt) {
    // FAT16 with 256 * k - 2 clusters: the labels fill the FAT's sectors exactly.
    auto geometry = testing::WithClusterCount(DefaultGeometry(FAT16), 256 * 20 - 2);
    ImageBuilder builder(geometry);
    builder.Patch(builder.FatStart(1) + builder.SectorsPerFat() - 1, 511, {0xA5});
    builder.SetLabel(builder.LabelsInFat() - 1, builder.EndOfChain());
    TestVolume volume(builder);
    // 5118 clusters and the two reserved labels make 5120 labels of two bytes: 10240 bytes, or 20
    // whole sectors. Byte 511 then belongs to a label and must be copied too.
    ASSERT_EQ(GetBytesInFat(volume.Handle()) % 512, 0u);
    ASSERT_EQ(BackupFat(volume.Handle()), TRUE);
    const SECTOR last = builder.FatStart() + builder.SectorsPerFat() - 1;
    EXPECT_EQ(volume.ReadSectorBytes(last), volume.ReadSectorBytes(last + builder.SectorsPerFat()));
}

// The copy goes in transfers of up to 127 sectors, and one sector at a time
// when the memory for those cannot be had; either way it is a copy of the first FAT.
TEST_F(FatBackupTest, BackupCopiesInTransfersOfUpTo127Sectors) {
    ImageBuilder builder(DefaultGeometry(FAT32));
    // More than 254 sectors need at least three transfers, even when each carries the full 127.
    ASSERT_GT(builder.SectorsPerFat(), 2u * MAX_SECTORS_PER_TRANSFER);
    // A FAT32 sector holds 128 labels, so a step of 97 reaches every sector full of labels. The
    // values differ, so a sector copied to the wrong place would show.
    for (CLUSTER c = 3; c < builder.LabelsInFat(); c += 97) builder.SetLabel(c, c - 1);
    for (const bool memory : {true, false}) {
        SCOPED_TRACE(memory ? "with a buffer of 127 sectors" : "one sector at a time");
        TestVolume volume(builder);
        ASSERT_GT(GetBytesInFat(volume.Handle()), 0u);  // the boot sector read
        CountingRoute route(volume.Handle());
        // Armed only after the volume is open and its boot sector read, so that the failure meets
        // the allocation in BackupFat.
        if (!memory) SetAllocationFaultCountdown(1);
        ASSERT_EQ(BackupFat(volume.Handle()), TRUE);
        SetAllocationFaultCountdown(0);
        int largest = 0;
        for (const testing::Transfer& t : route.Log())
            if (t.write) largest = std::max<int>(largest, t.nsects);
        EXPECT_EQ(largest, memory ? MAX_SECTORS_PER_TRANSFER : 1);
        EXPECT_EQ(volume.ReadSectorBytes(builder.FatStart(1), builder.SectorsPerFat()),
                  volume.ReadSectorBytes(builder.FatStart(), builder.SectorsPerFat()));
    }
}

// With no label written there is no record to consult, and TRUE is the cautious answer: a sector
// is then copied needlessly rather than left stale.
TEST_F(FatBackupTest, HasSectorChangedWithoutRecordAnswersTrue) {
    TestVolume volume(ImageBuilder(DefaultGeometry(FAT12)));
    for (SECTOR s : {0u, 1u, 5u, 1000u}) EXPECT_EQ(HasSectorChanged(volume.Handle(), s, 9), TRUE);
}

TEST_F(FatBackupTest, BootBackupAndCheck) {
    {
        ImageBuilder builder(DefaultGeometry(FAT32));
        // Sector 6 holds the backup boot sector here, so changing four of its bytes makes the two
        // differ until BackupBoot runs.
        builder.Patch(6, 3, {'D', 'I', 'F', 'F'});
        TestVolume volume(builder);
        EXPECT_EQ(MultipleBootCheck(volume.Handle()), FALSE);
        ASSERT_EQ(BackupBoot(volume.Handle()), TRUE);
        EXPECT_EQ(MultipleBootCheck(volume.Handle()), TRUE);
        EXPECT_EQ(volume.ReadSectorBytes(0), volume.ReadSectorBytes(6));
    }
    {
        ImageBuilder builder(DefaultGeometry(FAT32));
        builder.PatchLE16(0, 50, 0);  // no backup boot sector
        TestVolume volume(builder);
        EXPECT_EQ(BackupBoot(volume.Handle()), FALSE);
        // FAIL keeps "there is no backup to compare" apart from FALSE, which means that the backup
        // differs.
        EXPECT_EQ(MultipleBootCheck(volume.Handle()), FAIL);
    }
    {
        TestVolume volume(ImageBuilder(DefaultGeometry(FAT16)));
        ASSERT_EQ(GetFatLabelSize(volume.Handle()), FAT16);
        CountingRoute route(volume.Handle());
        // FAT16 has no backup boot sector, so both calls succeed with nothing to do.
        EXPECT_EQ(BackupBoot(volume.Handle()), TRUE);
        EXPECT_EQ(MultipleBootCheck(volume.Handle()), TRUE);
        EXPECT_EQ(route.Writes(), 0u);
    }
}

TEST_F(FatBackupTest, FailedCopyWriteFails) {
    TestVolume volume(ImageBuilder(DefaultGeometry(FAT12)));
    RDWRHandle h = volume.Handle();
    ASSERT_EQ(GetBytesInFat(h) > 0, true);
    CountingRoute route(h);
    route.FailWriteAt(2);
    EXPECT_EQ(BackupFat(h), FALSE);
    // The failed write is counted as well: one that passed and one that failed, with no further
    // write after it.
    EXPECT_EQ(route.Writes(), 2u);
}

}  // namespace
}  // namespace tidyfat
