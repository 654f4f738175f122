// Names in the reports of the built tidyfat as users see them: names that
// mtools writes through a code page, as its mdir lists them, and bytes patched
// into a directory (case bits, a first byte 0x05, code-page bytes, long names
// with surrogates), in the text report, the JSON and the verbose lines of a
// run; the engine's own messages keep the raw 8.3 bytes.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <array>
#include <fstream>
#include <ostream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/directory_layout.h"
#include "tests/support/image_builder.h"
#include "tests/support/mtools_image.h"
#include "tests/support/program_run.h"
#include "tests/support/scratch_files.h"

namespace tidyfat {
namespace {

using testing::ProgramRun;
using testing::ShellQuote;

// True when `text` is valid UTF-8 (the JSON library refuses to dump it otherwise).
bool IsUtf8(const std::string& text) {
    // Building the json value accepts any bytes; it is dump() that checks the encoding and throws
    // on an invalid sequence.
    try {
        (void)nlohmann::json(text).dump();
        return true;
    } catch (const nlohmann::json::exception&) {
        return false;
    }
}

void WriteFile(const std::string& path, const std::string& text) {
    // The stream is a temporary, so it is flushed and closed at the end of this statement and the
    // file is complete before a command reads it.
    std::ofstream(path, std::ios::binary) << text;
}

// A set, because the order of the report doesn't matter to the tests. The report must have the key
// "fragmented": operator[] on a const json does not add a missing one.
std::set<std::string> FragmentedPaths(const nlohmann::json& report) {
    std::set<std::string> paths;
    for (const auto& entry : report["fragmented"]) paths.insert(entry["path"]);
    return paths;
}

struct MtoolsCase {
    // Used on both sides, in the mtools configuration and as --codepage, so that both translate
    // the short names by the same table.
    int codePage;
    std::vector<std::string> names;  // as given to mcopy; all end up fragmented
};

// GoogleTest finds this function by argument-dependent lookup and uses it to describe the
// parameter in its messages, in place of a dump of the bytes.
void PrintTo(const MtoolsCase& c, std::ostream* os) {
    *os << "code page " << c.codePage;
}

class NamesFromMtools : public ::testing::TestWithParam<MtoolsCase> {};

// mtools serves as an independent witness: it writes the names and lists them again, and each path
// that tidyfat reports must be in that listing.
TEST_P(NamesFromMtools, ReportsShowWhatMdirShows) {
    const MtoolsCase& c = GetParam();
    testing::TempDir dir;
    const std::string image = dir.FilePath("names.img");
    testing::MakeFatImage(image, 12, 1440);
    const std::string config = dir.FilePath("mtoolsrc");
    WriteFile(config, "default_codepage=" + std::to_string(c.codePage) + "\n");
    // The UTF-8 locale makes mtools read the names on the command line, and print them, as UTF-8.
    // MTOOLSRC points to the configuration just written. The string ends in a space so that a
    // command can follow directly.
    const std::string mtools =
        "LC_ALL=C.UTF-8 MTOOLS_SKIP_CHECK=1 MTOOLSRC=" + ShellQuote(config) + " ";
    // An ASSERT in a lambda returns from the lambda only: a failing command is recorded as a
    // failure, and the test body carries on with its next step.
    const auto run = [&](const std::string& command) {
        const testing::CommandResult result = testing::RunCommand(mtools + command);
        ASSERT_EQ(result.exitStatus, 0) << command << ": " << result.output;
    };
    const std::string one = dir.FilePath("one"), four = dir.FilePath("four");
    // On the floppy's clusters of 512 bytes, 500 bytes take one cluster and 2000 bytes take four.
    WriteFile(one, std::string(500, '1'));
    WriteFile(four, std::string(2000, '4'));
    // Holes of one cluster, so that every file of four clusters lies in pieces.
    for (int i = 0; i < 48; i++)
        run("mcopy -i " + ShellQuote(image) + " " + ShellQuote(one) + " ::H" + std::to_string(i));
    // Deleting every second file leaves 24 holes. The longest list has four names, which need 16
    // clusters, so the holes suffice for all of them.
    for (int i = 0; i < 48; i += 2)
        run("mdel -i " + ShellQuote(image) + " ::H" + std::to_string(i));
    for (const std::string& name : c.names)
        run("mcopy -i " + ShellQuote(image) + " " + ShellQuote(four) + " " +
            ShellQuote("::" + name));

    // -/ descends into directories and -b prints bare paths, one to a line, which can be compared
    // without parsing columns.
    const testing::CommandResult listing =
        testing::RunCommand(mtools + "mdir -/ -b -i " + ShellQuote(image) + " ::");
    ASSERT_EQ(listing.exitStatus, 0) << listing.output;
    std::set<std::string> mdir;
    std::istringstream lines(listing.output);
    // Only lines that start with "::" are paths. Cutting off these two characters leaves the
    // leading slash, as in tidyfat's own paths.
    for (std::string line; std::getline(lines, line);)
        if (line.rfind("::", 0) == 0) mdir.insert(line.substr(2));

    const std::string options =
        "--codepage " + std::to_string(c.codePage) + " " + ShellQuote(image);
    const ProgramRun json = testing::RunTidyfat("-a --json " + options);
    ASSERT_EQ(json.exitStatus, 0) << json.err;
    // These three bytes are U+FFFD in UTF-8, the replacement character; it would mean that a name
    // could not be translated.
    EXPECT_EQ(json.out.find("\xEF\xBF\xBD"), std::string::npos) << "U+FFFD in\n" << json.out;
    const std::set<std::string> paths = FragmentedPaths(nlohmann::json::parse(json.out));
    // The remaining H files have one cluster each and can't be fragmented, so exactly the names of
    // the case are expected. With the loop below, this rules out both missing and misspelt names.
    EXPECT_EQ(paths.size(), c.names.size()) << json.out;
    for (const std::string& path : paths)
        EXPECT_TRUE(mdir.count(path)) << path << " is not in mdir's listing\n" << listing.output;

    const ProgramRun text = testing::RunTidyfat("-a -v " + options);
    ASSERT_EQ(text.exitStatus, 0) << text.err;
    EXPECT_TRUE(IsUtf8(text.out)) << text.out;
    // The two blanks on either side mark the ends of the column, so a path that is merely part of
    // a longer one doesn't match.
    for (const std::string& path : paths)
        EXPECT_NE(text.out.find("  " + path + "  "), std::string::npos) << path << "\n" << text.out;
}

// The lambda at the end names the tests cp850, cp852 and so on. Such names must be unique and made
// of letters, digits and underscores, so a second case for the same code page would need another
// scheme.
INSTANTIATE_TEST_SUITE_P(
    CodePages, NamesFromMtools,
    ::testing::Values(
        // 8.3 names in upper case are stored as they are; lower-case ASCII ones
        // get the case bits; the others a long name. (mdir lower-cases only
        // ASCII letters for the case bits, where Linux and Windows lower-case
        // every letter: PatchedNames tests those.)
        MtoolsCase{850, {"\u00C7A.TXT", "readme.txt", "notes.TXT", "Caf\u00E9 cr\u00E8me.txt"}},
        MtoolsCase{852, {"\u017DLU\u0164.TXT", "lower.txt", "\u017Dlu\u0165ou\u010Dk\u00FD.txt"}},
        MtoolsCase{437, {"\u00C5\u00C4\u00D6.DAT", "\u00A2ENTS.TXT", "data.bin"}},
        MtoolsCase{
            866,
            {"\u041F\u0420\u0418\u041C.TXT", "\u0417\u0430\u043C\u0435\u0442\u043A\u0438.txt"}}),
    [](const auto& info) { return "cp" + std::to_string(info.param.codePage); });

// A long-name slot holding the UTF-16 units `part` (at most 13).
std::array<std::uint8_t, 32> Utf16Slot(unsigned order, bool last, const std::u16string& part,
                                       std::uint8_t checksum) {
    // Starts out as zeros, which is what a long-name slot needs in its type byte 12 and its
    // cluster field at 26.
    std::array<std::uint8_t, 32> slot{};
    // The order counts from 1, and 0x40 marks the slot with the end of the name: a name in a
    // single slot gets 0x41.
    slot[0] = static_cast<std::uint8_t>(order | (last ? 0x40 : 0));
    // 0x0F in the attribute byte is what tells a long-name slot from a short entry.
    slot[11] = 0x0F;
    slot[13] = checksum;
    // The 13 units lie in three groups of 5, 6 and 2, around the attribute, type and checksum
    // bytes and the cluster field.
    constexpr std::array<unsigned, 13> kOffsets{1, 3, 5, 7, 9, 14, 16, 18, 20, 22, 24, 28, 30};
    for (std::size_t i = 0; i < kOffsets.size(); i++) {
        // After the name comes one zero unit, then 0xFFFF to the end. A part of 12 units gets just
        // the zero, and a full part of 13 gets neither.
        const char16_t unit = i < part.size() ? part[i] : i == part.size() ? 0 : 0xFFFF;
        // Units are stored low byte first, whatever the byte order of the host.
        slot[kOffsets[i]] = static_cast<std::uint8_t>(unit & 0xFF);
        slot[kOffsets[i] + 1] = static_cast<std::uint8_t>(unit >> 8);
    }
    return slot;
}

// Rotates the sum right by one bit, then adds the next byte, modulo 256. After 'A' the sum is
// 0x41; adding 'B' gives 0x80 + 0x20 + 0x42 = 0xE2. It must run over all 11 raw bytes, blanks
// included, or the long name would not belong to its short entry.
std::uint8_t Checksum(const std::string& name11) {
    std::uint8_t sum = 0;
    for (const char c : name11)
        sum =
            static_cast<std::uint8_t>(((sum & 1) << 7) + (sum >> 1) + static_cast<std::uint8_t>(c));
    return sum;
}

// A volume whose fragmented files carry names patched in byte by byte. The
// hidden ones stay fragmented through a run.
class PatchedNames : public ::testing::Test {
  protected:
    // GoogleTest calls this before each test on a new fixture, so a run that changes the image
    // doesn't affect the other test.
    void SetUp() override {
        testing::ImageBuilder builder(testing::DefaultGeometry(16));
        testing::DirectoryLayout layout(builder);
        CLUSTER next = 200;
        const auto add = [&](const std::string& name11, std::uint8_t caseBits,
                             std::uint8_t attributes,
                             const std::vector<std::u16string>& longParts = {}) {
            // Long-name slots stand before their short entry, the highest order first. Counting i
            // down from the size to 1 gives that order and skips the loop when there is no long
            // name.
            for (std::size_t i = longParts.size(); i > 0; i--)
                (void)layout.AddSlot(0, Utf16Slot(static_cast<unsigned>(i), i == longParts.size(),
                                                  longParts[i - 1], Checksum(name11)));
            // Every other cluster is left out, for example 200, 202, 204, which makes exactly
            // three fragments. The step of 10 at the end keeps the chains of different files
            // apart.
            builder.SetChain({next, next + 2, next + 4});
            auto slot =
                testing::EncodeShortEntry(testing::ShortEntry{name11, attributes, next, 3 * 2048});
            // Byte 12 of a short entry holds the case bits: 0x08 shows the base name in lower
            // case, 0x10 the extension, 0x18 both.
            slot[12] = caseBits;
            (void)layout.AddSlot(0, slot);
            next += 10;
        };
        add("\x90T\x90     TXT", 0x18, testing::ATTR_ARCHIVE | testing::ATTR_HIDDEN);
        // Only the base name has its case bit set, so this one is expected as readme.TXT.
        add("README  TXT", 0x08, testing::ATTR_ARCHIVE);
        // A first byte 0x05 stands for 0xE5, because 0xE5 itself would mark the entry as deleted.
        // It must be turned back before the code page is applied.
        add("\x05XYZ    DAT", 0x00, testing::ATTR_ARCHIVE | testing::ATTR_HIDDEN);
        add("\x9BX      DAT", 0x00, testing::ATTR_ARCHIVE);
        // The two escapes are a surrogate pair, which must become one character, U+1F600, and not
        // two.
        add("SMILE~1 PNG", 0x00, testing::ATTR_ARCHIVE, {u"smile \xD83D\xDE00.png"});
        // A high surrogate without its partner has no valid UTF-8 form, so the reports are
        // expected to show U+FFFD in its place.
        add("BROKEN~1TXT", 0x00, testing::ATTR_ARCHIVE, {u"bad\xD800half.txt"});
        builder.WriteTo(image_.Path());
    }

