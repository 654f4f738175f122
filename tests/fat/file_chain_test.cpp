/*
 * Checks how a file or directory gets a new cluster: a directory slot found or made by growth, a
 * chain extended at its end, a first chain given to an empty file. Each test shapes labels and
 * slots with ImageBuilder and DirectoryLayout, makes a TestVolume from the finished builder, and
 * calls the engine through its handle. CountingRoute, laid over that handle, counts writes or
 * makes a chosen one fail. The expected results are three-valued: TRUE for success, FALSE when
 * there is no room, FAIL for a damaged chain or a failed write. Tests that fail or must refuse
 * also check that the volume stays unchanged.
 */
#include "engine/fat/file_chain.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "engine/directory/dir_traversal.h"
#include "engine/fat/fat_access.h"
#include "engine/fat/fat_layout.h"
#include "engine/support/error_trace.h"
#include "engine/vfs/virtual_file.h"
#include "engine/vfs/virtual_file_io.h"
#include "engine/volume/fsinfo.h"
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
using testing::SlotOf;
using testing::TestVolume;

// The parameter is the FAT type, so each TEST_P body must allow for FAT32, whose root directory
// occupies cluster 2 and moves the first cluster for files to 3.
class FileChainTest : public testing::EngineTest, public ::testing::WithParamInterface<int> {};
class FileChainOneType : public testing::EngineTest {};

// The lambda ends each test name with the type's number instead of a bare index, so a failure
// shows which FAT it came from.
INSTANTIATE_TEST_SUITE_P(AllTypes, FileChainTest, ::testing::Values(FAT12, FAT16, FAT32),
                         [](const auto& info) { return "FAT" + std::to_string(info.param); });

// Uses EXPECT because a gtest ASSERT cannot return from a function with a result. If the read
// fails the test is marked failed, and the caller goes on with whatever label holds, which starts
// at 0.
CLUSTER Label(RDWRHandle h, CLUSTER c) {
    CLUSTER label = 0;
    EXPECT_EQ(GetNthCluster(h, c, &label), TRUE);
    return label;
}

// Marks every cluster from `from` on as used, except those in `keep`.
void FillFrom(ImageBuilder& builder, CLUSTER from, const std::vector<CLUSTER>& keep = {}) {
    // Clusters in `keep` are skipped, not freed: they keep the label they had, so they are free
    // only if nothing was set there before. Chains meant to survive have to be set after this
    // call.
    for (CLUSTER c = from; c < builder.LabelsInFat(); c++)
        if (std::find(keep.begin(), keep.end(), c) == keep.end())
            builder.SetLabel(c, builder.EndOfChain());
}

// Reads the count stored in the FSInfo sector and does not count labels. Only FAT32 has that
// sector, so callers ask for it on that type alone.
std::uint32_t FreeCount(RDWRHandle h) {
    FSInfoStruct info{};
    EXPECT_EQ(ReadFSInfo(h, &info), TRUE);
    return info.FreeClusterCount;
}

// Three states of one root in turn: unused slots left, only a deleted slot left, nothing left. A
// FAT16 root has a fixed size and cannot grow, so the last state gives FALSE.
TEST_F(FileChainOneType, FixedRootPrefersNeverUsedThenDeletedSlots) {
    ImageBuilder builder(DefaultGeometry(FAT16));
    DirectoryLayout layout(builder);
    for (int i = 0; i < 5; i++) layout.AddFile(0, "F" + std::to_string(i));
    // The five files take slots 0 to 4 and this deleted entry slot 5, which makes slot 6 the first
    // never used one. The first call must pass over slot 5 and answer 6.
    layout.AddSlot(0, testing::DeletedSlot({ShortName("GONE")}));
    {
        TestVolume volume(builder);
        DirectoryPosition pos{};
        EXPECT_EQ(AddDirectory(volume.Handle(), 0, &pos), TRUE);
        EXPECT_EQ(SlotOf(pos), SlotOf(layout.Position(0, 6)));
    }
    // With every remaining slot used up, the deleted slot 5 is the only one left to answer.
    while (layout.SlotCount(0) < layout.Capacity(0))
        layout.AddFile(0, "G" + std::to_string(layout.SlotCount(0)));
    {
        TestVolume volume(builder);
        DirectoryPosition pos{};
        EXPECT_EQ(AddDirectory(volume.Handle(), 0, &pos), TRUE);
        EXPECT_EQ(SlotOf(pos), SlotOf(layout.Position(0, 5)));
    }
    layout.SetSlot(0, 5, testing::EncodeShortEntry({ShortName("BACK")}));
    TestVolume volume(builder);
    // Arbitrary starting values, so that the check below shows a FALSE answer leaves the caller's
    // position untouched.
    DirectoryPosition pos{77, 7};
    testing::CountingRoute route(volume.Handle());
    EXPECT_EQ(AddDirectory(volume.Handle(), 0, &pos), FALSE);
    EXPECT_EQ(SlotOf(pos), Slot(77, 7));
    EXPECT_EQ(route.Writes(), 0u);
}

