#include "engine/directory/entry_rotation.h"

#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "engine/directory/dir_entry.h"
#include "engine/directory/dir_lookup.h"
#include "engine/fat/fat_layout.h"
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
using testing::ShortName;
using testing::TestVolume;

using SlotBytes = std::array<std::uint8_t, 32>;

// Slots as readable text for the expectations: the 8 + 3 name of a short
// entry, "LFN n" for a long-name slot (n its sequence byte), and a mark when
// any of the other 21 bytes differs from what the short entry was made with.
struct Slots {
    std::vector<SlotBytes> bytes;
    bool operator==(const Slots&) const = default;
};
void PrintTo(const Slots& slots, std::ostream* out) {
    for (const SlotBytes& slot : slots.bytes) {
        if (slot[11] == 0x0F)
            *out << "[LFN " << static_cast<int>(slot[0]) << "]";
        else
            *out << "[" << std::string(slot.begin(), slot.begin() + 11) << "]";
    }
}

SlotBytes Short(const std::string& name, CLUSTER first = 0) {
    return testing::EncodeShortEntry(ShortEntry{ShortName(name), 0x20, first, 0});
}

// Where the directory lives: the root, or a subdirectory of the root.
struct Place {
    int fatType;
    bool inRoot;
};

void PrintTo(const Place& c, std::ostream* os) {
    *os << "FAT" << c.fatType << (c.inRoot ? " root" : " subdirectory");
}

class EntryRotationTest : public testing::EngineTest, public ::testing::WithParamInterface<Place> {
  protected:
    // Slots 0 .. 10 of the directory: in a subdirectory 0 and 1 are "." and
    // "..", in the root two files; then a two-slot long name with its short
    // entry (2 .. 4), M5, M6, M7, PLAIN.TXT (8), TAIL.TXT (9), LAST.TXT (10).
    void SetUp() override {
        EngineTest::SetUp();
        builder_.emplace(DefaultGeometry(GetParam().fatType));
        layout_.emplace(*builder_);
        if (GetParam().inRoot) {
            layout_->AddFile(0, "F0.TXT");
            layout_->AddFile(0, "F1.TXT");
        } else {
            dir_ = layout_->AddDirectory(0, "SUB");
        }
        const SlotBytes longShort = Short("LONGNA~1.TXT", 0);
        const std::uint8_t sum =
            CalculateSFNCheckSum(reinterpret_cast<const DirectoryEntry*>(longShort.data()));
        layout_->AddSlot(dir_, testing::LongNameSlot(2, true, "ame.txt", sum));
        layout_->AddSlot(dir_, testing::LongNameSlot(1, false, "a very long n", sum));
        layout_->AddSlot(dir_, longShort);
        for (const char* name : {"M5", "M6", "M7", "PLAIN.TXT", "TAIL.TXT", "LAST.TXT"})
            layout_->AddSlot(dir_, Short(name));
        volume_.emplace(*builder_);
        original_ = Read();
    }

    Slots Read() const {
        Slots slots;
        for (unsigned i = 0; i < layout_->SlotCount(dir_); i++) {
            const DirectoryPosition pos = layout_->Position(dir_, i);
            const auto sector = volume_->ReadSectorBytes(pos.sector);
            SlotBytes slot{};
            std::copy_n(sector.begin() + 32 * pos.offset, 32, slot.begin());
            slots.bytes.push_back(slot);
        }
        return slots;
    }
    // The original slots in the order of `indices`.
    Slots Arranged(const std::vector<unsigned>& indices) const {
        Slots slots;
        for (const unsigned i : indices) slots.bytes.push_back(original_.bytes[i]);
        return slots;
    }
    RDWRHandle Handle() const { return volume_->Handle(); }
    void Warm() const {
        DirectoryPosition pos{};
        ASSERT_EQ(GetNthDirectoryPosition(Handle(), dir_, 0, &pos), TRUE);
    }

    std::optional<ImageBuilder> builder_;
    std::optional<DirectoryLayout> layout_;
    std::optional<TestVolume> volume_;
    CLUSTER dir_ = 0;
    Slots original_;
};

INSTANTIATE_TEST_SUITE_P(Places, EntryRotationTest,
                         ::testing::Values(Place{FAT12, true}, Place{FAT12, false},
                                           Place{FAT16, true}, Place{FAT32, true},
                                           Place{FAT32, false}),
                         [](const auto& info) {
                             return "FAT" + std::to_string(info.param.fatType) +
                                    (info.param.inRoot ? "Root" : "Subdirectory");
                         });