    testing::TempFile image_;
};

TEST_F(PatchedNames, JsonAndTextShowTheNamesInUtf8) {
    const std::set<std::string> expected850{"/\u00E9t\u00E9.txt",    "/readme.TXT",
                                            "/\u00D5XYZ.DAT",        "/\u00F8X.DAT",
                                            "/smile \U0001F600.png", "/bad\uFFFDhalf.txt"};
    // No --codepage here: the expected names of code page 850 pin down the default.
    const ProgramRun byDefault = testing::RunTidyfat("-a --json " + ShellQuote(image_.Path()));
    ASSERT_EQ(byDefault.exitStatus, 0) << byDefault.err;
    EXPECT_EQ(FragmentedPaths(nlohmann::json::parse(byDefault.out)), expected850);

    // Only the names with the bytes 0xE5 and 0x9B differ from code page 850. 0x90 is the same
    // letter in both, and long names are UTF-16, which no code page touches.
    const std::set<std::string> expected437{"/\u00E9t\u00E9.txt",    "/readme.TXT",
                                            "/\u03C3XYZ.DAT",        "/\u00A2X.DAT",
                                            "/smile \U0001F600.png", "/bad\uFFFDhalf.txt"};
    const ProgramRun cp437 =
        testing::RunTidyfat("-a --json --codepage 437 " + ShellQuote(image_.Path()));
    ASSERT_EQ(cp437.exitStatus, 0) << cp437.err;
    EXPECT_EQ(FragmentedPaths(nlohmann::json::parse(cp437.out)), expected437);

    const ProgramRun text = testing::RunTidyfat("-a -v " + ShellQuote(image_.Path()));
    ASSERT_EQ(text.exitStatus, 0) << text.err;
    EXPECT_TRUE(IsUtf8(text.out)) << text.out;
    for (const std::string& path : expected850)
        EXPECT_NE(text.out.find("  " + path + "  3 fragments"), std::string::npos) << path;
}

TEST_F(PatchedNames, RunTellsNamesInUtf8AndTheEngineItsOwnBytes) {
    // Method 3 announces every file it places with its raw 8.3 name; the
    // verbose lines after the run name what stays fragmented as users see it.
    const ProgramRun run =
        testing::RunTidyfat("-v -m 3 --codepage 850 " + ShellQuote(image_.Path()));
    ASSERT_EQ(run.exitStatus, 0) << run.err;
    // The raw byte 0x9B is not valid UTF-8 on its own, so stdout is searched for bytes and only
    // stderr is checked as UTF-8 below.
    EXPECT_NE(run.out.find(" Defragmenting: \x9BX.DAT\n"), std::string::npos) << run.out;
    // The engine's message ignores the case bits: the file that the reports call readme.TXT
    // appears as stored.
    EXPECT_NE(run.out.find(" Defragmenting: README.TXT\n"), std::string::npos) << run.out;
    // The line breaks at both ends make this match a whole line. The file is hidden, so the run
    // leaves its three fragments as they were.
    EXPECT_NE(run.err.find("\nstill fragmented: /\u00E9t\u00E9.txt (3 fragments)\n"),
              std::string::npos)
        << run.err;
    EXPECT_NE(run.err.find("\nstill fragmented: /\u00D5XYZ.DAT (3 fragments)\n"), std::string::npos)
        << run.err;
    EXPECT_TRUE(IsUtf8(run.err)) << run.err;
}

TEST(RefusalNames, DamagedEntryIsNamedAsUsersSeeIt) {
    testing::ImageBuilder builder(testing::FloppyGeometry());
    testing::DirectoryLayout layout(builder);
    // Cluster 9000 lies beyond the end of a floppy, so the entry is damaged although its name is
    // fine. No chain is laid out for it.
    auto slot = testing::EncodeShortEntry(
        testing::ShortEntry{"\x90T\x90     TXT", testing::ATTR_ARCHIVE, 9000, 512});
    slot[12] = 0x18;
    (void)layout.AddSlot(0, slot);
    testing::TempFile image;
    builder.WriteTo(image.Path());
    const ProgramRun run = testing::RunTidyfat(ShellQuote(image.Path()));
    // Status 1 is for a volume that is refused; errors in the command line give 2, as the next
    // test expects.
    EXPECT_EQ(run.exitStatus, 1);
    EXPECT_NE(run.err.find(": /\u00E9t\u00E9.txt names first cluster 9000, outside the volume"),
              std::string::npos)
        << run.err;
}

TEST(CodePageOption, UnknownCodePageIsAUsageError) {
    testing::TempFile image;
    testing::MakeFatImage(image.Path(), 12, 1440);
    // Each value must be refused, "cp850" too, although it contains a number that is accepted on
    // its own.
    for (const char* page : {"864", "37", "0", "cp850", "65001"}) {
        const ProgramRun run = testing::RunTidyfat(std::string("-a --codepage ") + page + " " +
                                                   ShellQuote(image.Path()));
        EXPECT_EQ(run.exitStatus, 2) << page;
        EXPECT_EQ(run.out, "") << page;
        // rfind with position 0 can match only at the very start, so this tests the prefix of the
        // message.
        EXPECT_EQ(run.err.rfind("tidyfat: ", 0), 0u) << page << ": " << run.err;
        EXPECT_NE(run.err.find("--codepage"), std::string::npos) << page << ": " << run.err;
    }
}

}  // namespace
}  // namespace tidyfat