// A root holding a deleted entry, a one-cluster directory FULL whose slots are
// all used, and a file behind it; free clusters before FULL and behind the file.
struct FullDirectory {
    // `layout` works on `builder`, so `builder` has to be declared first: members are constructed
    // in declaration order. On FAT16 the clusters come out as GAP 2 and 3, FULL 4, AFTER 5 and 6,
    // and `next` 7.
    explicit FullDirectory(int fatType) : builder(DefaultGeometry(fatType)), layout(builder) {
        gap = layout.AddFile(0, "GAP.DAT", 2);
        // Marking the entry deleted and zeroing both labels leaves two free clusters below FULL. A
        // search that simply started at the beginning of the FAT would pick these instead of
        // `next`.
        layout.SetSlot(0, 0, testing::DeletedSlot({ShortName("GAP.DAT"), 0x20, gap}));
        builder.SetLabel(gap, 0);
        builder.SetLabel(gap + 1, 0);
        dir = layout.AddDirectory(0, "FULL");
        layout.AddSlot(dir, testing::DeletedSlot({ShortName("OLD.TXT")}));  // slot 2
        while (layout.SlotCount(dir) < layout.Capacity(dir))
            layout.AddFile(dir, "E" + std::to_string(layout.SlotCount(dir)));
        layout.AddFile(0, "AFTER.DAT", 2);
        next = layout.NextFreeCluster();
        // Old contents in the cluster the directory will grow into.
        builder.WriteCluster(next, std::vector<std::uint8_t>(512, 0xAB));
    }
    ImageBuilder builder;
    DirectoryLayout layout;
    CLUSTER gap = 0, dir = 0, next = 0;
};

// On FAT16 FULL is cluster 4, with 2, 3 and 7 free. Cluster 3 is closer by distance, but the
// search goes upwards first and takes 7. Growth also wins over the deleted slot 2, which is reused
// only when no cluster is free.
TEST_P(FileChainTest, FullDirectoryGrowsByTheNearestFreeClusterBehindIt) {
    FullDirectory full(GetParam());
    TestVolume volume(full.builder);
    RDWRHandle h = volume.Handle();
    const std::uint32_t freeBefore = GetParam() == FAT32 ? FreeCount(h) : 0;

    DirectoryPosition pos{};
    ASSERT_EQ(AddDirectory(h, full.dir, &pos), TRUE);
    const SECTOR first = full.builder.FirstSectorOfCluster(full.next);
    EXPECT_EQ(SlotOf(pos), Slot(first, 0));
    EXPECT_EQ(Label(h, full.dir), full.next);
    EXPECT_EQ(Label(h, full.next), END_OF_CHAIN_LABEL);
    // The whole cluster is read, since leftover 0xAB bytes would otherwise be taken for directory
    // entries.
    const auto bytes = volume.ReadSectorBytes(first, full.builder.Geometry().sectorsPerCluster);
    EXPECT_EQ(bytes, std::vector<std::uint8_t>(bytes.size(), 0)) << "the new cluster is zeroed";
    if (GetParam() == FAT32) {
        EXPECT_EQ(FreeCount(h), freeBefore - 1);
    }
}

// Same directory, but with the gap and everything from `next` on marked used, so growth is
// impossible. Finding the deleted slot writes nothing; filling it is left to the caller.
TEST_P(FileChainTest, FullDirectoryOnAFullVolumeReusesItsFirstDeletedSlot) {
    FullDirectory full(GetParam());
    full.builder.SetLabel(full.gap, full.builder.EndOfChain());
    full.builder.SetLabel(full.gap + 1, full.builder.EndOfChain());
    FillFrom(full.builder, full.next);
    TestVolume volume(full.builder);
    DirectoryPosition pos{};
    testing::CountingRoute route(volume.Handle());
    EXPECT_EQ(AddDirectory(volume.Handle(), full.dir, &pos), TRUE);
    EXPECT_EQ(SlotOf(pos), SlotOf(full.layout.Position(full.dir, 2)));
    EXPECT_EQ(route.Writes(), 0u);
}

