/*
 * Checks which directory slots each of five filters takes, judged by the slot's name and
 * attribute. A FilterCase carries the slot and one expected answer per filter; Slot turns it into
 * a DirectoryEntry, which the parameterised test puts to all five. A hidden or system bit moves a
 * file or directory from the movable to the fixed side, while long-name and deleted slots belong
 * to none.
 */
#include "engine/directory/entry_filter.h"

#include <gtest/gtest.h>

#include <cstring>
#include <ostream>

namespace tidyfat {
namespace {

struct FilterCase {
    const char* name;      // of the case
    // Has to supply 8 bytes, padded with blanks, because Slot copies that many. The long-name
    // literal is split in two since \x41 followed directly by B would be read as one longer hex
    // escape.
    const char* filename;  // 8 bytes of the slot's name; the first may be 0xE5
    std::uint8_t attribute;
    // A plain label is true here yet false for both fixed and placed, so a movable entry is not
    // necessarily a placed one.
    bool movable;    // MOVABLE_ENTRIES
    bool fixed;      // FIXED_ENTRIES
    bool placed;     // PLACED_ENTRIES
    bool naming;     // NAMING_ENTRIES
    bool referring;  // REFERRING_ENTRIES
};

// GoogleTest finds this overload by the argument's type and prints the case name instead of the
// struct's bytes.
void PrintTo(const FilterCase& c, std::ostream* os) {
    *os << c.name;
}

DirectoryEntry Slot(const FilterCase& c) {
    DirectoryEntry entry{};
    std::memcpy(entry.filename, c.filename, 8);
    std::memcpy(entry.extension, "   ", 3);
    entry.attribute = c.attribute;
    return entry;
}

class EntryFilterTest : public ::testing::TestWithParam<FilterCase> {};

TEST_P(EntryFilterTest, EachWalkConsidersItsOwnEntries) {
    const FilterCase& c = GetParam();
    const DirectoryEntry entry = Slot(c);
    EXPECT_EQ(IsMovableEntry(entry), c.movable);
    // The filter has to agree with the separate predicate above in every case, so the two must
    // change together.
    EXPECT_EQ(IsEntryConsidered(entry, MOVABLE_ENTRIES), c.movable);
    EXPECT_EQ(IsEntryConsidered(entry, FIXED_ENTRIES), c.fixed);
    EXPECT_EQ(IsEntryConsidered(entry, PLACED_ENTRIES), c.placed);
    EXPECT_EQ(IsEntryConsidered(entry, NAMING_ENTRIES), c.naming);
    EXPECT_EQ(IsEntryConsidered(entry, REFERRING_ENTRIES), c.referring);
}

// name, filename, attribute: movable, fixed, placed, naming, referring
INSTANTIATE_TEST_SUITE_P(
    Slots, EntryFilterTest,
    ::testing::Values(
        FilterCase{"file", "FILE    ", FA_ARCH, true, false, true, true, true},
        FilterCase{"directory", "DIR     ", FA_DIREC, true, false, true, true, true},
        FilterCase{"readonly", "RO      ", FA_RDONLY, true, false, true, true, true},
        FilterCase{"hidden", "HID     ", FA_HIDDEN, false, true, true, true, true},
        FilterCase{"system", "SYS     ", FA_SYSTEM, false, true, true, true, true},
        FilterCase{"hidden_dir", "HDIR    ", FA_DIREC | FA_HIDDEN, false, true, true, true, true},
        FilterCase{"long_name",
                   "\x41"
                   "B      ",
                   FA_LFN, false, false, false, false, false},
        // A label is considered where only long names are passed over.
        FilterCase{"label", "LABEL   ", FA_LABEL, true, false, false, true, true},
        FilterCase{"hidden_label", "LABEL   ", FA_LABEL | FA_HIDDEN, false, false, false, true,
                   true},
        FilterCase{"deleted",
                   "\xE5"
                   "ILE    ",
                   FA_ARCH, false, false, false, false, false},
        FilterCase{"deleted_hidden",
                   "\xE5"
                   "ID     ",
                   FA_HIDDEN, false, false, false, false, false},
        FilterCase{"dot", ".       ", FA_DIREC, true, false, true, true, false},
        FilterCase{"dotdot", "..      ", FA_DIREC, true, false, true, true, false},
        FilterCase{"dot_hidden", ".       ", FA_DIREC | FA_HIDDEN, false, true, true, true, false}),
    [](const ::testing::TestParamInfo<FilterCase>& info) { return std::string(info.param.name); });

TEST(EntryFilter, DirectoryBitDecidesDirectories) {
    DirectoryEntry entry{};
    // With both bits set the entry still counts as a directory; the label bit does not overrule
    // it.
    entry.attribute = FA_DIREC | FA_LABEL;
    EXPECT_TRUE(IsDirectoryEntry(entry));
    entry.attribute = FA_ARCH;
    EXPECT_FALSE(IsDirectoryEntry(entry));
}

}  // namespace
}  // namespace tidyfat
