#include "engine/directory/entry_list.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/directory/dir_traversal.h"
#include "engine/fat/fat_layout.h"
#include "engine/support/error_trace.h"
#include "engine/support/memory_budget.h"
#include "tests/support/counting_route.h"
#include "tests/support/directory_layout.h"
#include "tests/support/engine_state.h"
#include "tests/support/image_builder.h"

namespace tidyfat {
namespace {

using testing::DefaultGeometry;
using testing::DirectoryLayout;
using testing::ImageBuilder;
using testing::ShortEntry;
using testing::TestVolume;

// A small tree: the root holds A.TXT and DIR, DIR holds SUB and B.TXT, SUB
// holds C.TXT and EMPTY.TXT (no clusters). Every slot of the three directories
// is listed in walk order, one pass, and the list remembers where each lies.
class EntryListTest : public testing::EngineTest, public ::testing::WithParamInterface<int> {
  protected:
    void SetUp() override {
        testing::EngineTest::SetUp();
        builder_ = std::make_unique<ImageBuilder>(DefaultGeometry(GetParam()));
        layout_ = std::make_unique<DirectoryLayout>(*builder_);
        a_ = layout_->AddFile(0, "A.TXT", 2);
        dir_ = layout_->AddDirectory(0, "DIR");
        sub_ = layout_->AddDirectory(dir_, "SUB");
        b_ = layout_->AddFile(dir_, "B.TXT", 1);
        c_ = layout_->AddFile(sub_, "C.TXT", 1);
        layout_->AddFile(sub_, "EMPTY.TXT");
        volume_ = std::make_unique<TestVolume>(*builder_);
    }
    void TearDown() override {
        DestroyEntryList();
        SetMemoryBudget(DEFAULT_MEMORY_BUDGET);
        volume_.reset();
        testing::EngineTest::TearDown();
    }

    RDWRHandle Handle() const { return volume_->Handle(); }

    // Lists every slot of the tree into one group of pass 0 and commits.
    void ListTree() {
        StartEntryList(Handle());
        const std::uint32_t group = NewEntryGroup();
        ASSERT_NE(group, NO_LISTED_ENTRY);
        for (const CLUSTER directory : {CLUSTER{0}, dir_, sub_}) {
            for (const DirectoryPosition& pos : layout_->Slots(directory)) {
                DirectoryEntry entry{};
                ASSERT_EQ(GetDirectory(Handle(), &pos, &entry), TRUE);
                const std::uint32_t id = AddListedEntry(entry);
                ASSERT_NE(id, NO_LISTED_ENTRY);
                ASSERT_EQ(AddToEntryGroup(group, id), TRUE);
                positions_.push_back(pos);
            }
        }
        ASSERT_EQ(AppendEntryGroup(0, group), TRUE);
        EndEntryPass(0, TRUE, GetFTEerror());
        ASSERT_EQ(CommitEntryList(), TRUE);
    }

    // The id of the slot at that index of that directory.
    std::uint32_t IdOf(CLUSTER directory, unsigned index) const {
        const DirectoryPosition pos = layout_->Position(directory, index);
        for (std::uint32_t id = 0; id < positions_.size(); id++)
            if (DirectoryEquals(&positions_[id], &pos)) return id;
        ADD_FAILURE() << "slot not listed";
        return 0;
    }

    // Rewrites the first cluster of the slot, as a move does.
    void MoveFirstCluster(CLUSTER directory, unsigned index, CLUSTER to) {
        const DirectoryPosition pos = layout_->Position(directory, index);
        DirectoryEntry entry{};
        ASSERT_EQ(GetDirectory(Handle(), &pos, &entry), TRUE);
        SetFirstCluster(to, &entry);
        ASSERT_EQ(WriteDirectory(Handle(), &pos, &entry), TRUE);
    }

    // Every listed entry holds the first cluster its slot holds on disk.
    void ExpectInStepWithTheDisk() const {
        for (std::uint32_t id = 0; id < positions_.size(); id++) {
            DirectoryEntry entry{};
            ASSERT_EQ(GetDirectory(Handle(), &positions_[id], &entry), TRUE);
            EXPECT_EQ(GetListedEntry(id).first, GetFirstCluster(&entry)) << "entry " << id;
        }
    }

    // A free cluster far up the volume: on FAT32 its number needs the high word.
    CLUSTER FarCluster() const { return builder_->LabelsInFat() - 3; }