// A zero first byte ends a directory, so a new entry must go exactly at that end. Placed any
// later, it would not be seen by a reader that stops there.
TEST_P(FileChainTest, NeverUsedSlotsOfTheLastClusterAndAnEarlierEnd) {
    ImageBuilder builder(DefaultGeometry(GetParam()));
    DirectoryLayout layout(builder);
    const CLUSTER dir = layout.AddDirectory(0, "DIR");
    layout.AddFile(dir, "ONE.TXT");
    const CLUSTER two = layout.AddDirectory(0, "TWO", 2);  // the second cluster stays empty
    TestVolume volume(builder);
    DirectoryPosition pos{};
    EXPECT_EQ(AddDirectory(volume.Handle(), dir, &pos), TRUE);
    // Slots 0 and 1 hold the dot entries and slot 2 holds ONE.TXT, so slot 3 is the first unused
    // one.
    EXPECT_EQ(SlotOf(pos), SlotOf(layout.Position(dir, 3)));
    // TWO ends at slot 2 of its first cluster: a slot behind that end is not answered.
    EXPECT_EQ(AddDirectory(volume.Handle(), two, &pos), TRUE);
    EXPECT_EQ(SlotOf(pos), SlotOf(layout.Position(two, 2)));

    // Asked about the second cluster alone, the search ignores the earlier end and answers that
    // cluster's first slot, which is half the capacity of the two-cluster directory.
    EXPECT_EQ(GetLastEntryInCluster(volume.Handle(), layout.Chain(two)[1], &pos), TRUE);
    EXPECT_EQ(SlotOf(pos), SlotOf(layout.Position(two, layout.Capacity(two) / 2)));
}

TEST_P(FileChainTest, ExtensionTakesTheNearestFreeClusterAboveElseBelow) {
    ImageBuilder builder(DefaultGeometry(GetParam()));
    const CLUSTER last = builder.LabelsInFat() - 1;
    // On FAT32 cluster 2 is the root directory, so the filling starts behind it.
    const CLUSTER start = builder.FatType() == FAT32 ? 3 : 2;
    // With start 2, only 7 and 11 stay free. SetChain then replaces the labels of 9, last - 1 and
    // last, joining them into a chain that ends at the highest cluster of the volume.
    FillFrom(builder, start, {start + 5, start + 9});
    builder.SetChain({start + 7, last - 1, last});
    TestVolume volume(builder);
    RDWRHandle h = volume.Handle();

    CLUSTER added = 0;
    ASSERT_EQ(ExtendFileChain(h, start + 7, &added), TRUE);
    EXPECT_EQ(added, start + 9);  // nothing is free above the end: the nearest below
    EXPECT_EQ(Label(h, last), start + 9);
    EXPECT_EQ(Label(h, start + 9), END_OF_CHAIN_LABEL);
    // 11 is now taken, so a search from 8 finds nothing above and falls back to 7. The chain ends
    // up as 9, last - 1, last, 11, 7.
    EXPECT_EQ(FindFreeCluster(h, start + 6), start + 5);
    ASSERT_EQ(ExtendFileChain(h, last - 1, &added), TRUE);  // any cluster of the chain
    EXPECT_EQ(added, start + 5);
    // 0 stands for "none", which is unambiguous because clusters are numbered from 2. A full
    // volume makes the extension return FALSE, not FAIL.
    EXPECT_EQ(FindFreeCluster(h, 2), 0u);
    EXPECT_EQ(ExtendFileChain(h, start + 7, &added), FALSE);
}

TEST_P(FileChainTest, DamagedChainsAreNotExtended) {
    ImageBuilder builder(DefaultGeometry(GetParam()));
    const CLUSTER s = builder.FatType() == FAT32 ? 3 : 2;
    builder.SetLabel(s, s + 1);  // s + 1 is free: broken
    builder.SetLabel(s + 3, s + 4);
    builder.SetLabel(s + 4, s + 3);                      // a loop
    builder.SetLabel(s + 6, builder.LabelsInFat() + 5);  // leaves the volume
    TestVolume volume(builder);
    for (const CLUSTER from : {CLUSTER{0}, s, s + 3, s + 6}) {
        // Cleared on each round, so an error left by the previous start cluster cannot satisfy the
        // check. The start 0 covers a file that has no chain at all.
        ClearFTEerror();
        CLUSTER added = 0;
        testing::CountingRoute route(volume.Handle());
        EXPECT_EQ(ExtendFileChain(volume.Handle(), from, &added), FAIL) << from;
        EXPECT_EQ(GetFTEerror(), FTE_FILESYSTEM_BAD) << from;
        EXPECT_EQ(route.Writes(), 0u);
    }
}

