/*
 * Exercises the tracing from a directory slot or a cluster number up to the root, giving a full
 * path, and the single step to the parent's entry. The tests first build a small image in memory,
 * note the slots and clusters they will ask about, and then open a volume on it. The expected
 * paths and positions thus come from the layout helper and not from the traced code. Later tests
 * damage the parent links, alter the handle or fail single reads, and expect the trace to report
 * failure.
 */
#include "engine/directory/path_trace.h"

#include <gtest/gtest.h>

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

using testing::ATTR_DIRECTORY;
using testing::DefaultGeometry;
using testing::DirectoryLayout;
using testing::ImageBuilder;
using testing::ShortEntry;
using testing::ShortName;
using testing::Slot;
using testing::SlotOf;
using testing::TestVolume;

class PathTraceTest : public testing::EngineTest, public ::testing::WithParamInterface<int> {};
// Separate from the parameterized fixture because its test changes a handle field that matters for
// a root of fixed size, so it runs on FAT16 alone.
class PathTraceOneType : public testing::EngineTest {};

INSTANTIATE_TEST_SUITE_P(AllTypes, PathTraceTest, ::testing::Values(FAT12, FAT16, FAT32),
                         [](const auto& info) { return "FAT" + std::to_string(info.param); });

// Root: NAME.EXT, MAKEFILE, DIR1; DIR1: SECOND; SECOND (two clusters, the
// second one holding DEEP.DAT): DEEP.DAT, a file of four clusters.
struct Tree {
    // Each position is noted just before its entry is added, since the slot count at that moment
    // is the index the new entry will get. Swapping such a pair of lines would make the position
    // point one slot too far.
    explicit Tree(int fatType) : builder(DefaultGeometry(fatType)), layout(builder) {
        name = Slot(layout, 0);
        layout.AddFile(0, "NAME.EXT", 1);
        makefile = Slot(layout, 0);
        layout.AddFile(0, "MAKEFILE", 2);
        dir1 = layout.AddDirectory(0, "DIR1");
        second = layout.AddDirectory(dir1, "SECOND", 2);
        // The filler files use up the first of SECOND's two clusters, so DEEP.DAT gets the first
        // slot of the second one. A trace from there has to find the start of the directory's
        // chain before it can read the ".." entry.
        while (layout.SlotCount(second) < layout.Capacity(second) / 2)
            layout.AddFile(second, "F" + std::to_string(layout.SlotCount(second)));
        deep = Slot(layout, second);
        deepFirst = layout.AddFile(second, "DEEP.DAT", 4);
    }
    // Gives the next slot to be filled, not the last one in use. Inside Tree this name hides the
    // Slot type that the tests use for comparisons.
    static DirectoryPosition Slot(const DirectoryLayout& layout, CLUSTER dir) {
        return layout.Position(dir, layout.SlotCount(dir));
    }
    // The builder has to stay declared before the layout: members are constructed in this order,
    // and the layout is constructed from the builder.
    ImageBuilder builder;
    DirectoryLayout layout;
    CLUSTER dir1 = 0, second = 0, deepFirst = 0;
    DirectoryPosition name{}, makefile{}, deep{};
};

// Returns the text and passes the result code out through the pointer, so one call can be checked
// for both. The buffer starts as all 'x', so a zero found in it was put there by the trace.
// Building the returned string needs that zero after a failed trace too, and size must not be 0.
std::string Trace(RDWRHandle h, const DirectoryPosition& pos, int* result, std::size_t size = 256) {
    std::vector<char> text(size, 'x');
    *result = TraceFullPathName(h, &pos, text.data(), size);
    return text.data();
}