    std::unique_ptr<ImageBuilder> builder_;
    std::unique_ptr<DirectoryLayout> layout_;
    std::unique_ptr<TestVolume> volume_;
    std::vector<DirectoryPosition> positions_;
    CLUSTER a_ = 0, dir_ = 0, sub_ = 0, b_ = 0, c_ = 0;
};

INSTANTIATE_TEST_SUITE_P(AllTypes, EntryListTest, ::testing::Values(FAT12, FAT16, FAT32),
                         [](const auto& info) { return "FAT" + std::to_string(info.param); });

// Takes entries whose first cluster is at or above `from` and counts the calls.
struct Threshold {
    CLUSTER from;
    unsigned calls = 0;
};

int AtOrAbove(RDWRHandle, const ListedEntry& entry, void* context) {
    auto* threshold = static_cast<Threshold*>(context);
    threshold->calls++;
    return entry.first >= threshold->from ? TRUE : FALSE;
}

// The slots of DIR: ".", "..", SUB, B.TXT; of SUB: ".", "..", C.TXT, EMPTY.TXT.
TEST_P(EntryListTest, AMovedDirectoryMovesItsEntryItsDotAndTheDotDotOfItsSubdirectories) {
    ListTree();
    const CLUSTER to = FarCluster();
    // The engine rewrites the dot entries first, then the entry in the parent.
    MoveFirstCluster(dir_, 0, to);
    EXPECT_EQ(GetListedEntry(IdOf(0, 1)).first, to) << "DIR in the root";
    EXPECT_EQ(GetListedEntry(IdOf(dir_, 0)).first, to) << "DIR's \".\"";
    EXPECT_EQ(GetListedEntry(IdOf(sub_, 1)).first, to) << "SUB's \"..\"";
    EXPECT_EQ(GetListedEntry(IdOf(dir_, 2)).first, sub_) << "SUB stays";
    MoveFirstCluster(sub_, 1, to);
    MoveFirstCluster(0, 1, to);
    EXPECT_EQ(IsEntryListUsable(Handle()), TRUE);
    ExpectInStepWithTheDisk();
}

TEST_P(EntryListTest, AMoveTurnedBackTurnsTheEntriesBack) {
    ListTree();
    MoveFirstCluster(dir_, 0, FarCluster());
    MoveFirstCluster(dir_, 0, dir_);
    EXPECT_EQ(GetListedEntry(IdOf(0, 1)).first, dir_);
    EXPECT_EQ(GetListedEntry(IdOf(sub_, 1)).first, dir_);
    EXPECT_EQ(IsEntryListUsable(Handle()), TRUE);
    ExpectInStepWithTheDisk();
}

// A scan tests each entry once while nothing changes; an entry whose first
// cluster changed is tested again from its own place, however far back.
TEST_P(EntryListTest, ScansOnFromWhereItStoppedAndReturnsToAChangedEntry) {
    ListTree();
    const std::uint32_t entries = static_cast<std::uint32_t>(positions_.size());
    Threshold threshold{FarCluster()};
    std::uint32_t id = NO_LISTED_ENTRY;
    EXPECT_EQ(ScanEntryList(Handle(), 0, AtOrAbove, &threshold, &id), FALSE);
    EXPECT_EQ(threshold.calls, entries);
    threshold.calls = 0;
    EXPECT_EQ(ScanEntryList(Handle(), 0, AtOrAbove, &threshold, &id), FALSE);
    EXPECT_EQ(threshold.calls, 0u);

    MoveFirstCluster(dir_, 3, FarCluster());  // B.TXT
    EXPECT_EQ(ScanEntryList(Handle(), 0, AtOrAbove, &threshold, &id), TRUE);
    EXPECT_EQ(id, IdOf(dir_, 3));
    EXPECT_EQ(threshold.calls, 1u);
    // A taken entry is where the next scan starts.
    EXPECT_EQ(ScanEntryList(Handle(), 0, AtOrAbove, &threshold, &id), TRUE);
    EXPECT_EQ(id, IdOf(dir_, 3));
    EXPECT_EQ(threshold.calls, 2u);
    threshold.from = FarCluster() + 1;
    threshold.calls = 0;
    EXPECT_EQ(ScanEntryList(Handle(), 0, AtOrAbove, &threshold, &id), FALSE);
    EXPECT_EQ(threshold.calls, entries - IdOf(dir_, 3));
}

// A group that stands in its pass twice is met again from its first place.
TEST_P(EntryListTest, AGroupStandingTwiceIsScannedAgainFromItsFirstPlace) {
    StartEntryList(Handle());
    const std::uint32_t group = NewEntryGroup();
    std::vector<std::uint32_t> ids;
    for (const DirectoryPosition& pos : layout_->Slots(sub_)) {
        DirectoryEntry entry{};
        ASSERT_EQ(GetDirectory(Handle(), &pos, &entry), TRUE);
        ids.push_back(AddListedEntry(entry));
        ASSERT_EQ(AddToEntryGroup(group, ids.back()), TRUE);
    }
    DirectoryEntry file{};
    const DirectoryPosition apos = layout_->Position(0, 0);
    ASSERT_EQ(GetDirectory(Handle(), &apos, &file), TRUE);
    const std::uint32_t single = AddListedEntry(file);
    ASSERT_EQ(AppendEntryGroup(0, group), TRUE);
    ASSERT_EQ(AppendListedEntry(0, single), TRUE);
    ASSERT_EQ(AppendEntryGroup(0, group), TRUE);
    EndEntryPass(0, TRUE, GetFTEerror());
    ASSERT_EQ(CommitEntryList(), TRUE);

    Threshold threshold{FarCluster()};
    std::uint32_t id = NO_LISTED_ENTRY;
    EXPECT_EQ(ScanEntryList(Handle(), 0, AtOrAbove, &threshold, &id), FALSE);
    EXPECT_EQ(threshold.calls, 2 * ids.size() + 1);
    MoveFirstCluster(sub_, 2, FarCluster());  // C.TXT
    threshold.calls = 0;
    EXPECT_EQ(ScanEntryList(Handle(), 0, AtOrAbove, &threshold, &id), TRUE);
    EXPECT_EQ(id, ids[2]);
    EXPECT_EQ(threshold.calls, 1u);
}

// A pass ends as the walk that listed it ended; a failed walk's error code is
// set again when a scan reaches the end, and only when the walk had changed it.
TEST_P(EntryListTest, APassEndsAsItsWalkEnded) {
    StartEntryList(Handle());
    ClearFTEerror();
    EndEntryPass(0, TRUE, GetFTEerror());
    SetFTEerror(FTE_FILESYSTEM_BAD);
    EndEntryPass(1, FALSE, FTE_NO_ERROR);
    ASSERT_EQ(CommitEntryList(), TRUE);

    Threshold threshold{2};
    std::uint32_t id = NO_LISTED_ENTRY;
    ClearFTEerror();
    EXPECT_EQ(ScanEntryList(Handle(), 0, AtOrAbove, &threshold, &id), FALSE);
    EXPECT_EQ(GetFTEerror(), FTE_NO_ERROR);
    EXPECT_EQ(ScanEntryList(Handle(), 1, AtOrAbove, &threshold, &id), FAIL);
    EXPECT_EQ(GetFTEerror(), FTE_FILESYSTEM_BAD);

    StartEntryList(Handle());
    SetFTEerror(FTE_READ_ERR);
    EndEntryPass(0, FALSE, FTE_READ_ERR);
    ASSERT_EQ(CommitEntryList(), TRUE);
    SetFTEerror(FTE_WRITE_ERR);
    EXPECT_EQ(ScanEntryList(Handle(), 0, AtOrAbove, &threshold, &id), FAIL);
    EXPECT_EQ(GetFTEerror(), FTE_WRITE_ERR);
}

struct StaleCase {
    const char* name;
    bool stale;
    // Writes to the tree of the fixture: its layout, handle, a free cluster and SUB.
    std::function<void(DirectoryLayout&, RDWRHandle, CLUSTER, CLUSTER)> write;
};

void Rewrite(DirectoryLayout& layout, RDWRHandle h, CLUSTER directory, unsigned index,
             const std::function<void(DirectoryEntry&)>& change) {
    const DirectoryPosition pos = layout.Position(directory, index);
    DirectoryEntry entry{};
    ASSERT_EQ(ReadDirectorySlot(h, &pos, &entry), TRUE);
    change(entry);
    ASSERT_EQ(WriteDirectorySlot(h, &pos, &entry), TRUE);
}

class EntryListWrites : public EntryListTest {};

// Writes that change a walk's view in a way the list cannot follow make it
// stale; first-cluster moves and writes of the same bytes do not.
TEST_P(EntryListWrites, WritesTheListCannotFollowMakeItStale) {
    const std::vector<StaleCase> cases = {
        {"same bytes", false,
         [](DirectoryLayout& l, RDWRHandle h, CLUSTER, CLUSTER) {
             Rewrite(l, h, 0, 0, [](DirectoryEntry&) {});
         }},
        {"first cluster moved", false,
         [](DirectoryLayout& l, RDWRHandle h, CLUSTER to, CLUSTER) {
             Rewrite(l, h, 0, 0, [&](DirectoryEntry& e) { SetFirstCluster(to, &e); });
         }},
        {"first cluster moved onto another listed chain", true,
         [](DirectoryLayout& l, RDWRHandle h, CLUSTER, CLUSTER sub) {
             const CLUSTER other = l.Chain(sub).front();
             Rewrite(l, h, 0, 0, [&](DirectoryEntry& e) { SetFirstCluster(other, &e); });
         }},
        {"renamed", true,
         [](DirectoryLayout& l, RDWRHandle h, CLUSTER, CLUSTER) {
             Rewrite(l, h, 0, 0, [](DirectoryEntry& e) { e.filename[0] = 'Z'; });
         }},
        {"attribute", true,
         [](DirectoryLayout& l, RDWRHandle h, CLUSTER, CLUSTER) {
             Rewrite(l, h, 0, 0, [](DirectoryEntry& e) { e.attribute |= 0x02; });
         }},
        {"clusters given to an empty file", true,
         [](DirectoryLayout& l, RDWRHandle h, CLUSTER to, CLUSTER sub) {
             Rewrite(l, h, sub, 3, [&](DirectoryEntry& e) { SetFirstCluster(to, &e); });
         }},
        {"clusters taken away", true,
         [](DirectoryLayout& l, RDWRHandle h, CLUSTER, CLUSTER) {
             Rewrite(l, h, 0, 0, [](DirectoryEntry& e) { SetFirstCluster(0, &e); });
         }},
        {"deleted", true,
         [](DirectoryLayout& l, RDWRHandle h, CLUSTER, CLUSTER) {
             Rewrite(l, h, 0, 0, [](DirectoryEntry& e) { e.filename[0] = '\xE5'; });
         }},
        {"entry after the end marker", true,
         [](DirectoryLayout& l, RDWRHandle h, CLUSTER to, CLUSTER sub) {
             Rewrite(l, h, sub, 4, [&](DirectoryEntry& e) {
                 std::memcpy(e.filename, "NEW     TXT", 11);
                 SetFirstCluster(to, &e);
             });
         }},
        {"long-name slot", true,
         [](DirectoryLayout& l, RDWRHandle h, CLUSTER to, CLUSTER) {
             Rewrite(l, h, 0, 0, [&](DirectoryEntry& e) {
                 e.attribute = 0x0F;
                 SetFirstCluster(to, &e);
             });
         }},
        {"failed write", true,
         [](DirectoryLayout& l, RDWRHandle h, CLUSTER to, CLUSTER) {
             testing::CountingRoute route(h);
             route.FailWriteAt(1);
             const DirectoryPosition pos = l.Position(0, 0);
             DirectoryEntry entry{};
             ASSERT_EQ(GetDirectory(h, &pos, &entry), TRUE);
             SetFirstCluster(to, &entry);
             EXPECT_EQ(WriteDirectory(h, &pos, &entry), FALSE);
         }},
    };
    for (const StaleCase& c : cases) {
        SCOPED_TRACE(c.name);
        volume_ = std::make_unique<TestVolume>(*builder_);
        positions_.clear();
        ListTree();
        c.write(*layout_, Handle(), FarCluster(), sub_);
        EXPECT_EQ(IsEntryListUsable(Handle()), c.stale ? FALSE : TRUE);
        if (!c.stale) ExpectInStepWithTheDisk();
    }
}

INSTANTIATE_TEST_SUITE_P(AllTypes, EntryListWrites, ::testing::Values(FAT12, FAT16, FAT32),
                         [](const auto& info) { return "FAT" + std::to_string(info.param); });

// Another volume's writes are not this list's.
TEST_P(EntryListTest, WritesToAnotherVolumeLeaveTheListAlone) {
    ListTree();
    TestVolume other(*builder_);
    const DirectoryPosition pos = layout_->Position(0, 0);
    DirectoryEntry entry{};
    ASSERT_EQ(GetDirectory(other.Handle(), &pos, &entry), TRUE);
    entry.filename[0] = 'Z';
    ASSERT_EQ(WriteDirectory(other.Handle(), &pos, &entry), TRUE);
    EXPECT_EQ(IsEntryListUsable(Handle()), TRUE);
    EXPECT_EQ(IsEntryListUsable(other.Handle()), FALSE);
}

// The list takes its memory from the shared budget, gives it all back, and
// is not made where the budget has no room.
TEST_P(EntryListTest, TakesItsMemoryFromTheBudget) {
    const std::uint64_t before = GetMemoryBudgetInUse();
    ListTree();
    EXPECT_GT(GetMemoryBudgetInUse(), before);
    DestroyEntryList();
    EXPECT_EQ(GetMemoryBudgetInUse(), before);
    EXPECT_EQ(IsEntryListUsable(Handle()), FALSE);

    SetMemoryBudget(before);
    StartEntryList(Handle());
    DirectoryEntry entry{};
    const DirectoryPosition pos = layout_->Position(0, 0);
    ASSERT_EQ(GetDirectory(Handle(), &pos, &entry), TRUE);
    EXPECT_EQ(AddListedEntry(entry), NO_LISTED_ENTRY);
    EXPECT_EQ(NewEntryGroup(), NO_LISTED_ENTRY);
    EXPECT_EQ(CommitEntryList(), FALSE);
    DestroyEntryList();
    EXPECT_EQ(GetMemoryBudgetInUse(), before);
}

}  // namespace
}  // namespace tidyfat