// BUSY.DAT fills 2 to 4 on FAT12 and FAT16, and 3 to 5 on FAT32, so the new chain is cluster 5 or
// 6. The entry gains its first cluster while its size of 1234 stays as it was.
TEST_P(FileChainTest, NewChainForAnEmptyFile) {
    ImageBuilder builder(DefaultGeometry(GetParam()));
    DirectoryLayout layout(builder);
    layout.AddFile(0, "BUSY.DAT", 3);
    const CLUSTER busy = 2 + (GetParam() == FAT32);
    layout.AddSlot(0, ShortEntry{ShortName("EMPTY.TXT"), 0x20, 0, 1234});
    const DirectoryPosition empty = layout.Position(0, 1);
    const DirectoryPosition owner = layout.Position(0, 0);
    TestVolume volume(builder);
    RDWRHandle h = volume.Handle();

    CLUSTER added = 0;
    ASSERT_EQ(CreateFileChain(h, &empty, &added), TRUE);
    EXPECT_EQ(added, busy + 3);
    DirectoryEntry entry{};
    ASSERT_EQ(GetDirectory(h, &empty, &entry), TRUE);
    EXPECT_EQ(GetFirstCluster(&entry), added);
    EXPECT_EQ(entry.filesize, 1234u);
    EXPECT_EQ(Label(h, added), END_OF_CHAIN_LABEL);

    // An entry that owns a chain keeps it.
    testing::CountingRoute route(h);
    // Overwriting the first cluster of an entry that already has one would leave the old chain
    // without an owner, so the call fails before it writes.
    EXPECT_EQ(CreateFileChain(h, &owner, &added), FAIL);
    EXPECT_EQ(route.Writes(), 0u);
}

TEST_P(FileChainTest, NoFreeClusterNoNewChainAndNothingWritten) {
    ImageBuilder builder(DefaultGeometry(GetParam()));
    DirectoryLayout layout(builder);
    layout.AddFile(0, "EMPTY.TXT");
    // Starting at 2 also covers the FAT32 root; an end-of-chain label there still describes a
    // valid one-cluster directory.
    FillFrom(builder, 2);
    TestVolume volume(builder);
    const DirectoryPosition pos = layout.Position(0, 0);
    CLUSTER added = 0;
    testing::CountingRoute route(volume.Handle());
    EXPECT_EQ(CreateFileChain(volume.Handle(), &pos, &added), FALSE);
    EXPECT_EQ(route.Writes(), 0u);
}

TEST_F(FileChainOneType, Fat32HintAboveEveryFreeClusterStillFindsOne) {
    ImageBuilder builder(DefaultGeometry(FAT32));
    DirectoryLayout layout(builder);
    layout.AddFile(0, "EMPTY.TXT");
    FillFrom(builder, 3, {40});
    // The stored hints say one free cluster and a search start of 50000, while the only free
    // cluster is 40. The search has to wrap round to the low clusters instead of reporting a full
    // volume.
    builder.SetFSInfoHints(1, 50000);
    TestVolume volume(builder);
    const DirectoryPosition pos = layout.Position(0, 0);
    CLUSTER added = 0;
    EXPECT_EQ(CreateFileChain(volume.Handle(), &pos, &added), TRUE);
    EXPECT_EQ(added, 40u);
    EXPECT_EQ(FreeCount(volume.Handle()), 0u);
}