TEST_P(PathTraceTest, FullPathsFromTheRootDown) {
    Tree tree(GetParam());
    TestVolume volume(tree.builder);
    RDWRHandle h = volume.Handle();
    int result = 0;
    EXPECT_EQ(Trace(h, tree.name, &result), "\\NAME.EXT");
    EXPECT_EQ(result, TRUE);
    EXPECT_EQ(Trace(h, tree.makefile, &result), "\\MAKEFILE");
    EXPECT_EQ(result, TRUE);
    EXPECT_EQ(Trace(h, tree.deep, &result), "\\DIR1\\SECOND\\DEEP.DAT");
    EXPECT_EQ(result, TRUE);
    // The text and its zero fill the buffer exactly; one byte less is too little.
    EXPECT_EQ(Trace(h, tree.deep, &result, 22), "\\DIR1\\SECOND\\DEEP.DAT");
    EXPECT_EQ(result, TRUE);
    // The path has 1 + 4 + 1 + 6 + 1 + 8 = 21 characters, so 22 bytes hold it with its zero and 21
    // do not. The length check after the refused call shows that even then a zero lies within the
    // 21 bytes.
    std::vector<char> small(21, 'x');
    EXPECT_EQ(TraceFullPathName(h, &tree.deep, small.data(), small.size()), FALSE);
    EXPECT_LT(std::string(small.data()).size(), small.size());
}

TEST_P(PathTraceTest, AnyClusterOfAChainNamesItsFile) {
    Tree tree(GetParam());
    TestVolume volume(tree.builder);
    RDWRHandle h = volume.Handle();
    char text[128];
    ASSERT_EQ(TraceClusterPathName(h, tree.deepFirst + 2, text, sizeof text), TRUE);
    EXPECT_STREQ(text, "\\DIR1\\SECOND\\DEEP.DAT");
    ASSERT_EQ(TraceClusterPathName(h, tree.layout.Chain(tree.second)[1], text, sizeof text), TRUE);
    EXPECT_STREQ(text, "\\DIR1\\SECOND");
    EXPECT_EQ(TraceClusterPathName(h, 0, text, sizeof text), FALSE);
    // A free cluster belongs to no file.
    EXPECT_EQ(TraceClusterPathName(h, tree.layout.NextFreeCluster(), text, sizeof text), FALSE);

    DirectoryPosition pos{};
    EXPECT_EQ(GetSurroundingFile(h, tree.deepFirst + 3, &pos), TRUE);
    EXPECT_EQ(SlotOf(pos), SlotOf(tree.deep));
    // The answer is the first cluster of SECOND, although the slot itself lies in the second
    // cluster of that chain.
    EXPECT_EQ(GetSurroundingCluster(h, &tree.deep), tree.second);
}

TEST_P(PathTraceTest, PreviousDirectoryOfASlot) {
    Tree tree(GetParam());
    TestVolume volume(tree.builder);
    RDWRHandle h = volume.Handle();
    DirectoryPosition previous{77, 7};
    ASSERT_EQ(TracePreviousDir(h, &tree.deep, &previous), TRUE);
    // Slots 0 and 1 of DIR1 are "." and "..", so SECOND's entry is slot 2. In the root, slot 2 is
    // DIR1, behind NAME.EXT and MAKEFILE.
    EXPECT_EQ(SlotOf(previous), SlotOf(tree.layout.Position(tree.dir1, 2)));
    // Input and output are the same object here, so the function must be done with the slot it was
    // given before it stores the result.
    ASSERT_EQ(TracePreviousDir(h, &previous, &previous), TRUE);
    EXPECT_EQ(SlotOf(previous), SlotOf(tree.layout.Position(0, 2)));
    // No entry names the root, fixed or not.
    DirectoryPosition untouched{77, 7};
    // Reaching the root gives FALSE and leaves the output alone, while a damaged tree or a failed
    // root test gives FAIL. Callers can tell the two apart.
    EXPECT_EQ(TracePreviousDir(h, &previous, &untouched), FALSE);
    EXPECT_EQ(SlotOf(untouched), Slot(77, 7));
}

