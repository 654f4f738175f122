/*
 * Takes the lines of a file list through trimming in place, splitting at the first colon into
 * number and file name, and counting the entries of an open stream. Trimming and parsing run from
 * tables of cases, counting from lists written to a temporary file. Counting follows trimming and
 * not parsing: whatever is left non-empty after trimming counts, even without a colon.
 */
#include "docbind/list_file.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <ostream>
#include <string>

namespace tidyfat::docbind {
namespace {

struct TrimCase {
    std::string line;
    std::string trimmed;
};

void PrintTo(const TrimCase& c, std::ostream* os) {
    *os << ::testing::PrintToString(c.line);
}

class TrimLineCases : public ::testing::TestWithParam<TrimCase> {};

INSTANTIATE_TEST_SUITE_P(
    Lines, TrimLineCases,
    ::testing::Values(TrimCase{"  \t12:intro.txt \t\r\n", "12:intro.txt"},
                      TrimCase{"0:name with spaces.txt\n", "0:name with spaces.txt"},
                      TrimCase{" \t\r\n", ""}, TrimCase{"", ""}, TrimCase{"# note\n", ""},
                      TrimCase{"\t  #5:skipped.txt\n", ""}, TrimCase{"1:a#b.txt", "1:a#b.txt"},
                      // Only blanks and line ends are trimmed, nothing else.
                      TrimCase{"\v1:a.txt\f\n", "\v1:a.txt\f"}));

TEST_P(TrimLineCases, Trims) {
    ListLine line{};
    // The copy below adds no terminator; the zero-filled buffer supplies it, so the text must be
    // strictly shorter than the buffer.
    ASSERT_LT(GetParam().line.size(), line.size());
    GetParam().line.copy(line.data(), GetParam().line.size());
    TrimLine(line.data());
    EXPECT_EQ(std::string(line.data()), GetParam().trimmed);
}

struct EntryCase {
    std::string line;
    int result;
    long number;
    std::string filename;
};

void PrintTo(const EntryCase& c, std::ostream* os) {
    *os << ::testing::PrintToString(c.line);
}

class ParseEntryCases : public ::testing::TestWithParam<EntryCase> {};

INSTANTIATE_TEST_SUITE_P(
    Entries, ParseEntryCases,
    ::testing::Values(
        EntryCase{"12:intro.txt", 0, 12, "intro.txt"},
        EntryCase{"0:c:\\help\\intro.txt", 0, 0, "c:\\help\\intro.txt"},
        EntryCase{"-3:neg.txt", 0, -3, "neg.txt"}, EntryCase{"+7:plus.txt", 0, 7, "plus.txt"},
        EntryCase{"4 :space.txt", 0, 4, "space.txt"}, EntryCase{"4x9:stop.txt", 0, 4, "stop.txt"},
        EntryCase{"abc:nodigits.txt", 0, 0, "nodigits.txt"},
        EntryCase{"1: lead.txt", 0, 1, " lead.txt"},
        // Far too large numbers stay far too large instead of wrapping.
        EntryCase{"99999999999999999999:a.txt", 0, 1'000'000, "a.txt"},
        EntryCase{"-99999999999999999999:a.txt", 0, -1'000'000, "a.txt"}, EntryCase{"a", 1, 0, ""},
        EntryCase{":a.txt", 1, 0, ""}, EntryCase{"5:", 1, 0, ""}));

TEST_P(ParseEntryCases, Parses) {
    const char* filename = nullptr;
    long number = 0;
    const EntryCase& c = GetParam();
    ASSERT_EQ(ParseEntry(c.line.c_str(), &filename, &number), c.result);
    // For a rejected line the file name may still be null, and building a string from it would be
    // undefined.
    if (c.result != 0) return;
    EXPECT_EQ(number, c.number);
    EXPECT_EQ(std::string(filename), c.filename);
}

struct FileCloser {
    void operator()(std::FILE* file) const { std::fclose(file); }
};

long CountOf(const std::string& list) {
    std::unique_ptr<std::FILE, FileCloser> file{std::tmpfile()};
    // No count is negative, so a missing temporary file fails the comparison instead of passing as
    // an empty list.
    if (!file) return -2;
    std::fwrite(list.data(), 1, list.size(), file.get());
    // Writing leaves the stream at its end, so the expected counts need CountEntries to go back to
    // the start itself.
    return CountEntries(file.get());
}

TEST(CountEntries, CountsNonEmptyTrimmedLines) {
    EXPECT_EQ(CountOf(""), 0);
    EXPECT_EQ(CountOf("# only\n\n \t\r\n  # comments\n"), 0);
    // The four are 0:a, 1:b, bad and 2:c; the last one has no line end.
    EXPECT_EQ(CountOf("0:a\n\n# c\n  1:b\r\nbad\n2:c"), 4);
}

TEST(CountEntries, LongLineIsReadAsSeveralLines) {
    // 1023 characters per read: 2500 characters make three reads.
    EXPECT_EQ(CountOf("0:" + std::string(2498, 'x') + "\n"), 3);
    // A line of exactly 1023 characters leaves its line end as an empty read.
    EXPECT_EQ(CountOf("0:" + std::string(1021, 'x') + "\n1:b\n"), 2);
}

}  // namespace
}  // namespace tidyfat::docbind