// Every write of a successful call failed in turn: the call fails and leaves
// the FAT and the directory as they were.
TEST_P(FileChainTest, WriteFailuresLeaveChainsAndEntriesAsTheyWere) {
    // Both ways of taking a cluster go through the same checks: a first chain for EMPTY.TXT, and
    // growth of the full directory.
    for (const bool create : {true, false}) {
        ImageBuilder builder(DefaultGeometry(GetParam()));
        DirectoryLayout layout(builder);
        const CLUSTER dir = layout.AddDirectory(0, "FULL");
        while (layout.SlotCount(dir) < layout.Capacity(dir))
            layout.AddFile(dir, "E" + std::to_string(layout.SlotCount(dir)));
        layout.AddFile(0, "EMPTY.TXT");
        const DirectoryPosition empty = layout.Position(0, 1);
        const CLUSTER next = layout.NextFreeCluster();

        // An undisturbed run on a volume of its own tells how many writes a success needs; that
        // number bounds the loop below.
        unsigned long writes = 0;
        {
            TestVolume volume(builder);
            testing::CountingRoute route(volume.Handle());
            CLUSTER added = 0;
            DirectoryPosition pos{};
            ASSERT_EQ(create ? CreateFileChain(volume.Handle(), &empty, &added)
                             : AddDirectory(volume.Handle(), dir, &pos),
                      TRUE);
            writes = route.Writes();
        }
        for (unsigned long k = 1; k <= writes; k++) {
            // A new volume for each k, so that every failure starts from the same undamaged state.
            TestVolume volume(builder);
            RDWRHandle h = volume.Handle();
            // Sector 1 is the FSInfo sector on FAT32, kept here to compare with the state after
            // the failure. Bytes 488 to 491 hold its free cluster count; only those are compared,
            // so the search hint may change.
            const auto fsinfo = volume.ReadSectorBytes(1);
            {
                testing::CountingRoute route(h);
                route.FailWriteAt(k);
                CLUSTER added = 0;
                DirectoryPosition pos{};
                EXPECT_EQ(create ? CreateFileChain(h, &empty, &added) : AddDirectory(h, dir, &pos),
                          FAIL)
                    << (create ? "create" : "grow") << ", write " << k << " failing";
            }
            EXPECT_EQ(Label(h, next), FREE_CLUSTER_LABEL) << k;
            EXPECT_EQ(Label(h, dir), END_OF_CHAIN_LABEL) << k;
            DirectoryEntry entry{};
            ASSERT_EQ(GetDirectory(h, &empty, &entry), TRUE);
            EXPECT_EQ(GetFirstCluster(&entry), 0u) << k;
            if (GetParam() == FAT32) {
                const auto now = volume.ReadSectorBytes(1);
                EXPECT_TRUE(std::equal(now.begin() + 488, now.begin() + 492, fsinfo.begin() + 488))
                    << "free count, write " << k;
            }
        }
    }
}

// A virtual file keeps its data in clusters the FAT still labels free, so a chain extension may
// pick one of them. The contents must then be moved before the cluster is handed over.
TEST_F(FileChainOneType, ClusterTakenFromAVirtualFileIsClearedFirst) {
    ImageBuilder builder(DefaultGeometry(FAT12));
    FillFrom(builder, 2, {100, 101});
    // The chain ends at 201 with nothing free above it, so the extension goes down to the nearest
    // free cluster, 101, which is the one the virtual file occupies. Only 100 is left for the file
    // to move to.
    builder.SetChain({200, 201});
    TestVolume volume(builder);
    RDWRHandle h = volume.Handle();

    VirtualDirectoryEntry* file = CreateVirtualFile(h);
    ASSERT_NE(file, nullptr);
    ASSERT_EQ(PrepareVirtualFile(file, 100), TRUE);
    ASSERT_EQ(file->start, 101u);  // the highest free cluster
    std::vector<char> data(100, 'v');
    ASSERT_EQ(WriteVirtualFile(file, 0, data.data(), 100), TRUE);
    ASSERT_EQ(RealyWriteVirtualFile(file, 0, data.data(), 100), TRUE);

    CLUSTER added = 0;
    ASSERT_EQ(ExtendFileChain(h, 200, &added), TRUE);
    EXPECT_EQ(added, 101u);
    EXPECT_EQ(file->start, 100u) << "the virtual file moved out of the cluster taken";
    std::vector<char> back(100);
    // Reading the data back shows that the contents moved along with the start cluster.
    ASSERT_EQ(RealyReadVirtualFile(file, 0, back.data(), 100), TRUE);
    EXPECT_EQ(back, data);
}

// Expects exactly one write per sector, each marked as data and not as FAT or directory area.
TEST_P(FileChainTest, InitialiseNewClusterZeroesEverySectorAsData) {
    ImageBuilder builder(DefaultGeometry(GetParam()));
    const CLUSTER c = 10;
    builder.WriteCluster(c, std::vector<std::uint8_t>(512, 0x77));
    TestVolume volume(builder);
    testing::CountingRoute route(volume.Handle());
    ASSERT_EQ(InitialiseNewCluster(volume.Handle(), c), TRUE);
    const unsigned spc = builder.Geometry().sectorsPerCluster;
    EXPECT_EQ(route.Writes(), spc);
    for (const testing::Transfer& t : route.Log()) EXPECT_TRUE(!t.write || t.area == WR_DATA);
    const auto bytes = volume.ReadSectorBytes(builder.FirstSectorOfCluster(c), spc);
    EXPECT_EQ(bytes, std::vector<std::uint8_t>(bytes.size(), 0));
    route.FailWriteAt(1);
    // A failed write gives FALSE here, whereas CreateFileChain and AddDirectory report a failed
    // write as FAIL. In those two FALSE means that there is no room.
    EXPECT_EQ(InitialiseNewCluster(volume.Handle(), c), FALSE);
}

}  // namespace
}  // namespace tidyfat