TEST_P(PathTraceTest, DamagedTreesEndTheTraceWithFailure) {
    // SECOND's ".." names the root, which holds no entry for SECOND.
    Tree orphan(GetParam());
    orphan.layout.SetSlot(orphan.second, 1,
                          testing::EncodeShortEntry({ShortName(".."), ATTR_DIRECTORY, 0}));
    TestVolume volume(orphan.builder);
    int result = 0;
    (void)Trace(volume.Handle(), orphan.deep, &result);
    EXPECT_EQ(result, FALSE);
    EXPECT_EQ(GetFTEerror(), FTE_FILESYSTEM_BAD);
    DirectoryPosition previous{};
    EXPECT_EQ(TracePreviousDir(volume.Handle(), &orphan.deep, &previous), FAIL);

    // A and B name each other as parent and each holds the other's entry: the
    // climb never reaches the root. It ends when the buffer is full, or, with
    // a buffer larger than the climb can fill, after as many steps as the
    // volume has clusters (FAT12).
    ImageBuilder builder(DefaultGeometry(GetParam()));
    DirectoryLayout layout(builder);
    const CLUSTER a = layout.AddDirectory(0, "A");
    const CLUSTER b = layout.AddDirectory(a, "B");
    layout.AddSlot(b, ShortEntry{ShortName("A"), ATTR_DIRECTORY, a});
    layout.SetSlot(a, 1, testing::EncodeShortEntry({ShortName(".."), ATTR_DIRECTORY, b}));
    const DirectoryPosition file = layout.Position(a, layout.SlotCount(a));
    layout.AddFile(a, "FILE.TXT", 1);
    TestVolume loop(builder);
    // A step adds two characters, "\A" or "\B", in front of the nine of "\FILE.TXT". With 256
    // bytes there is room for 123 steps. A FAT12 volume has at most 4084 clusters, so its climb
    // could fill no more than about 8200 of the 16384 bytes and has to be ended by the step count.
    for (const std::size_t size : {std::size_t{256}, std::size_t{1} << 14}) {
        ClearFTEerror();
        (void)Trace(loop.Handle(), file, &result, size);
        EXPECT_EQ(result, FALSE) << size;
    }
}

TEST_F(PathTraceOneType, RootTestThatFailsEndsTheTrace) {
    Tree tree(FAT16);
    TestVolume volume(tree.builder);
    RDWRHandle h = volume.Handle();
    int result = 0;
    // This trace succeeds before the handle is touched, so the failure below can only come from
    // the changed field.
    ASSERT_EQ(Trace(h, tree.deep, &result), "\\DIR1\\SECOND\\DEEP.DAT");
    // A boot sector naming no root entries makes the root test fail.
    h->NumberOfFiles = 0;
    (void)Trace(h, tree.deep, &result);
    EXPECT_EQ(result, FALSE);
    DirectoryPosition previous{};
    EXPECT_EQ(TracePreviousDir(h, &tree.deep, &previous), FAIL);
}

TEST_P(PathTraceTest, ReadFailuresEndTheTrace) {
    Tree tree(GetParam());
    TestVolume volume(tree.builder);
    RDWRHandle h = volume.Handle();
    int result = 0;
    // The first trace builds the reference tables; the counted one finds them built.
    ASSERT_EQ(Trace(h, tree.deep, &result), "\\DIR1\\SECOND\\DEEP.DAT");
    unsigned long reads = 0;
    {
        testing::CountingRoute route(h);
        ASSERT_EQ(Trace(h, tree.deep, &result), "\\DIR1\\SECOND\\DEEP.DAT");
        reads = route.Reads();
    }
    // Read numbers start at 1 and a new route counts from the beginning, so the loop fails each
    // counted read once, the last included.
    for (unsigned long k = 1; k <= reads; k++) {
        testing::CountingRoute route(h);
        route.FailReadAt(k);
        (void)Trace(h, tree.deep, &result);
        EXPECT_EQ(result, FALSE) << "read " << k << " failing";
    }
}

// The limit includes the closing zero: "ABCDEF" takes 7 of the 8 bytes, "XY" would need 9 and is
// refused with the text unchanged, and a single backslash fills the buffer exactly.
TEST(AddToFrontOfStringTest, PrependsWhatFits) {
    char text[8] = "DEF";
    EXPECT_EQ(AddToFrontOfString(text, sizeof text, "ABC"), TRUE);
    EXPECT_STREQ(text, "ABCDEF");
    EXPECT_EQ(AddToFrontOfString(text, sizeof text, "XY"), FALSE);
    EXPECT_STREQ(text, "ABCDEF");
    EXPECT_EQ(AddToFrontOfString(text, sizeof text, "\\"), TRUE);
    EXPECT_STREQ(text, "\\ABCDEF");
}

}  // namespace
}  // namespace tidyfat
