/*
 * Checks how a 32-byte FAT directory entry maps onto DirectoryEntry, and the helpers that classify
 * entries, split the first cluster number, count the entries of a long name and compute the short
 * name checksum. The tests build raw entry bytes, by hand or with EncodeShortEntry, and copy them
 * over the struct through Decode. A change in the struct's layout can therefore fail the helper
 * tests as well as the field test.
 */
#include "engine/directory/dir_entry.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>

#include "tests/support/engine_state.h"
#include "tests/support/image_builder.h"

namespace tidyfat {
namespace {

using DirEntryTest = testing::EngineTest;

// Copies the bytes rather than casting the pointer, which avoids alignment and aliasing trouble.
// The struct may be no larger than the 32 bytes of the array, since its size sets how much is
// read.
DirectoryEntry Decode(const std::array<std::uint8_t, 32>& bytes) {
    DirectoryEntry entry;
    std::memcpy(&entry, bytes.data(), sizeof entry);
    return entry;
}

// The name is given as on disk: eight characters and three of extension, padded with spaces and
// without a dot.
DirectoryEntry Named(const std::string& elevenBytes, std::uint8_t attributes = 0) {
    return Decode(testing::EncodeShortEntry({elevenBytes, attributes}));
}

TEST_F(DirEntryTest, FieldsSitWhereTheDiskHasThem) {
    std::array<std::uint8_t, 32> bytes{};
    // Each byte holds its offset plus one, so a value reveals where a field was read: attribute,
    // at offset 11, must be 12. Wider fields are little-endian: offsets 20 and 21 hold 0x15 and
    // 0x16, giving 0x1615 for firstclustHi.
    for (unsigned i = 0; i < 32; i++) bytes[i] = static_cast<std::uint8_t>(i + 1);
    // 14:15 time 23:59:58, 16:17 date 2107-12-31 (year 127).
    const std::uint16_t time = (23 << 11) | (59 << 5) | 29;
    const std::uint16_t date = (127 << 9) | (12 << 5) | 31;
    bytes[14] = time & 0xFF;
    bytes[15] = time >> 8;
    bytes[16] = date & 0xFF;
    bytes[17] = date >> 8;
    const DirectoryEntry entry = Decode(bytes);
    EXPECT_EQ(std::string(entry.filename, 8), std::string("\x01\x02\x03\x04\x05\x06\x07\x08"));
    EXPECT_EQ(std::string(entry.extension, 3), std::string("\x09\x0A\x0B"));
    EXPECT_EQ(entry.attribute, 12);
    EXPECT_EQ(entry.NTReserved, 13);
    EXPECT_EQ(entry.MilisecondStamp, 14);
    EXPECT_EQ(entry.timestamp.hours, 23);
    EXPECT_EQ(entry.timestamp.minute, 59);
    // Seconds are stored in steps of two, so 58 becomes 29 and fits the five bits left beside
    // hours and minutes.
    EXPECT_EQ(entry.timestamp.second, 29);
    EXPECT_EQ(entry.datestamp.year, 127);
    EXPECT_EQ(entry.datestamp.month, 12);
    EXPECT_EQ(entry.datestamp.day, 31);
    EXPECT_EQ(entry.LastAccessDate.day, 19 & 0x1F);
    EXPECT_EQ(entry.firstclustHi, 0x1615);
    EXPECT_EQ(entry.firstclustLo, 0x1C1B);
    EXPECT_EQ(entry.filesize, 0x201F1E1Du);
}

TEST_F(DirEntryTest, FirstClusterHalves) {
    // 65538 is 0x10002, the smallest kind of number that needs both halves: 1 in the high word, 2
    // in the low one.
    DirectoryEntry entry = Decode(testing::EncodeShortEntry({"FILE    BIN", 0, 65538}));
    EXPECT_EQ(entry.firstclustHi, 0x0001);
    EXPECT_EQ(entry.firstclustLo, 0x0002);
    EXPECT_EQ(GetFirstCluster(&entry), 65538u);
    SetFirstCluster(0x0ABCDEF1, &entry);
    EXPECT_EQ(entry.firstclustHi, 0x0ABC);
    EXPECT_EQ(entry.firstclustLo, 0xDEF1);
    // A small number after a large one shows that the high half is cleared; a leftover 0x0ABC
    // would make the result 0x0ABC012C instead of 300.
    SetFirstCluster(300, &entry);
    EXPECT_EQ(entry.firstclustHi, 0);
    EXPECT_EQ(GetFirstCluster(&entry), 300u);
}

// Attribute bits alone do not settle the state. A first byte of 0xE5 overrides the directory and
// label bits, 0x0F means a long name entry although it contains the label bit, and "." and ".." do
// not count as subdirectories, while .HIDDEN does.
TEST_F(DirEntryTest, StatesOfAnEntry) {
    struct Case {
        std::string name;
        std::uint8_t attributes;
        bool last, deleted, lfn, dot, dotdot, label, subdirectory;
    };
    // Built by length, because a string made from a literal of zero bytes would end at the first
    // one.
    const std::string end(11, '\0');
    const Case cases[] = {
        {end, 0, true, false, false, false, false, false, false},
        {"\xE5"
         "UBDIR     ",
         0x10, false, true, false, false, false, false, false},
        {"A          ", 0x0F, false, false, true, false, false, false, false},
        {".          ", 0x10, false, false, false, true, false, false, false},
        {"..         ", 0x10, false, false, false, false, true, false, false},
        {"MYLABEL    ", 0x08, false, false, false, false, false, true, false},
        {"\xE5"
         "YLABEL    ",
         0x08, false, true, false, false, false, false, false},
        {"SUBDIR     ", 0x10, false, false, false, false, false, false, true},
        {"HIDDEN     ", 0x12, false, false, false, false, false, false, true},
        // The directory bit decides, the label bit beside it notwithstanding.
        {"ODD        ", 0x18, false, false, false, false, false, true, true},
        {"FILE    TXT", 0x20, false, false, false, false, false, false, false},
        {".HIDDEN    ", 0x10, false, false, false, false, false, false, true},
    };
    for (const Case& c : cases) {
        const DirectoryEntry entry = Named(c.name, c.attributes);
        EXPECT_EQ(IsLastLabel(entry), c.last) << c.name;
        EXPECT_EQ(IsDeletedLabel(entry), c.deleted) << c.name;
        EXPECT_EQ(IsLFNEntry(entry), c.lfn) << c.name;
        EXPECT_EQ(IsCurrentDir(entry), c.dot) << c.name;
        EXPECT_EQ(IsPreviousDir(entry), c.dotdot) << c.name;
        EXPECT_EQ(IsVolumeLabel(entry), c.label) << c.name;
        EXPECT_EQ(IsSubdirectoryEntry(entry), c.subdirectory) << c.name;
    }
}

// The count runs forward from the given entry up to and including the first one that is not a long
// name entry. From group[0] that is three plus one; NEXT shows that it stops there.
TEST_F(DirEntryTest, EntryLengthCountsLongNameEntriesAndTheShortOne) {
    DirectoryEntry group[5] = {Named("A          ", 0x0F), Named("B          ", 0x0F),
                               Named("C          ", 0x0F), Named("LONGNA~1TXT", 0x20),
                               Named("NEXT    TXT", 0x20)};
    EXPECT_EQ(EntryLength(&group[0]), 4u);
    EXPECT_EQ(EntryLength(&group[2]), 2u);
    EXPECT_EQ(EntryLength(&group[3]), 1u);
}

TEST_F(DirEntryTest, ShortNameChecksum) {
    const DirectoryEntry readme = Named("README  TXT");
    EXPECT_EQ(CalculateSFNCheckSum(&readme), 0x73);
    // The checksum rotates the running byte right by one bit and adds the next character, modulo
    // 256. Eleven spaces give 0x20, 0x30, 0x38, 0x3C, 0x3E, 0x3F, 0xBF, 0xFF, 0x1F, 0xAF and
    // finally 0xF7, which exercises both the wrapped bit and the overflow.
    const DirectoryEntry blank = Named("           ");
    EXPECT_EQ(CalculateSFNCheckSum(&blank), 0xF7);
}

}  // namespace
}  // namespace tidyfat
