/*
 * Checks WalkDirectoryTree and GetNthSubDirectoryPosition on FAT12, FAT16 and FAT32 images built
 * in memory of the test. A DirectoryLayout puts entries into an ImageBuilder, a TestVolume is then
 * made from that builder, and Walk runs the tree walk with a SlotRecorder that keeps the slots
 * reported to it. The expected sequence comes from the same layout through SlotsIn, so a test
 * names just the directories in visiting order, with 0 for the root. Entries have to be in the
 * layout before the TestVolume is made. The last test stands outside the three-type suite and uses
 * FAT12 alone.
 */
#include "engine/directory/tree_walk.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/fat/fat_access.h"
#include "engine/fat/fat_layout.h"
#include "engine/support/engine_alloc.h"
#include "engine/support/error_trace.h"
#include "engine/volume/boot_sector.h"
#include "tests/support/counting_route.h"
#include "tests/support/directory_layout.h"
#include "tests/support/engine_state.h"
#include "tests/support/image_builder.h"
#include "tests/support/slot_recorder.h"

namespace tidyfat {
namespace {

using testing::ATTR_DIRECTORY;
using testing::DefaultGeometry;
using testing::DirectoryLayout;
using testing::ImageBuilder;
using testing::ShortEntry;
using testing::ShortName;
using testing::Slot;
using testing::SlotRecorder;
using testing::TestVolume;

std::vector<Slot> Walk(RDWRHandle h, int* result, SlotRecorder recorder = {}) {
    // The callback gets the address of this pointer, not the recorder itself, so RecordSlot has
    // two levels to follow. The recorder is a by-value copy, which keeps the slots of one walk
    // apart from those of the next.
    void* context = &recorder;
    *result = WalkDirectoryTree(h, testing::RecordSlot, &context);
    // Returned after a failed walk too, so that a test can tell how far the walk came.
    return recorder.slots;
}

// The slots of the directories in the order given, one after another.
std::vector<Slot> SlotsIn(const DirectoryLayout& layout, const std::vector<CLUSTER>& order) {
    std::vector<Slot> slots;
    for (const CLUSTER dir : order)
        for (const Slot& s : testing::SlotsOf(layout.Slots(dir))) slots.push_back(s);
    return slots;
}

class TreeWalkTest : public testing::EngineTest, public ::testing::WithParamInterface<int> {};

INSTANTIATE_TEST_SUITE_P(AllTypes, TreeWalkTest, ::testing::Values(FAT12, FAT16, FAT32),
                         [](const auto& info) { return "FAT" + std::to_string(info.param); });

// Root: R1, A, R2, B; A: C and a file; C: a file; B: a file.
struct SmallTree {
    explicit SmallTree(int fatType) : builder(DefaultGeometry(fatType)), layout(builder) {
        layout.AddFile(0, "R1.TXT", 1);
        a = layout.AddDirectory(0, "A");
        layout.AddFile(0, "R2.TXT", 2);
        b = layout.AddDirectory(0, "B");
        c = layout.AddDirectory(a, "C");
        layout.AddFile(a, "INA.TXT", 1);
        layout.AddFile(c, "INC.TXT");
        layout.AddFile(b, "INB.TXT", 1);
    }
    // Has to stay ahead of layout: members are built in the order they are declared, and layout is
    // constructed from builder.
    ImageBuilder builder;
    DirectoryLayout layout;
    CLUSTER a = 0, b = 0, c = 0;
};

TEST_P(TreeWalkTest, RootFirstThenDepthFirstInSlotOrder) {
    SmallTree tree(GetParam());
    TestVolume volume(tree.builder);
    int result = 0;
    // All root slots come before anything in A, and C, found inside A, comes before B, although B
    // is already listed in the root.
    EXPECT_EQ(Walk(volume.Handle(), &result), SlotsIn(tree.layout, {0, tree.a, tree.c, tree.b}));
    EXPECT_EQ(result, TRUE);
}

TEST_P(TreeWalkTest, EmptyRootAndFlatRoot) {
    ImageBuilder empty(DefaultGeometry(GetParam()));
    TestVolume emptyVolume(empty);
    int result = 0;
    EXPECT_TRUE(Walk(emptyVolume.Handle(), &result).empty());
    EXPECT_EQ(result, TRUE);

    ImageBuilder flat(DefaultGeometry(GetParam()));
    DirectoryLayout layout(flat);
    // At 32 bytes an entry, 40 entries take 1280 bytes, more than two 512-byte sectors, so the
    // order is checked over a longer listing than SmallTree has.
    for (int i = 0; i < 40; i++) layout.AddFile(0, "F" + std::to_string(i), i % 2);
    TestVolume flatVolume(flat);
    EXPECT_EQ(Walk(flatVolume.Handle(), &result), SlotsIn(layout, {0}));
    EXPECT_EQ(result, TRUE);
}

TEST_P(TreeWalkTest, CallbackStopsOrFailsTheWalk) {
    SmallTree tree(GetParam());
    TestVolume volume(tree.builder);
    // Counted from 1: the root holds the slots of R1, A, R2 and B, so the fifth slot reported is
    // the first one of A.
    const std::size_t firstOfA = tree.layout.SlotCount(0) + 1;

    struct Case {
        std::size_t at;
        int answer;
        int result;
    };
    // FALSE ends the walk early but counts as success, while 2, 7 and FAIL end it as a failure.
    // Slot 2 is A's own entry in the root, so that case stops before any directory below the root
    // is entered; the cases built on firstOfA stop one level down.
    for (const Case& c :
         {Case{firstOfA, FALSE, TRUE}, Case{2, FALSE, TRUE}, Case{firstOfA, 2, FALSE},
          Case{firstOfA + 1, FAIL, FALSE}, Case{1, 7, FALSE}}) {
        SlotRecorder recorder;
        recorder.answerAt = c.at;
        recorder.special = c.answer;
        int result = 0;
        const auto slots = Walk(volume.Handle(), &result, recorder);
        EXPECT_EQ(result, c.result) << c.at << " answering " << c.answer;
        EXPECT_EQ(slots.size(), c.at) << "the walk ends at the answer";
    }
}

TEST_P(TreeWalkTest, HundredTwentyEightLevelsAndNoMore) {
    ImageBuilder builder(DefaultGeometry(GetParam()));
    DirectoryLayout layout(builder);
    // The root is not one of the 128 levels, so the finished chain has 129 members.
    std::vector<CLUSTER> chain{0};
    for (unsigned level = 1; level <= MAX_DIRECTORY_DEPTH; level++)
        chain.push_back(layout.AddDirectory(chain.back(), "L" + std::to_string(level)));
    layout.AddFile(chain.back(), "BOTTOM.TXT");
    {
        TestVolume volume(builder);
        int result = 0;
        EXPECT_EQ(Walk(volume.Handle(), &result), SlotsIn(layout, chain));
        EXPECT_EQ(result, TRUE);
    }
    // The entry DEEPER lies in level 128, but the directory it names would be level 129.
    chain.push_back(layout.AddDirectory(chain.back(), "DEEPER"));
    TestVolume volume(builder);
    int result = 0;
    const auto slots = Walk(volume.Handle(), &result);
    EXPECT_EQ(result, FALSE);
    // The slot of DEEPER itself is still reported, as part of level 128. Only the last directory
    // of the chain, the one that cannot be entered, is left out of the expected count.
    EXPECT_EQ(slots.size(), SlotsIn(layout, {chain.begin(), chain.end() - 1}).size());
}

TEST_P(TreeWalkTest, EntriesThatLeadNowhereArePassedButNotEntered) {
    ImageBuilder builder(DefaultGeometry(GetParam()));
    DirectoryLayout layout(builder);
    // Directories with slots of their own, reachable only through entries the
    // walk must not follow.
    const CLUSTER deleted = layout.AddDirectory(0, "DELETED");
    // The deleted entry is given the same cluster as the directory it replaces, so following it
    // would bring up the slots of that directory, HIDDEN.TXT among them.
    layout.SetSlot(0, 0, testing::DeletedSlot({ShortName("DELETED"), ATTR_DIRECTORY, deleted}));
    const CLUSTER labelled = layout.AddDirectory(0, "LABEL");
    // 0x18 is the directory bit 0x10 together with the volume label bit 0x08. The expected walk
    // below includes the slots of this directory, right after those of the root.
    layout.SetSlot(0, 1, testing::EncodeShortEntry({ShortName("LABEL"), 0x18, labelled}));
    layout.AddSlot(0, testing::LongNameSlot(1, true, "lfn", 0));
    // Data clusters are numbered from 2, so 0 and 1 name none. The others are the builder's label
    // count, the FAT32 marks for a bad cluster and for the end of a chain, and a value beyond 28
    // bits.
    for (const CLUSTER nowhere : {CLUSTER{0}, CLUSTER{1}, builder.LabelsInFat(),
                                  CLUSTER{0x0FFFFFF7}, CLUSTER{0x0FFFFFFF}, CLUSTER{0x10000000}})
        layout.AddSlot(0, ShortEntry{ShortName("NOWHERE"), ATTR_DIRECTORY, nowhere});
    // Behind them a directory the walk enters, in a subdirectory as well.
    const CLUSTER sound = layout.AddDirectory(0, "SOUND");
    // Placed before INNER, so the walk has to carry on in the same directory after passing it.
    layout.AddSlot(sound, ShortEntry{ShortName("BROKEN"), ATTR_DIRECTORY, 1});
    const CLUSTER inner = layout.AddDirectory(sound, "INNER");
    layout.AddFile(deleted, "HIDDEN.TXT");
    layout.AddFile(labelled, "HIDDEN.TXT");
    TestVolume volume(builder);
    int result = 0;
    // A directory entry that also carries the label bit is a directory all the same.
    EXPECT_EQ(Walk(volume.Handle(), &result), SlotsIn(layout, {0, labelled, sound, inner}));
    EXPECT_EQ(result, TRUE);
}

TEST_P(TreeWalkTest, NthSubdirectoryCountsOnlyLiveSubdirectories) {
    ImageBuilder builder(DefaultGeometry(GetParam()));
    DirectoryLayout layout(builder);
    const CLUSTER dir = layout.AddDirectory(0, "DIR");
    // DIR already has two slots when this one is added, so GONE is slot 2, FILE.TXT 3 and the long
    // name 4. That puts FIRST at 5 and SECOND at 6, the positions expected below.
    layout.AddSlot(dir, testing::DeletedSlot({ShortName("GONE"), ATTR_DIRECTORY, 40}));
    layout.AddFile(dir, "FILE.TXT", 1);
    layout.AddSlot(dir, testing::LongNameSlot(1, true, "first", 0));
    const CLUSTER first = layout.AddDirectory(dir, "FIRST");
    const CLUSTER second = layout.AddDirectory(dir, "SECOND");
    TestVolume volume(builder);
    RDWRHandle h = volume.Handle();

    DirectoryPosition pos{};
    ASSERT_EQ(GetNthSubDirectoryPosition(h, dir, 0, &pos), TRUE);
    EXPECT_EQ(testing::SlotOf(pos), testing::SlotOf(layout.Position(dir, 5)));
    ASSERT_EQ(GetNthSubDirectoryPosition(h, dir, 1, &pos), TRUE);
    EXPECT_EQ(testing::SlotOf(pos), testing::SlotOf(layout.Position(dir, 6)));
    // Asking past the last subdirectory is not an error: the call returns TRUE and leaves the
    // position alone. A caller has to preset the position to a value it can recognise in order to
    // notice this.
    DirectoryPosition untouched{99, 9};
    EXPECT_EQ(GetNthSubDirectoryPosition(h, dir, 2, &untouched), TRUE);
    EXPECT_EQ(testing::SlotOf(untouched), Slot(99, 9));
    // In the root, DIR is number 0.
    ASSERT_EQ(GetNthSubDirectoryPosition(h, 0, 0, &pos), TRUE);
    EXPECT_EQ(testing::SlotOf(pos), testing::SlotOf(layout.Position(0, 0)));
    EXPECT_NE(first, second);
}

TEST_P(TreeWalkTest, DirectoryFoundAgainBelowItselfFailsTheWalk) {
    ImageBuilder builder(DefaultGeometry(GetParam()));
    DirectoryLayout layout(builder);
    const CLUSTER a = layout.AddDirectory(0, "A");
    layout.AddFile(a, "FILE.TXT");
    // A now contains itself, so the tree has no bottom and the depth limit is what ends the walk.
    // The root has one slot, which makes the expected total 1 plus 128 times the slots of A.
    layout.AddSlot(a, ShortEntry{ShortName("AGAIN"), ATTR_DIRECTORY, a});
    TestVolume volume(builder);
    int result = 0;
    const auto slots = Walk(volume.Handle(), &result);
    EXPECT_EQ(result, FALSE);
    // The root, then A on each of the 128 levels the stack holds.
    EXPECT_EQ(slots.size(), layout.SlotCount(0) + MAX_DIRECTORY_DEPTH * layout.SlotCount(a));
}

TEST_P(TreeWalkTest, EveryFailedReadOrAllocationFailsTheWalk) {
    SmallTree tree(GetParam());
    TestVolume volume(tree.builder);
    RDWRHandle h = volume.Handle();
    // Both values are asked for before the counting route exists, so reads made here are not among
    // those failed one by one below.
    ASSERT_EQ(GetFatLabelSize(h), GetParam());
    ASSERT_NE(GetLabelsInFat(h), 0u);

    testing::CountingRoute route(h);
    int result = 0;
    // Taken just before the first walk, so the difference afterwards covers the engine allocations
    // of that walk.
    const unsigned long before = GetAllocationCount();
    ASSERT_EQ(Walk(h, &result).size(), SlotsIn(tree.layout, {0, tree.a, tree.c, tree.b}).size());
    const unsigned long reads = route.Reads();
    const unsigned long allocations = GetAllocationCount() - before;
    // Without an allocation the second loop would not run once and the test would pass without
    // checking anything.
    ASSERT_GT(allocations, 0u);
    for (unsigned long k = 1; k <= reads; k++) {
        EmptyReadCache();  // each walk reads what the first one read
        route.FailReadAt(k);
        Walk(h, &result);
        EXPECT_EQ(result, FALSE) << "read " << k << " of " << reads;
    }
    // Reads are numbered from 1, so 0 lets them all succeed and the allocation faults are tested
    // on their own.
    route.FailReadAt(0);
    for (unsigned long k = 1; k <= allocations; k++) {
        SetAllocationFaultCountdown(k);
        Walk(h, &result);
        EXPECT_EQ(result, FALSE) << "allocation " << k << " of " << allocations;
    }
    // With both faults off the same handle must walk the tree again, which shows that the failed
    // walks left nothing behind that spoils a later one.
    SetAllocationFaultCountdown(0);
    Walk(h, &result);
    EXPECT_EQ(result, TRUE);
}

using TreeWalkBoundTest = testing::EngineTest;

TEST_F(TreeWalkBoundTest, SharedSubtreesEndAsABadVolume) {
    // Each level names the next one twice: a sound tree never shares a
    // directory, and walking this one would enter 2^12 directories on a volume
    // of 2847 clusters.
    ImageBuilder builder(DefaultGeometry(FAT12));
    DirectoryLayout layout(builder);
    CLUSTER level = layout.AddDirectory(0, "L0");
    // L0 is reached once, L1 twice, L2 four times and L12 2^12 = 4096 times. The tree is only 13
    // levels deep, far below the 128 allowed, so the depth limit cannot be what ends this walk.
    for (int depth = 1; depth <= 12; depth++) {
        const CLUSTER next = layout.AddDirectory(level, "L" + std::to_string(depth));
        layout.AddSlot(level, ShortEntry{ShortName("TWIN"), ATTR_DIRECTORY, next});
        level = next;
    }
    TestVolume volume(builder);
    int result = 0;
    Walk(volume.Handle(), &result);
    EXPECT_EQ(result, FALSE);
    EXPECT_EQ(GetFTEerror(), FTE_FILESYSTEM_BAD);
}

}  // namespace
}  // namespace tidyfat