TEST_P(EntryRotationTest, RotationsOfARange) {
    ASSERT_EQ(RotateEntriesRight(Handle(), dir_, 3, 7, 1), TRUE);
    EXPECT_EQ(Read(), Arranged({0, 1, 2, 6, 3, 4, 5, 7, 8, 9, 10}));
    ASSERT_EQ(RotateEntriesLeft(Handle(), dir_, 3, 7, 2), TRUE);
    EXPECT_EQ(Read(), Arranged({0, 1, 2, 4, 5, 6, 3, 7, 8, 9, 10}));
    ASSERT_EQ(RotateEntriesRight(Handle(), dir_, 3, 7, 1), TRUE);
    EXPECT_EQ(Read(), original_);
    testing::CountingRoute route(Handle());
    ASSERT_EQ(RotateEntriesRight(Handle(), dir_, 3, 7, 4), TRUE);
    ASSERT_EQ(RotateEntriesLeft(Handle(), dir_, 5, 6, 3), TRUE);
    EXPECT_EQ(route.Writes(), 0u) << "whole turns and one-slot ranges write nothing";
    EXPECT_EQ(Read(), original_);
    // A range past the directory's end is refused, the directory left alone.
    EXPECT_EQ(RotateEntriesRight(Handle(), dir_, 8, 13, 1), FALSE);
    EXPECT_EQ(Read(), original_);
}

TEST_P(EntryRotationTest, LongNameGroupsChangePlacesWithTheSlotsBetweenKept) {
    // The three-slot group at 2 and PLAIN.TXT at 8, slots 5 to 7 between them.
    ASSERT_EQ(SwapLFNEntries(Handle(), dir_, 2, 8), TRUE);
    EXPECT_EQ(Read(), Arranged({0, 1, 8, 5, 6, 7, 2, 3, 4, 9, 10}));
    // And back: a one-slot group first, the three-slot group behind it.
    ASSERT_EQ(SwapLFNEntries(Handle(), dir_, 2, 6), TRUE);
    EXPECT_EQ(Read(), original_);
    // Groups of equal length; neighbours without slots between them.
    ASSERT_EQ(SwapLFNEntries(Handle(), dir_, 5, 9), TRUE);
    EXPECT_EQ(Read(), Arranged({0, 1, 2, 3, 4, 9, 6, 7, 8, 5, 10}));
    ASSERT_EQ(SwapLFNEntries(Handle(), dir_, 9, 10), TRUE);
    EXPECT_EQ(Read(), Arranged({0, 1, 2, 3, 4, 9, 6, 7, 8, 10, 5}));
    ASSERT_EQ(SwapLFNEntries(Handle(), dir_, 4, 5), TRUE);
    EXPECT_EQ(Read(), Arranged({0, 1, 2, 3, 9, 4, 6, 7, 8, 10, 5}));
}

TEST_P(EntryRotationTest, OverlappingOrOpenEndedGroupsAreRefused) {
    testing::CountingRoute route(Handle());
    // The group starting at 2 runs to 4, past the second start at 3.
    EXPECT_EQ(SwapLFNEntries(Handle(), dir_, 2, 3), FALSE);
    EXPECT_EQ(SwapLFNEntries(Handle(), dir_, 8, 11), FALSE);  // no slot 11
    EXPECT_EQ(route.Writes(), 0u);
    EXPECT_EQ(Read(), original_);
}

// Every read and every write of a successful operation failed in turn: each
// time the operation fails and the directory is as it was before the call.
TEST_P(EntryRotationTest, FailuresPartWayLeaveTheDirectoryAsItWas) {
    using Operation = std::function<int()>;
    const std::vector<std::pair<const char*, Operation>> operations = {
        {"rotate right", [&] { return RotateEntriesRight(Handle(), dir_, 2, 9, 3); }},
        {"rotate left", [&] { return RotateEntriesLeft(Handle(), dir_, 2, 9, 2); }},
        {"longer group first", [&] { return SwapLFNEntries(Handle(), dir_, 2, 8); }},
        {"shorter group first", [&] { return SwapLFNEntries(Handle(), dir_, 5, 8); }},
        {"equal groups", [&] { return SwapLFNEntries(Handle(), dir_, 5, 9); }},
    };
    for (const auto& [name, operation] : operations) {
        // The counts are taken on a handle that has loaded the boot sector
        // and the FAT type already, as the handle of every failing run has.
        Warm();
        unsigned long reads = 0, writes = 0;
        {
            testing::CountingRoute route(Handle());
            ASSERT_EQ(operation(), TRUE) << name;
            reads = route.Reads();
            writes = route.Writes();
        }
        // A fresh volume with the directory as built.
        volume_.emplace(*builder_);
        Warm();
        ASSERT_EQ(Read(), original_);
        for (unsigned long k = 1; k <= writes; k++) {
            {
                testing::CountingRoute route(Handle());
                route.FailWriteAt(k);
                EXPECT_EQ(operation(), FALSE) << name << ", write " << k << " failing";
            }
            ASSERT_EQ(Read(), original_) << name << ", write " << k << " failing";
        }
        // Reads are many (every slot access walks the directory): every
        // seventh of them, and the last.
        std::vector<unsigned long> failing;
        for (unsigned long k = 1; k <= reads; k += 7) failing.push_back(k);
        if (failing.back() != reads) failing.push_back(reads);
        for (const unsigned long k : failing) {
            {
                testing::CountingRoute route(Handle());
                route.FailReadAt(k);
                EXPECT_EQ(operation(), FALSE) << name << ", read " << k << " failing";
            }
            ASSERT_EQ(Read(), original_) << name << ", read " << k << " failing";
        }
    }
}

}  // namespace
}  // namespace tidyfat
