/*
 * Checks the walks that hand directory slots to a callback, and the calls that read or write a
 * single entry. A test composes an image with a DirectoryLayout, opens it as a TestVolume and
 * compares the slots a SlotRecorder collected with those the layout placed. Exact mode ends at the
 * end marker, while the other mode goes through the directory's whole capacity. Where the FAT or
 * boot sector is damaged or a read fails, the walk has to report FALSE instead of ending quietly.
 */
#include "engine/directory/dir_traversal.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "engine/fat/fat_layout.h"
#include "engine/support/error_trace.h"
#include "tests/support/counting_route.h"
#include "tests/support/directory_layout.h"
#include "tests/support/engine_state.h"
#include "tests/support/image_builder.h"
#include "tests/support/slot_recorder.h"

namespace tidyfat {
namespace {

using testing::DefaultGeometry;
using testing::DirectoryLayout;
using testing::ImageBuilder;
using testing::ShortEntry;
using testing::ShortName;
using testing::Slot;
using testing::SlotRecorder;
using testing::TestVolume;

class DirTraversalTest : public testing::EngineTest, public ::testing::WithParamInterface<int> {
  protected:
    // Takes the recorder by value, so the caller's settings apply to this walk while the collected
    // slots come back only through the return value.
    static std::vector<Slot> Walk(RDWRHandle h, CLUSTER directory, int exact, int* result,
                                  SlotRecorder recorder = {}) {
        void* context = &recorder;
        *result = TraverseSubdir(h, directory, testing::RecordSlot, &context, exact);
        return recorder.slots;
    }
    static std::vector<Slot> WalkRoot(RDWRHandle h, int exact, int* result) {
        SlotRecorder recorder;
        void* context = &recorder;
        *result = TraverseRootDir(h, testing::RecordSlot, &context, exact);
        return recorder.slots;
    }
    // Every slot the directory's clusters (or the fixed root) hold.
    static std::vector<Slot> AllSlots(const DirectoryLayout& layout, CLUSTER directory) {
        // Runs to the capacity, not to the number of placed entries, so the unused slots behind
        // the end marker are included, as a walk with exact off passes them too.
        std::vector<Slot> slots;
        for (unsigned i = 0; i < layout.Capacity(directory); i++)
            slots.push_back(testing::SlotOf(layout.Position(directory, i)));
        return slots;
    }
};

INSTANTIATE_TEST_SUITE_P(AllTypes, DirTraversalTest, ::testing::Values(FAT12, FAT16, FAT32),
                         [](const auto& info) { return "FAT" + std::to_string(info.param); });

TEST_P(DirTraversalTest, ExactModeStopsAtTheEndMarker) {
    ImageBuilder builder(DefaultGeometry(GetParam()));
    DirectoryLayout layout(builder);
    if (GetParam() == FAT32) layout.Grow(0, 2);  // a root chain of three clusters
    for (int i = 0; i < 10; i++) layout.AddFile(0, "FILE" + std::to_string(i) + ".TXT");
    TestVolume volume(builder);
    RDWRHandle h = volume.Handle();

    int result = 0;
    EXPECT_EQ(WalkRoot(h, TRUE, &result), testing::SlotsOf(layout.Slots(0)));
    EXPECT_EQ(result, TRUE);
    EXPECT_EQ(WalkRoot(h, FALSE, &result), AllSlots(layout, 0));
    EXPECT_EQ(result, TRUE);
    // Cluster 0 names the root on every FAT type.
    EXPECT_EQ(Walk(h, 0, TRUE, &result), testing::SlotsOf(layout.Slots(0)));
    EXPECT_EQ(Walk(h, 0, FALSE, &result).size(), layout.Capacity(0));
}

TEST_P(DirTraversalTest, FullRootIsPassedWholeInBothModes) {
    ImageBuilder builder(DefaultGeometry(GetParam()));
    DirectoryLayout layout(builder);
    // Read before filling and checked again afterwards: had the FAT32 root gained another cluster,
    // unused slots would follow the files and the root would not be full.
    const unsigned capacity = layout.Capacity(0);
    for (unsigned i = 0; i < capacity; i++) layout.AddFile(0, "F" + std::to_string(i));
    ASSERT_EQ(layout.Capacity(0), capacity);
    TestVolume volume(builder);
    int result = 0;
    for (const int exact : {TRUE, FALSE}) {
        EXPECT_EQ(WalkRoot(volume.Handle(), exact, &result), AllSlots(layout, 0)) << exact;
        EXPECT_EQ(result, TRUE);
    }
}

TEST_P(DirTraversalTest, EndMarkerInFirstClusterLeavesTheSecondUnread) {
    ImageBuilder builder(DefaultGeometry(GetParam()));
    DirectoryLayout layout(builder);
    // The dot entries and three files take slots 0 to 4, so the end marker is slot 5, within the
    // first of the two clusters.
    const CLUSTER dir = layout.AddDirectory(0, "TWO", 2);
    for (int i = 0; i < 3; i++) layout.AddFile(dir, "F" + std::to_string(i));
    TestVolume volume(builder);
    RDWRHandle h = volume.Handle();
    // Asked before the route is set up, so that reads needed to find the FAT type stay out of the
    // log.
    ASSERT_EQ(GetFatLabelSize(h), GetParam());

    int result = 0;
    testing::CountingRoute route(h);
    EXPECT_EQ(Walk(h, dir, TRUE, &result), testing::SlotsOf(layout.Slots(dir)));
    EXPECT_EQ(result, TRUE);
    const SECTOR second = builder.FirstSectorOfCluster(layout.Chain(dir)[1]);
    // A transfer touches the second cluster when it ends beyond the cluster's first sector and
    // starts before the cluster's end. One of 4 sectors that starts 2 before the cluster ends at
    // second + 2 and is caught; one of 2 sectors ends exactly at second and is not.
    for (const testing::Transfer& t : route.Log())
        EXPECT_FALSE(t.lsect + static_cast<SECTOR>(t.nsects) > second &&
                     t.lsect < second + builder.Geometry().sectorsPerCluster)
            << "read sector " << t.lsect;

    EXPECT_EQ(Walk(h, dir, FALSE, &result), AllSlots(layout, dir));
    EXPECT_EQ(result, TRUE);
}

TEST_P(DirTraversalTest, CallbackAnswersSteerTheWalk) {
    ImageBuilder builder(DefaultGeometry(GetParam()));
    DirectoryLayout layout(builder);
    const CLUSTER dir = layout.AddDirectory(0, "SUB");
    for (int i = 0; i < 5; i++) {
        layout.AddFile(0, "R" + std::to_string(i));
        layout.AddFile(dir, "S" + std::to_string(i));
    }
    TestVolume volume(builder);
    RDWRHandle h = volume.Handle();

    struct Case {
        int special;
        std::size_t calls;  // 0: every slot
        int result;
    };
    // The third call gives the special answer. FALSE ends the walk there as a success, FAIL ends
    // it as a failure, and 7 lets it run on. The root has 6 slots and SUB 7 with its dot entries,
    // so stopping after 3 differs from a full walk in both.
    for (const CLUSTER directory : {CLUSTER{0}, dir})
        for (const Case& c : {Case{FALSE, 3, TRUE}, Case{FAIL, 3, FALSE}, Case{7, 0, TRUE}}) {
            SlotRecorder recorder;
            recorder.answerAt = 3;
            recorder.special = c.special;
            int result = 0;
            const auto slots = Walk(h, directory, TRUE, &result, recorder);
            EXPECT_EQ(slots.size(), c.calls ? c.calls : layout.SlotCount(directory))
                << directory << " answering " << c.special;
            EXPECT_EQ(result, c.result) << directory << " answering " << c.special;
        }
}

TEST_P(DirTraversalTest, SingleEntriesReadAndWritten) {
    ImageBuilder builder(DefaultGeometry(GetParam()));
    DirectoryLayout layout(builder);
    // Sixteen entries fill the first root sector exactly, so entry 15 is its last slot and starts
    // at byte 15 * 32 = 480.
    for (int i = 0; i < 16; i++) layout.AddFile(0, "E" + std::to_string(i) + ".DAT", 0);
    TestVolume volume(builder);
    RDWRHandle h = volume.Handle();

    const DirectoryPosition pos = layout.Position(0, 15);
    ASSERT_EQ(pos.offset, 15);
    DirectoryEntry entry{};
    ASSERT_EQ(GetDirectory(h, &pos, &entry), TRUE);
    EXPECT_EQ(std::string(entry.filename, 11), ShortName("E15.DAT"));

    const auto before = volume.ReadSectorBytes(pos.sector);
    // Sets every byte of the entry, so a field that the write drops or alters shows up in the
    // comparison below.
    std::memset(&entry, 0x5A, sizeof entry);
    testing::CountingRoute route(h);
    ASSERT_EQ(WriteDirectory(h, &pos, &entry), TRUE);
    ASSERT_EQ(route.Writes(), 1u);
    EXPECT_EQ(route.Log().back().area, WR_DIRECTORY);
    const auto after = volume.ReadSectorBytes(pos.sector);
    // The device takes whole sectors, so the 15 slots in front of this one have to come back
    // unchanged.
    EXPECT_TRUE(std::equal(before.begin(), before.begin() + 480, after.begin()));
    // On FAT12/16 bytes 20-21 are no part of the first cluster: the slot keeps its own.
    std::vector<std::uint8_t> written(32, 0x5A);
    if (GetParam() != FAT32) {
        written[20] = before[480 + 20];
        written[21] = before[480 + 21];
    }
    EXPECT_EQ(std::vector<std::uint8_t>(after.begin() + 480, after.end()), written);

    DirectoryPosition same = pos;
    const DirectoryPosition other{pos.sector, 14};
    EXPECT_EQ(DirectoryEquals(&pos, &same), TRUE);
    EXPECT_EQ(DirectoryEquals(&pos, &other), FALSE);
    same.sector++;
    EXPECT_EQ(DirectoryEquals(&pos, &same), FALSE);

    EmptyReadCache();  // the write left the sector cached: the entry is read again
    route.FailReadAt(1);
    EXPECT_EQ(GetDirectory(h, &pos, &entry), FALSE);
    route.FailWriteAt(1);
    EXPECT_EQ(WriteDirectory(h, &pos, &entry), FALSE);
}

TEST_P(DirTraversalTest, FirstLiveVolumeLabelOfTheRoot) {
    ImageBuilder builder(DefaultGeometry(GetParam()));
    DirectoryLayout layout(builder);
    // Slots 0 to 2 are a plain file, a long-name slot and a deleted label, which must all be
    // passed over. The first live label is slot 3, and SECOND in slot 4 must not replace it.
    layout.AddFile(0, "BEFORE.TXT");
    layout.AddSlot(0, testing::LongNameSlot(1, true, "long name", 0x12));  // 0x0F has bit 0x08
    layout.AddSlot(0, testing::DeletedSlot({ShortName("OLDLABEL"), testing::ATTR_VOLUME}));
    const unsigned label = layout.AddSlot(0, ShortEntry{ShortName("MYLABEL"), 0x08});
    layout.AddSlot(0, ShortEntry{ShortName("SECOND"), 0x08});
    TestVolume volume(builder);

    DirectoryPosition found{};
    EXPECT_EQ(GetRootDirVolumeLabel(volume.Handle(), &found), TRUE);
    EXPECT_EQ(testing::SlotOf(found), testing::SlotOf(layout.Position(0, label)));

    ImageBuilder bare(DefaultGeometry(GetParam()));
    DirectoryLayout bareLayout(bare);
    bareLayout.AddFile(0, "ONLY.TXT");
    bareLayout.AddSlot(0, testing::DeletedSlot({ShortName("GONE"), testing::ATTR_VOLUME}));
    TestVolume bareVolume(bare);
    // With no live label the result is FALSE and the caller's position keeps its value.
    DirectoryPosition untouched{123, 4};
    EXPECT_EQ(GetRootDirVolumeLabel(bareVolume.Handle(), &untouched), FALSE);
    EXPECT_EQ(testing::SlotOf(untouched), Slot(123, 4));
}

TEST_P(DirTraversalTest, DamagedChainsEndTheWalkAsABadVolume) {
    ImageBuilder builder(DefaultGeometry(GetParam()));
    DirectoryLayout layout(builder);
    const CLUSTER looping = layout.AddDirectory(0, "LOOP", 2);
    const CLUSTER outside = layout.AddDirectory(0, "OUT", 2);
    const CLUSTER broken = layout.AddDirectory(0, "BROKEN", 2);
    // Three kinds of damage, each in the second cluster's FAT label: a link back to the first
    // cluster, a link beyond the labels the FAT holds, and 0, which marks a cluster as free.
    builder.SetLabel(layout.Chain(looping)[1], looping);
    builder.SetLabel(layout.Chain(outside)[1], builder.LabelsInFat() + 5);
    builder.SetLabel(layout.Chain(broken)[1], 0);
    // A 512-byte sector holds 16 slots. The file loop starts at 2 because the dot entries have
    // slots 0 and 1, and it stops at 2 * perCluster, when both clusters are full.
    const unsigned perCluster = builder.Geometry().sectorsPerCluster * 16u;
    // Every slot used, so that even exact mode runs to the chain's end.
    for (const CLUSTER dir : {looping, outside, broken})
        for (unsigned i = 2; i < 2 * perCluster; i++) layout.AddFile(dir, "F" + std::to_string(i));
    TestVolume volume(builder);
    RDWRHandle h = volume.Handle();

    for (const CLUSTER dir : {looping, outside})
        for (const int exact : {TRUE, FALSE}) {
            testing::ResetEngineState();
            int result = 0;
            const auto slots = Walk(h, dir, exact, &result);
            EXPECT_EQ(result, FALSE) << dir;
            EXPECT_EQ(GetFTEerror(), FTE_FILESYSTEM_BAD) << dir;
            EXPECT_LE(slots.size(), 65536u) << "a directory holds at most 65536 entries";
        }
    int result = 0;
    // The second cluster is full of files, but as its own label is 0 none of its slots reaches the
    // callback: the walk fails after the slots of the first.
    EXPECT_EQ(Walk(h, broken, FALSE, &result).size(), perCluster);
    EXPECT_EQ(result, FALSE);
}

TEST_P(DirTraversalTest, BootSectorPlacingTheRootBeyondTheVolume) {
    ImageBuilder builder(DefaultGeometry(GetParam()));
    DirectoryLayout layout(builder);
    layout.AddFile(0, "A.TXT");
    // One sector short of the data area. On FAT12 and FAT16 this cuts off the end of the fixed
    // root; on FAT32 the root cluster lies wholly outside. The 16-bit sector count at offset 19
    // must be 0 for the 32-bit count at offset 32 to apply.
    const std::uint32_t total = builder.DataStart() - 1;
    builder.PatchLE16(0, 19, 0);
    builder.PatchLE32(0, 32, total);
    TestVolume volume(builder);
    RDWRHandle h = volume.Handle();
    testing::CountingRoute route(h);
    for (const int exact : {TRUE, FALSE}) {
        int result = 0;
        // Not even A.TXT is passed: the root is refused as a whole, before an entry is handed on.
        EXPECT_TRUE(WalkRoot(h, exact, &result).empty());
        EXPECT_EQ(result, FALSE);
    }
    for (const testing::Transfer& t : route.Log()) EXPECT_LT(t.lsect, total);
}

TEST_P(DirTraversalTest, EveryFailedReadFailsTheWalk) {
    ImageBuilder builder(DefaultGeometry(GetParam()));
    DirectoryLayout layout(builder);
    const CLUSTER dir = layout.AddDirectory(0, "SUB", 2);
    // With the two dot entries this makes one full cluster and 5 slots more, so the walk has to go
    // on into the second cluster.
    for (unsigned i = 0; i < builder.Geometry().sectorsPerCluster * 16u + 3; i++)
        layout.AddFile(dir, "F" + std::to_string(i));
    TestVolume volume(builder);
    RDWRHandle h = volume.Handle();
    ASSERT_EQ(GetFatLabelSize(h), GetParam());

    testing::CountingRoute route(h);
    int result = 0;
    ASSERT_EQ(Walk(h, dir, TRUE, &result).size(), layout.SlotCount(dir));
    // The undisturbed walk gives the number of reads; the loop then lets the first, the second and
    // so on up to the last of them fail, one per walk.
    const unsigned long reads = route.Reads();
    for (unsigned long k = 1; k <= reads; k++) {
        EmptyReadCache();  // each walk reads what the first one read
        route.FailReadAt(k);
        Walk(h, dir, TRUE, &result);
        EXPECT_EQ(result, FALSE) << "read " << k << " of " << reads;
    }
    // With 0 no read fails, and the walk must succeed again: the earlier failures may leave
    // nothing behind.
    route.FailReadAt(0);
    Walk(h, dir, TRUE, &result);
    EXPECT_EQ(result, TRUE);
}

}  // namespace
}  // namespace tidyfat
