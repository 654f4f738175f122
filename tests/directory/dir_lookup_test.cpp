/*
 * Builds a small volume image for each FAT type and checks that directory lookups find the right
 * slot by index, name, path and wildcard. Tree records where it places each named entry, a
 * TestVolume made from its builder serves the image through a handle, and the engine's answers are
 * compared with the recorded slots. A CountingRoute laid over the handle logs sector transfers and
 * makes a chosen read fail, which separates an error from a plain miss.
 */
#include "engine/directory/dir_lookup.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "engine/fat/fat_layout.h"
#include "tests/support/counting_route.h"
#include "tests/support/directory_layout.h"
#include "tests/support/engine_state.h"
#include "tests/support/image_builder.h"
#include "tests/support/slot_recorder.h"

namespace tidyfat {
namespace {

using testing::ATTR_DIRECTORY;
using testing::ATTR_HIDDEN;
using testing::ATTR_SYSTEM;
using testing::DefaultGeometry;
using testing::DirectoryLayout;
using testing::ImageBuilder;
using testing::ShortEntry;
using testing::ShortName;
using testing::Slot;
using testing::SlotOf;
using testing::SlotRecorder;
using testing::TestVolume;

// Preset into a position before a lookup: getting sector 77, slot 7 back shows that the lookup
// wrote nothing to it.
constexpr Slot kUntouched{77, 7};

class DirLookupTest : public testing::EngineTest, public ::testing::WithParamInterface<int> {};

INSTANTIATE_TEST_SUITE_P(AllTypes, DirLookupTest, ::testing::Values(FAT12, FAT16, FAT32),
                         [](const auto& info) { return "FAT" + std::to_string(info.param); });

// Root: README.TXT, DIR1, EMPTY.TXT (no cluster), a long-name group, MAKEFILE;
// DIR1: FILE0.TXT, SUB, NOTES.TXT, a deleted A.TXT; SUB: DEEP.DAT.
struct Tree {
    // The order of the calls fixes the slot numbers. In the root README.TXT takes slot 0, DIR1 1,
    // EMPTY.TXT 2, the long-name slot 3 and MAKEFILE 4. In DIR1 the dot entries take 0 and 1, so
    // FILE0.TXT is 2, SUB 3, NOTES.TXT 4 and the deleted entry 5.
    explicit Tree(int fatType) : builder(DefaultGeometry(fatType)), layout(builder) {
        readme = File(0, "README.TXT", 1);
        dir1 = Directory(0, "DIR1");
        File(0, "EMPTY.TXT", 0);
        layout.AddSlot(0, testing::LongNameSlot(1, true, "makefile", 0x55));
        File(0, "MAKEFILE", 1);
        file0 = File(dir1, "FILE0.TXT", 2);
        sub = Directory(dir1, "SUB", ATTR_DIRECTORY | ATTR_HIDDEN);
        File(dir1, "NOTES.TXT", 1, ATTR_SYSTEM);
        deleted = layout.AddSlot(dir1, testing::DeletedSlot({ShortName("A.TXT"), 0x20, 0, 0}));
        File(sub, "DEEP.DAT", 1);
    }
    CLUSTER File(CLUSTER dir, const std::string& name, unsigned clusters,
                 std::uint8_t attributes = 0x20) {
        // SlotCount is the index the next entry will get, so the position is taken before the
        // entry is added; afterwards it would name the slot behind it.
        slots[name] = Slot(SlotOf(layout.Position(dir, layout.SlotCount(dir))));
        return layout.AddFile(dir, name, clusters, attributes);
    }
    CLUSTER Directory(CLUSTER dir, const std::string& name,
                      std::uint8_t attributes = ATTR_DIRECTORY) {
        slots[name] = Slot(SlotOf(layout.Position(dir, layout.SlotCount(dir))));
        return layout.AddDirectory(dir, name, 1, attributes);
    }
    std::vector<Slot> At(const std::vector<std::string>& names) const {
        std::vector<Slot> result;
        for (const std::string& name : names) result.push_back(slots.at(name));
        return result;
    }
    ImageBuilder builder;
    DirectoryLayout layout;
    std::map<std::string, Slot> slots;  // where each named entry lies
    CLUSTER readme = 0, dir1 = 0, file0 = 0, sub = 0;
    unsigned deleted = 0;  // slot of the deleted entry in DIR1
};

TEST_P(DirLookupTest, NthPositionOfEverySlotAndNoneBeyond) {
    Tree tree(GetParam());
    TestVolume volume(tree.builder);
    RDWRHandle h = volume.Handle();
    for (const CLUSTER dir : {CLUSTER{0}, tree.dir1}) {
        for (unsigned i = 0; i < tree.layout.SlotCount(dir); i++) {
            DirectoryPosition pos{kUntouched.first, kUntouched.second};
            ASSERT_EQ(GetNthDirectoryPosition(h, dir, i, &pos), TRUE);
            EXPECT_EQ(SlotOf(pos), SlotOf(tree.layout.Position(dir, i))) << dir << " slot " << i;
        }
        // Past the end marker, and far past the fixed root's last slot.
        for (const std::uint32_t n : {tree.layout.SlotCount(dir), 5000u, 70000u}) {
            DirectoryPosition pos{kUntouched.first, kUntouched.second};
            // An index without a slot still returns TRUE, so the unchanged position is the only
            // sign that nothing was found. A caller testing just the result would go on with a
            // stale position.
            EXPECT_EQ(GetNthDirectoryPosition(h, dir, n, &pos), TRUE);
            EXPECT_EQ(SlotOf(pos), kUntouched) << dir << " slot " << n;
        }
    }
}

TEST_P(DirLookupTest, NthSectorHoldsSlotSixteenTimesN) {
    ImageBuilder builder(DefaultGeometry(GetParam()));
    DirectoryLayout layout(builder);
    // The dot entries take slots 0 and 1 and the 20 files 2 to 21, so the end marker is slot 22.
    // With 16 slots to a 512-byte sector, sector 1 starts at slot 16 and is in use, while sector 2
    // starts at slot 32, beyond the marker though still inside the directory's clusters.
    const CLUSTER dir = layout.AddDirectory(0, "BIG", 3);
    for (int i = 0; i < 20; i++) layout.AddFile(dir, "F" + std::to_string(i));
    TestVolume volume(builder);
    char sector[512];
    ASSERT_EQ(GetNthDirectorySector(volume.Handle(), dir, 1, sector), TRUE);
    const auto expected = volume.ReadSectorBytes(layout.Position(dir, 16).sector);
    EXPECT_EQ(std::vector<std::uint8_t>(sector, sector + 512), expected);
    // Slot 32 lies past the end marker: nothing is read.
    testing::CountingRoute route(volume.Handle());
    EXPECT_EQ(GetNthDirectorySector(volume.Handle(), dir, 2, sector), FALSE);
    for (const testing::Transfer& t : route.Log())
        EXPECT_NE(t.lsect, layout.Position(dir, 32).sector);
}

TEST_P(DirLookupTest, NamesExistCaseBlindButAreLocatedExactly) {
    Tree tree(GetParam());
    TestVolume volume(tree.builder);
    RDWRHandle h = volume.Handle();
    EXPECT_EQ(LoFileNameExists(h, 0, "readme  ", "txt"), TRUE);
    EXPECT_EQ(LoFileNameExists(h, 0, "README  ", "DOC"), FALSE);
    EXPECT_EQ(LoFileNameExists(h, tree.dir1, "notes   ", "TXT"), TRUE);

    DirectoryPosition pos{kUntouched.first, kUntouched.second};
    // Unlike the existence check above, locating compares the name as given, so an existing name
    // in lower case is reported as not found.
    EXPECT_EQ(LocateFilePosition(h, 0, "readme  ", "txt", &pos), FALSE);
    EXPECT_EQ(SlotOf(pos), kUntouched);
    EXPECT_EQ(LocateFilePosition(h, 0, "README  ", "TXT", &pos), TRUE);
    EXPECT_EQ(SlotOf(pos), tree.slots.at("README.TXT"));

    testing::CountingRoute route(h);
    // The name is in no slot of the root, so a swallowed read error would come out as FALSE
    // instead of FAIL.
    route.FailReadAt(1);
    EXPECT_EQ(LoFileNameExists(h, 0, "NOTHERE ", "   "), FAIL);
    route.FailReadAt(1);
    EXPECT_EQ(LocateFilePosition(h, 0, "NOTHERE ", "   ", &pos), FAIL);
}

TEST_P(DirLookupTest, PathsLeadToTheirEntries) {
    Tree tree(GetParam());
    TestVolume volume(tree.builder);
    RDWRHandle h = volume.Handle();
    const Slot file0 = tree.slots.at("FILE0.TXT");
    const Slot deep = tree.slots.at("DEEP.DAT");
    const Slot sub = tree.slots.at("SUB");

    struct Case {
        const char* path;
        CLUSTER from;
        int result;
        Slot slot;
    };
    // In DIR1\SUB\..\FILE0.TXT the ".." slot of SUB leads back to DIR1, where the file is found. A
    // trailing backslash yields the entry of SUB itself, and an overlong name is a miss rather
    // than being cut to eight characters.
    const std::vector<Case> cases = {
        {"DIR1\\FILE0.TXT", 0, TRUE, file0},
        {"\\dir1/file0.txt", 0, TRUE, file0},
        {"FILE0.TXT", tree.dir1, TRUE, file0},
        {"\\FILE0.TXT", tree.dir1, TRUE, file0},  // stays relative
        {"DIR1\\SUB\\DEEP.DAT", 0, TRUE, deep},
        {"DIR1\\SUB\\", 0, TRUE, sub},
        {"DIR1\\SUB\\..\\FILE0.TXT", 0, TRUE, file0},
        {"DIR1\\.\\SUB\\DEEP.DAT", 0, TRUE, deep},
        {"EMPTY.TXT", 0, FALSE, kUntouched},             // owns no cluster
        {"DIR1\\..\\README.TXT", 0, FALSE, kUntouched},  // ".." names the root
        {"README.TXT\\X", 0, FALSE, kUntouched},         // a file is no directory
        {"DIR1\\MISSING.TXT", 0, FALSE, kUntouched},
        {"DIR1\\FILE0TOOLONG.TXT", 0, FALSE, kUntouched},
        {"DIR1\\.HIDDEN", 0, FALSE, kUntouched},
        {"", 0, FALSE, kUntouched},
        {"\\", 0, FALSE, kUntouched},
    };
    for (const Case& c : cases) {
        DirectoryPosition pos{kUntouched.first, kUntouched.second};
        EXPECT_EQ(LocateRelPathPosition(h, c.path, c.from, &pos), c.result) << c.path;
        EXPECT_EQ(SlotOf(pos), c.slot) << c.path;
    }
    DirectoryPosition pos{};
    EXPECT_EQ(LocatePathPosition(h, "\\DIR1\\SUB\\DEEP.DAT", &pos), TRUE);
    EXPECT_EQ(SlotOf(pos), deep);

    testing::CountingRoute route(h);
    // An unreadable sector on the way must give FAIL; FALSE would claim that the path does not
    // exist.
    route.FailReadAt(3);
    EXPECT_EQ(LocatePathPosition(h, "\\DIR1\\SUB\\DEEP.DAT", &pos), FAIL);
}

TEST_P(DirLookupTest, CountsByAttribute) {
    Tree tree(GetParam());
    TestVolume volume(tree.builder);
    RDWRHandle h = volume.Handle();
    // DIR1: ".", "..", FILE0.TXT (archive), SUB (directory, hidden), NOTES.TXT
    // (system), deleted A.TXT (archive).
    EXPECT_EQ(low_dircount(h, tree.dir1, 0xFF), 6);
    // An entry counts when it shares at least one bit with the mask: here ".", ".." and SUB, the
    // last in spite of its extra hidden bit. Likewise hidden or system below finds SUB by one bit
    // and NOTES.TXT by the other.
    EXPECT_EQ(low_dircount(h, tree.dir1, ATTR_DIRECTORY), 3);
    EXPECT_EQ(low_dircount(h, tree.dir1, 0x20), 2);
    EXPECT_EQ(low_dircount(h, tree.dir1, ATTR_HIDDEN | ATTR_SYSTEM), 2);
    // The long-name slot of the root counts whatever the mask.
    EXPECT_EQ(low_dircount(h, 0, 0), 1);
    EXPECT_EQ(low_dircount(h, 0, ATTR_DIRECTORY), 2);

    testing::CountingRoute route(h);
    // The result -1 keeps a failed count apart from a count of 0.
    route.FailReadAt(1);
    EXPECT_EQ(low_dircount(h, tree.dir1, 0xFF), -1);
}

TEST_P(DirLookupTest, WildcardWalksMatchingEntriesOfTheNamedDirectory) {
    Tree tree(GetParam());
    TestVolume volume(tree.builder);
    RDWRHandle h = volume.Handle();
    // The deleted A.TXT is passed too (its name begins with 0xE5).
    const Slot deleted = SlotOf(tree.layout.Position(tree.dir1, tree.deleted));
    // Kept in slot order, 2, 4 and then 5 of DIR1, because the recorded slots are compared as a
    // sequence.
    std::vector<Slot> texts = tree.At({"FILE0.TXT", "NOTES.TXT"});
    texts.push_back(deleted);

    struct Case {
        const char* path;
        CLUSTER from;
        int result;
        std::vector<Slot> slots;
    };
    // The pattern *.* in SUB yields DEEP.DAT alone, so the two dot entries are left out. A missing
    // directory, or a file in its place, gives FALSE without one call to the callback.
    const std::vector<Case> cases = {
        {"*.TXT", tree.dir1, TRUE, texts},
        {"DIR1\\*.TXT", 0, TRUE, texts},
        {"dir1/s*", 0, TRUE, tree.At({"SUB"})},
        {"\\*.", 0, TRUE, tree.At({"DIR1", "MAKEFILE"})},  // blank extensions only
        {"SUB\\*.*", tree.dir1, TRUE, tree.At({"DEEP.DAT"})},
        {"NOWHERE\\*.*", 0, FALSE, {}},
        {"README.TXT\\*.*", 0, FALSE, {}},
    };
    for (const Case& c : cases) {
        SlotRecorder recorder;
        recorder.answer = FALSE;  // not looked at: the walk goes on
        // The walk is given the address of this pointer, so both the pointer and the recorder must
        // live until it returns.
        void* context = &recorder;
        EXPECT_EQ(WalkWildcardPath(h, c.path, c.from, testing::RecordSlot, &context), c.result)
            << c.path;
        EXPECT_EQ(recorder.slots, c.slots) << c.path;
    }

    SlotRecorder recorder;
    void* context = &recorder;
    testing::CountingRoute route(h);
    route.FailReadAt(2);
    EXPECT_EQ(WalkWildcardPath(h, "*.*", tree.dir1, testing::RecordSlot, &context), FAIL);
}

}  // namespace
}  // namespace tidyfat
