// Runs the built Docbind as a user would: files in a scratch directory, arguments,
// standard output, exit status and the help file byte for byte.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "docbind/help_checksum.h"
#include "tests/docbind/docbind_files.h"

namespace tidyfat::docbind {
namespace {

using testing::RunDocbind;
using testing::ScratchDir;

using Files = std::vector<std::pair<std::string, std::string>>;

// The help file has to be the last argument, because ReportsAndStops reads back whatever
// arguments.back() names.
const std::vector<std::string> kDefaultArguments{"list.txt", "help.bin"};

// The three sample texts: 5, 0 and 7 bytes.
const Files kSampleTexts{{"a.txt", "hello"}, {"b.txt", ""}, {"c.txt", "goodbye"}};

// One entry of the index table. Offsets count from the start of the help file and end is one past
// the last byte, so length is end minus start in a finished slot. A slot that was not filled is
// all zeros.
struct Slot {
    std::uint32_t start = 0;
    std::uint32_t end = 0;
    std::uint32_t length = 0;
};

// Writes the low byte first: 300 in two bytes becomes 2C 01. Higher bytes that do not fit in size
// are dropped.
void AppendLE(std::string& bytes, std::uint32_t value, int size) {
    for (int i = 0; i < size; i++) bytes.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

// The count and index table of a help file with these slots.
std::string Index(const std::vector<Slot>& slots) {
    // The result has 2 + 12 * n bytes for n slots, which is also the offset of the first text: 14
    // for one slot, 26 for two, 38 for three.
    std::string bytes;
    AppendLE(bytes, static_cast<std::uint32_t>(slots.size()), 2);
    for (const Slot& slot : slots) {
        AppendLE(bytes, slot.start, 4);
        AppendLE(bytes, slot.end, 4);
        AppendLE(bytes, slot.length, 4);
    }
    return bytes;
}

std::uint16_t SumOf(const std::string& bytes) {
    return ChecksumOf(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

// The checksum covers the index and the texts but not its own two bytes, which go last.
// StoredChecksum may differ from the plain sum: a sum of 0 is stored as 1.
std::string Sealed(const std::string& body) {
    std::string bytes = body;
    AppendLE(bytes, StoredChecksum(SumOf(body)), 2);
    return bytes;
}

std::string ChecksumLine(const std::string& body) {
    char line[32];
    // %X prints upper-case digits without leading zeros, so a stored 1 shows as "1" and not
    // "0001".
    std::snprintf(line, sizeof line, "Checksum = %X\n", StoredChecksum(SumOf(body)));
    return line;
}

std::string Repeated(const std::string& line, long times) {
    std::string text;
    for (long i = 0; i < times; i++) text += line;
    return text;
}

TEST(DocbindSyntax, WrongArgumentCountPrintsSyntax) {
    const std::string syntax =
        "\nDocbind 0.2\nHelp utility to combine text files in one large help file.\n\n"
        "Syntax:\n\tDocbind <listfile> <helpfile>\n\n"
        "listfile: file containing a list of the files that have to be included\n"
        "helpfile: file to contain the output\n";
    // Anything but two arguments counts as a request for help: the run prints the syntax, ends
    // with status 0 and creates no help file, even when a help file name was among the arguments.
    const std::vector<std::vector<std::string>> argument_lists{
        {}, {"list.txt"}, {"list.txt", "help.bin", "extra"}};
    for (const auto& arguments : argument_lists) {
        ScratchDir dir;
        const auto run = RunDocbind(dir.path(), arguments);
        EXPECT_EQ(run.status, 0) << arguments.size() << " arguments";
        EXPECT_EQ(run.output, syntax) << arguments.size() << " arguments";
        EXPECT_FALSE(dir.Read("help.bin"));
    }
}

TEST(DocbindBuild, ListOfCommentsAndBlankLinesGivesEmptyHelpFile) {
    ScratchDir dir;
    // Blanks before the # do not stop a line from being a comment, so "0:a.txt" is not an entry
    // here. With no entries the help file is created but stays at zero bytes, without a count or a
    // checksum.
    dir.Write("list.txt", "# help texts\n\n   \t\r\n\t# 0:a.txt\n");
    const auto run = RunDocbind(dir.path(), kDefaultArguments);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.output, "");
    EXPECT_EQ(dir.Read("help.bin"), std::optional<std::string>(""));
}

TEST(DocbindBuild, ThreeEntriesOfFiveZeroAndSevenBytes) {
    ScratchDir dir;
    for (const auto& [name, text] : kSampleTexts) dir.Write(name, text);
    dir.Write("list.txt", "0:a.txt\n1:b.txt\n2:c.txt\n");
    const auto run = RunDocbind(dir.path(), kDefaultArguments);
    ASSERT_EQ(run.status, 0) << run.output;

    // The index takes 2 + 3 * 12 = 38 bytes, so "hello" lies at 38 to 43, the empty text starts
    // and ends at 43, and "goodbye" runs from 43 to 50. The two checksum bytes bring the file to
    // 52.
    const std::string body = Index({{38, 43, 5}, {43, 43, 0}, {43, 50, 7}}) + "hellogoodbye";
    const std::string stored = Sealed(body);
    EXPECT_EQ(stored.size(), 52u);
    EXPECT_EQ(dir.Read("help.bin"), stored);
    EXPECT_EQ(run.output,
              "Adding text file: a.txt\nAdding text file: b.txt\nAdding text file: c.txt\n" +
                  ChecksumLine(body));
}

// A successful build: the help file is `body` followed by its checksum.
struct BuildCase {
    // Also used as the name of the test, so it must be unique in the suite and consist of letters,
    // digits and underscores.
    std::string name;
    Files texts;
    std::string list;
    // Kept without the checksum, because the test derives both the stored bytes and the printed
    // line from it.
    std::string body;
    std::string added;  // the "Adding text file" lines
};

// GoogleTest finds this by argument lookup and prints the name of a failing case instead of its
// raw bytes.
void PrintTo(const BuildCase& c, std::ostream* os) {
    *os << c.name;
}

class DocbindBuilds : public ::testing::TestWithParam<BuildCase> {};

TEST_P(DocbindBuilds, WritesIndexTextsAndChecksum) {
    const BuildCase& c = GetParam();
    ScratchDir dir;
    for (const auto& [name, text] : c.texts) dir.Write(name, text);
    dir.Write("list.txt", c.list);
    const auto run = RunDocbind(dir.path(), kDefaultArguments);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.output, c.added + ChecksumLine(c.body));
    EXPECT_EQ(dir.Read("help.bin"), Sealed(c.body));
}

const std::string kSampleBody = Index({{38, 43, 5}, {43, 43, 0}, {43, 50, 7}}) + "hellogoodbye";
// Larger than a stream buffer, so that it reaches the disk while it is written.
const std::string kBigText = Repeated("0123456789", 1000);
// These lines follow the order of the list, so they suit only lists that name a, b and c in that
// order.
const std::string kSampleAdded =
    "Adding text file: a.txt\nAdding text file: b.txt\nAdding text file: c.txt\n";

// The count comes from the number of entries, not from the highest number used. Two entries for
// number 0 give two slots: texts start at 26, slot 0 ends up with the later one at 31 to 38, and
// slot 1 stays zero. When the help file lists itself, 10026 bytes exist as its copy starts, so it
// ends at 20052. The copied index shows slot 1 as {10026, 0, 0}, since a start is written before
// its text is copied, and the end and length afterwards.
INSTANTIATE_TEST_SUITE_P(
    Lists, DocbindBuilds,
    ::testing::Values(
        BuildCase{"BlanksCommentsAndLineEndsAroundEntries", kSampleTexts,
                  "# help texts\r\n\n  0:a.txt \t\r\n\t1:b.txt\n   # 5:skipped.txt\n\t \r\n"
                  "2:c.txt",
                  kSampleBody, kSampleAdded},
        BuildCase{"SlotsFollowNumbersTextsFollowList", kSampleTexts, "2:c.txt\n0:a.txt\n1:b.txt\n",
                  Index({{45, 50, 5}, {50, 50, 0}, {38, 45, 7}}) + "goodbyehello",
                  "Adding text file: c.txt\nAdding text file: a.txt\nAdding text file: b.txt\n"},
        BuildCase{"LaterDuplicateWinsBothTextsKept", kSampleTexts, "0:a.txt\n0:c.txt\n",
                  Index({{31, 38, 7}, {}}) + "hellogoodbye",
                  "Adding text file: a.txt\nAdding text file: c.txt\n"},
        BuildCase{"NameHoldingDriveColon",
                  {{"c:x.txt", "drive"}},
                  "0:c:x.txt\n",
                  Index({{14, 19, 5}}) + "drive",
                  "Adding text file: c:x.txt\n"},
        BuildCase{"TextsCopiedByteForByte",
                  {{"raw.bin", std::string("a\r\nb\n\x1a\0\xff", 8)}},
                  "0:raw.bin\n",
                  Index({{14, 22, 8}}) + std::string("a\r\nb\n\x1a\0\xff", 8),
                  "Adding text file: raw.bin\n"},
        // The help file named as a text is copied as far as it is written when its copy
        // starts, and no further: the copy must not chase its own growing end.
        BuildCase{"HelpFileListedAsItsOwnText",
                  {{"big.txt", kBigText}},
                  "0:big.txt\n1:help.bin\n",
                  Index({{26, 10026, 10000}, {10026, 20052, 10026}}) + kBigText +
                      Index({{26, 10026, 10000}, {10026, 0, 0}}) + kBigText,
                  "Adding text file: big.txt\nAdding text file: help.bin\n"}),
    [](const auto& info) { return info.param.name; });

TEST(DocbindBuild, BodySummingToZeroStoresOne) {
    // The sum after the last byte is 0 exactly when that byte equals the low byte of the
    // sum before it, so one text byte chosen that way makes the whole body sum to 0.
    const std::string header = Index({{14, 15, 1}});
    // The low byte of the sum over the 14 header bytes, which serves as the single text byte at
    // offset 14.
    const auto last = static_cast<char>(SumOf(header) & 0xFF);
    const std::string body = header + last;
    // Everything below depends on the sum being 0, so the test stops here if the checksum does not
    // work out that way.
    ASSERT_EQ(SumOf(body), 0);

    ScratchDir dir;
    dir.Write("z.bin", std::string(1, last));
    dir.Write("list.txt", "0:z.bin\n");
    const auto run = RunDocbind(dir.path(), kDefaultArguments);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.output, "Adding text file: z.bin\nChecksum = 1\n");
    // The length is given because the second byte is a zero, which would otherwise end the string
    // after one byte.
    EXPECT_EQ(dir.Read("help.bin"), body + std::string("\x01\x00", 2));
}

TEST(DocbindBuild, LargestListFillsLastSlot) {
    // The index then takes 2 + 12 * 5461 = 65534 bytes, which still fits in 16 bits. One more
    // entry would make it 65546, the case the failure suite expects to be refused.
    constexpr long kEntries = 5461;
    ScratchDir dir;
    dir.Write("t.txt", "x");
    std::string list;
    std::vector<Slot> slots;
    const auto texts_start = static_cast<std::uint32_t>(2 + 12 * kEntries);
    for (long n = 0; n < kEntries; n++) {
        list += std::to_string(n) + ":t.txt\n";
        // Each text is one byte long, so text n sits n bytes after the index. The last slot, 5460,
        // covers 70994 to 70995.
        const auto start = texts_start + static_cast<std::uint32_t>(n);
        slots.push_back({start, start + 1, 1});
    }
    dir.Write("list.txt", list);
    const auto run = RunDocbind(dir.path(), kDefaultArguments);
    ASSERT_EQ(run.status, 0);
    const std::string body = Index(slots) + std::string(kEntries, 'x');
    EXPECT_EQ(run.output, Repeated("Adding text file: t.txt\n", kEntries) + ChecksumLine(body));
    EXPECT_EQ(dir.Read("help.bin"), Sealed(body));
}

// A failed run: exit status 1, this output, and the help file as far as it was written
// (nothing when it must not exist).
struct FailureCase {
    // Becomes the test name as in BuildCase, with the same limits on its characters.
    std::string name;
    std::string list;
    std::string output;
    // An empty string and no value differ: the first expects a file of zero bytes, the second that
    // no regular file has the name, which also holds for a directory or a device. No checksum is
    // added to it, since a failed run stops before writing one.
    std::optional<std::string> help;
    Files texts = {};
    std::vector<std::string> directories = {};
    // A case that replaces these still has to put the help file last.
    std::vector<std::string> arguments = kDefaultArguments;
    // Names and sizes of files made without writing their bytes, which allows a text of almost 4
    // GiB.
    std::vector<std::pair<std::string, std::uintmax_t>> reserved = {};
};

void PrintTo(const FailureCase& c, std::ostream* os) {
    *os << c.name;
}

class DocbindFailures : public ::testing::TestWithParam<FailureCase> {};

// The texts, reserved files and directories are in place before the run, and list.txt is written
// even for cases whose arguments name another list.
TEST_P(DocbindFailures, ReportsAndStops) {
    const FailureCase& c = GetParam();
    ScratchDir dir;
    for (const auto& [name, text] : c.texts) dir.Write(name, text);
    for (const auto& [name, size] : c.reserved) dir.Reserve(name, size);
    for (const auto& name : c.directories) dir.MakeDirectory(name);
    dir.Write("list.txt", c.list);
    const auto run = RunDocbind(dir.path(), c.arguments);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.output, c.output);
    EXPECT_EQ(dir.Read(c.arguments.back()), c.help);
}

const std::string kListError = "Error processing listfile.\n";
// The count 1 and twelve zero bytes, 14 in all. Finding this after a bad first line shows that the
// count and a blank table are written before the entries are handled.
const std::string kEmptyIndexOfOne = Index({{}});

// The list has a single line, so 0 is the only valid number. 65536 would turn into 0 if it were
// cut to 16 bits before the range check.
FailureCase OutOfRange(const std::string& name, const std::string& line) {
    return {name, line + "\n", kListError, kEmptyIndexOfOne, kSampleTexts};
}

// A line that cannot be parsed still counts as an entry, which is why the index has one slot. It
// fails before the "Adding text file" line is printed.
FailureCase Malformed(const std::string& name, const std::string& line) {
    return {name, line + "\n", kListError, kEmptyIndexOfOne, kSampleTexts};
}

// A missing second text leaves {31, 0, 0}, because its start is recorded before the file is
// opened, whereas a number out of range leaves its slot blank. The two oversized lists are refused
// before the index is written, so the help file exists but is empty: 5462 entries need 65546 bytes
// of index, and 65537 would pass for 1 in a 16-bit count. Writes to /dev/full always fail for lack
// of space, which stands in for a full disk.
INSTANTIATE_TEST_SUITE_P(
    Lists, DocbindFailures,
    ::testing::Values(
        FailureCase{"MissingListFile",
                    "",
                    "Listfile cannot be opened.",
                    std::nullopt,
                    {},
                    {},
                    {"absent.txt", "help.bin"}},
        FailureCase{"ListFileIsDirectory",
                    "",
                    "Listfile cannot be opened.",
                    std::nullopt,
                    {},
                    {"listdir"},
                    {"listdir", "help.bin"}},
        FailureCase{"HelpFileInMissingDirectory",
                    "0:a.txt\n",
                    "Unable to open destination help file.",
                    std::nullopt,
                    kSampleTexts,
                    {},
                    {"list.txt", "absent/help.bin"}},
        FailureCase{"HelpFileIsDirectory",
                    "0:a.txt\n",
                    "Unable to open destination help file.",
                    std::nullopt,
                    kSampleTexts,
                    {"helpdir"},
                    {"list.txt", "helpdir"}},
        FailureCase{"HelpFileOnFullDisk",
                    "0:a.txt\n",
                    kListError,
                    std::nullopt,
                    kSampleTexts,
                    {},
                    {"list.txt", "/dev/full"}},
        FailureCase{"MissingTextFile", "0:missing.txt\n",
                    "Adding text file: missing.txt\nCannot open file missing.txt\n" + kListError,
                    Index({{14, 0, 0}})},
        FailureCase{"TextFileIsDirectory",
                    "0:sub\n",
                    "Adding text file: sub\nCannot open file sub\n" + kListError,
                    Index({{14, 0, 0}}),
                    {},
                    {"sub"}},
        FailureCase{"FailureAfterGoodEntryKeepsWhatWasWritten", "0:a.txt\n1:missing.txt\n",
                    "Adding text file: a.txt\nAdding text file: missing.txt\n"
                    "Cannot open file missing.txt\n" +
                        kListError,
                    Index({{26, 31, 5}, {31, 0, 0}}) + "hello", kSampleTexts},
        Malformed("LineWithoutColon", "a"), Malformed("ColonFirst", ":a.txt"),
        Malformed("NothingAfterColon", "0:"), Malformed("OnlyBlanksAfterColon", "0: \t\r"),
        OutOfRange("NumberEqualToCount", "1:a.txt"), OutOfRange("NegativeNumber", "-1:a.txt"),
        OutOfRange("NumberWrappingToZeroIn16Bits", "65536:a.txt"),
        OutOfRange("NumberBeyondLong", "99999999999999999999:a.txt"),
        FailureCase{"OutOfRangeAfterGoodEntry", "0:a.txt\n2:c.txt\n",
                    "Adding text file: a.txt\n" + kListError, Index({{26, 31, 5}, {}}) + "hello",
                    kSampleTexts},
        FailureCase{"MoreEntriesThanSlotsCanAddress", Repeated("0:a.txt\n", 5462), kListError, "",
                    kSampleTexts},
        FailureCase{"CountWrappingPast16Bits", Repeated("0:a.txt\n", 65537), kListError, "",
                    kSampleTexts},
        // 14 + 0xFFFFFFF2 is one past what the 32-bit end field holds; refused before copying.
        FailureCase{"TextEndBeyond32BitOffsets",
                    "0:big.bin\n",
                    "Adding text file: big.bin\n" + kListError,
                    Index({{14, 0, 0}}),
                    {},
                    {},
                    kDefaultArguments,
                    {{"big.bin", 0xFFFFFFF2u}}}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace tidyfat::docbind
