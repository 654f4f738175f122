// The command line of the built tidyfat: methods by name and number, usage
// errors, help and version, the summary line, -q and -v, and what it shows
// only on a terminal (progress bar, coloured drive map).

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <fstream>
#include <ostream>
#include <regex>
#include <string>
#include <vector>

#include "tests/support/image_builder.h"
#include "tests/support/known_layout.h"
#include "tests/support/mtools_image.h"
#include "tests/support/program_run.h"
#include "tests/support/scratch_files.h"

namespace tidyfat {
namespace {

using testing::ProgramRun;

// Standard output of a successful run into a pipe, byte for byte: the second line starts with a
// space and the closing digit has no newline after it. The terminal tests spell out their own
// form, with "\r\n" line ends and a line end after the digit.
constexpr const char* kDriverOutput = "Defragmenting volume . . .\n Defragmenting volume . . .\n1";

// A floppy image with fragmented files, made by mkfs.fat and mtools.
class FragmentedFloppy {
  public:
    // The image has to be formatted before mtools can fill it. The seed is fixed by default, so a
    // failing test can be repeated with the same filling.
    explicit FragmentedFloppy(unsigned seed = 3) {
        testing::MakeFatImage(Path(), 12, 1440);
        (void)testing::FillFragmented(Path(), seed);
    }
    const std::string& Path() const { return image_.Path(); }
    std::string Quoted() const { return testing::ShellQuote(Path()); }
    // The limit of 2 MiB lies above the 1440 KiB of the image (1,474,560 bytes), so the whole
    // volume is compared and not just its start.
    std::vector<std::uint8_t> Bytes() const { return testing::ReadFileBytes(Path(), 0, 1U << 21); }
    // A copy in a file of its own.
    void CopyTo(const testing::TempFile& other) const {
        const auto bytes = Bytes();
        // The stream is a temporary, closed at the end of this statement; the bytes are in the
        // file before a tidyfat process opens it.
        std::ofstream(other.Path(), std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()),
                   static_cast<std::streamsize>(bytes.size()));
    }

  private:
    testing::TempFile image_;
};

// `text` matched literally inside a regular expression.
std::string Literal(const std::string& text) {
    // Puts a backslash before each character with a meaning in a regular expression; "$&" stands
    // for the character matched. "/tmp/a.img" becomes "/tmp/a\.img", where a bare dot would match
    // any character.
    return std::regex_replace(text, std::regex("[.^$|()\\[\\]{}*+?\\\\]"), "\\$&");
}

// Reads the figures of an image through a separate tidyfat process, so that tests can hold a run's
// own summary against them. The status check is an EXPECT because the function returns a value; if
// the output is not JSON, parse() throws and the test ends there.
nlohmann::json Analysis(const std::string& image) {
    const ProgramRun run = testing::RunTidyfat("-a --json " + testing::ShellQuote(image));
    EXPECT_EQ(run.exitStatus, 0) << run.err;
    return nlohmann::json::parse(run.out);
}

struct MethodCase {
    const char* name;
    int number;
};

// GoogleTest finds this overload by argument-dependent lookup and shows the method's name in
// messages instead of the raw bytes of the struct.
void PrintTo(const MethodCase& c, std::ostream* os) {
    *os << c.name;
}

class MethodNames : public ::testing::TestWithParam<MethodCase> {};

// Both runs must start from identical bytes, so the second image is a copy of the first, made
// before either run, and not another FragmentedFloppy.
TEST_P(MethodNames, NameRunsTheSameMethodAsItsNumber) {
    const MethodCase& c = GetParam();
    const FragmentedFloppy byName;
    testing::TempFile byNumber;
    byName.CopyTo(byNumber);

    const ProgramRun named =
        testing::RunTidyfat(std::string("-q --method ") + c.name + " " + byName.Quoted());
    const ProgramRun numbered = testing::RunTidyfat("-q -m " + std::to_string(c.number) + " " +
                                                    testing::ShellQuote(byNumber.Path()));
    ASSERT_EQ(named.exitStatus, 0) << named.err;
    ASSERT_EQ(numbered.exitStatus, 0) << numbered.err;
    EXPECT_EQ(named.out, numbered.out);
    EXPECT_TRUE(byName.Bytes() == testing::ReadFileBytes(byNumber.Path(), 0, 1U << 21))
        << c.name << " did not do what method " << c.number << " does";
    // Crunching packs data without making files whole; the others leave none in pieces.
    if (c.number != 6) {
        EXPECT_EQ(Analysis(byName.Path())["fragmented_files"], 0);
    }
}

// "Dirs-First" and "CRUNCH" are spelled this way on purpose: names are accepted in any mix of
// case.
INSTANTIATE_TEST_SUITE_P(All, MethodNames,
                         ::testing::Values(MethodCase{"full", 1}, MethodCase{"unfragment", 2},
                                           MethodCase{"files-first", 3},
                                           MethodCase{"Dirs-First", 4},
                                           MethodCase{"dirs-with-files", 5},
                                           MethodCase{"CRUNCH", 6}),
                         [](const auto& info) {
                             // GoogleTest allows only letters, digits and underscores in test
                             // names, so "files-first" becomes "files_first".
                             std::string name = info.param.name;
                             for (char& ch : name)
                                 if (ch == '-') ch = '_';
                             return name;
                         });

TEST(CommandLine, UnknownMethodsAreUsageErrors) {
    const FragmentedFloppy image;
    const auto before = image.Bytes();
    // 0 and 7 lie just outside the valid numbers 1 to 6. "12" and "full2" begin like valid values
    // and would slip through a parser that stops early; "''" reaches tidyfat as an empty argument.
    for (const char* method : {"0", "7", "12", "defrag", "full2", "''"}) {
        const ProgramRun run =
            testing::RunTidyfat(std::string("-m ") + method + " " + image.Quoted());
        EXPECT_EQ(run.exitStatus, 2) << method;
        EXPECT_EQ(run.out, "") << method;
        // rfind with position 0 can match only at the start of the string, so this asks for a
        // prefix and not for the text anywhere.
        EXPECT_EQ(run.err.rfind("tidyfat: --method: unknown method", 0), 0u)
            << method << ": " << run.err;
    }
    EXPECT_TRUE(image.Bytes() == before);
}

TEST(CommandLine, MisusedOptionsAreUsageErrors) {
    const FragmentedFloppy image;
    const auto before = image.Bytes();
    // The cases are a missing image, options that need or exclude one another, an unknown option,
    // two images, and bad numbers. -512 is a whole sector in size, so its sign alone makes it
    // wrong; "1k" checks that a suffix is not dropped and read as 1.
    for (const std::string& options : std::vector<std::string>{
             "", "-a", "--json " + image.Quoted(), "-a -m 1 " + image.Quoted(),
             "-q -v " + image.Quoted(), "--bogus " + image.Quoted(), "--map " + image.Quoted(),
             image.Quoted() + " " + image.Quoted(), "--memory -1 " + image.Quoted(),
             "--memory lots " + image.Quoted(), "--offset -512 " + image.Quoted(),
             "--offset 1k " + image.Quoted(), "--offset 512 -p 1 " + image.Quoted()}) {
        const ProgramRun run = testing::RunTidyfat(options);
        EXPECT_EQ(run.exitStatus, 2) << options;
        EXPECT_EQ(run.out, "") << options;
        EXPECT_EQ(run.err.rfind("tidyfat: ", 0), 0u) << options << ": " << run.err;
        EXPECT_NE(run.err.find("Try 'tidyfat --help'"), std::string::npos) << run.err;
    }
    // One image serves all the cases, so a single comparison after the loop shows that none of
    // them wrote to it.
    EXPECT_TRUE(image.Bytes() == before);
}

TEST(CommandLine, HelpAndVersion) {
    for (const char* flag : {"-h", "--help"}) {
        const ProgramRun help = testing::RunTidyfat(flag);
        EXPECT_EQ(help.exitStatus, 0);
        for (const char* text :
             {"--method", "--analyze", "--json", "--map", "--verbose", "--quiet", "--memory",
              "--codepage", "--file", "--check", "--version", "full", "unfragment", "files-first",
              "dirs-first", "dirs-with-files", "crunch", "Exit status"})
            EXPECT_NE(help.out.find(text), std::string::npos) << flag << " lacks " << text;
    }
    for (const char* flag : {"-V", "--version"}) {
        const ProgramRun version = testing::RunTidyfat(flag);
        EXPECT_EQ(version.exitStatus, 0);
        // regex_match covers the whole output: a line such as "tidyfat 1.2.3" with its newline
        // passes, while any text before or after it fails.
        EXPECT_TRUE(std::regex_match(version.out, std::regex("tidyfat [0-9]+\\.[0-9]+\\.[0-9]+\n")))
            << version.out;
    }
}

TEST(RunOutput, SummaryLineOnStandardErrorOnly) {
    const FragmentedFloppy image;
    const nlohmann::json before = Analysis(image.Path());
    // Without a fragmented file at the start, the zero expected after the run would prove nothing.
    ASSERT_GT(before["fragmented_files"].get<int>(), 0);

    const ProgramRun run = testing::RunTidyfat("-m full " + image.Quoted());
    ASSERT_EQ(run.exitStatus, 0) << run.err;
    EXPECT_EQ(run.out, kDriverOutput);
    // The matches are iterators into run.err, so run has to stay alive and unchanged while the
    // figures are read.
    std::smatch figures;
    // ASSERT, because without a match the groups are empty and std::stoi would throw on them. An
    // accepted line is the image path followed by ": 5 fragmented files before, 0 after; 120
    // clusters moved in 0.03 s".
    ASSERT_TRUE(std::regex_match(
        run.err, figures,
        std::regex(Literal(image.Path()) +
                   ": ([0-9]+) fragmented files? before, ([0-9]+) after; ([0-9]+) clusters? "
                   "moved in [0-9]+\\.[0-9]{2} s\n")))
        << run.err;
    const nlohmann::json after = Analysis(image.Path());
    // The summary's counts are held against analyses made by other processes before and after the
    // run, not just against each other.
    EXPECT_EQ(std::stoi(figures[1]), before["fragmented_files"].get<int>());
    EXPECT_EQ(std::stoi(figures[2]), after["fragmented_files"].get<int>());
    EXPECT_EQ(after["fragmented_files"], 0);
    EXPECT_GT(std::stoi(figures[3]), 0);
    // An upper bound on the work: with 1000 used clusters, at most 2000 may be counted as moved.
    EXPECT_LE(std::stoi(figures[3]), before["clusters"]["used"].get<int>() * 2);
}

// A freshly formatted volume holds no files. The run still succeeds and prints the usual output
// with its digit, and the zero counts take the plural.
TEST(RunOutput, NothingToMoveSaysSo) {
    testing::TempFile image;
    testing::MakeFatImage(image.Path(), 12, 1440);
    const ProgramRun run = testing::RunTidyfat(testing::ShellQuote(image.Path()));
    EXPECT_EQ(run.exitStatus, 0);
    EXPECT_EQ(run.out, kDriverOutput);
    EXPECT_TRUE(std::regex_match(
        run.err, std::regex(Literal(image.Path()) +
                            ": 0 fragmented files before, 0 after; 0 clusters moved in "
                            "[0-9]+\\.[0-9]{2} s\n")))
        << run.err;
}

TEST(RunOutput, QuietAndVerbose) {
    const FragmentedFloppy quietImage;
    const ProgramRun quiet = testing::RunTidyfat("-q " + quietImage.Quoted());
    EXPECT_EQ(quiet.exitStatus, 0);
    // -q silences standard error only; standard output stays the same as in a run without it.
    EXPECT_EQ(quiet.out, kDriverOutput);
    EXPECT_EQ(quiet.err, "");

    const FragmentedFloppy verboseImage;
    const ProgramRun verbose = testing::RunTidyfat("--verbose " + verboseImage.Quoted());
    EXPECT_EQ(verbose.exitStatus, 0);
    EXPECT_EQ(verbose.out, kDriverOutput);
    // The two notes must come first and in this order, directly followed by the summary line.
    EXPECT_EQ(verbose.err.rfind("Fixed cluster map created.\nVolume successfully defragmented.\n" +
                                    verboseImage.Path() + ": ",
                                0),
              0u)
        << verbose.err;
    // Standard error is no terminal here, so even a verbose run may send neither escape sequences
    // nor the carriage returns that redraw a progress bar.
    EXPECT_EQ(verbose.err.find('\x1b'), std::string::npos);
    EXPECT_EQ(verbose.err.find('\r'), std::string::npos);
}

TEST(RunOutput, VerboseNamesWhatStaysFragmented) {
    // The hidden HIDFRAG.BIN lies in two pieces and must not move.
    testing::ImageBuilder builder(testing::KnownGeometry(12));
    (void)testing::LayOutKnownVolume(builder);
    testing::TempFile image;
    builder.WriteTo(image.Path());
    const ProgramRun run = testing::RunTidyfat("-v -m full " + testing::ShellQuote(image.Path()));
    EXPECT_EQ(run.exitStatus, 0) << run.err;
    // The text stops at the semicolon because the cluster count and the time after it are left
    // open. A file that has to stay fragmented doesn't make the run fail: the exit status is still
    // 0.
    EXPECT_NE(run.err.find(image.Path() + ": 3 fragmented files before, 1 after; "),
              std::string::npos)
        << run.err;
    EXPECT_NE(run.err.find("\nstill fragmented: /HIDFRAG.BIN (2 fragments)\n"), std::string::npos)
        << run.err;
}

TEST(Terminal, ProgressBarOnlyOnATerminal) {
    const FragmentedFloppy image;
    // Both output streams go to the terminal here, so run.out also holds the bar and the summary
    // line, which a pipe run returns in run.err.
    const ProgramRun run =
        testing::RunInTerminal(std::string(TIDYFAT_BINARY) + " -m 1 " + image.Quoted());
    EXPECT_EQ(run.exitStatus, 0) << run.out;
    // Carriage return, erase to the end of the line, then the opening bracket: each such redraw
    // overwrites the bar before it instead of adding a line.
    EXPECT_NE(run.out.find("\r\x1b[K["), std::string::npos) << run.out;
    EXPECT_TRUE(std::regex_search(run.out, std::regex("\\] +[0-9]+%  [0-9]+ clusters? moved")))
        << run.out;
    EXPECT_NE(run.out.find("100%"), std::string::npos) << run.out;
    // The bar is taken away before the result and the summary line.
    EXPECT_NE(run.out.find("\r\x1b[K1\r\n" + image.Path() + ": "), std::string::npos) << run.out;

    const FragmentedFloppy quietImage;
    const ProgramRun quiet =
        testing::RunInTerminal(std::string(TIDYFAT_BINARY) + " -q -m 1 " + quietImage.Quoted());
    EXPECT_EQ(quiet.exitStatus, 0);
    // On a terminal the result digit ends its line, also when nothing follows.
    EXPECT_EQ(quiet.out, "Defragmenting volume . . .\r\n Defragmenting volume . . .\r\n1\r\n");
}

TEST(Terminal, SummaryStartsOnALineOfItsOwn) {
    // Standard output on a terminal, standard error in a file: the digit still
    // ends its line, and the file holds the summary alone.
    const FragmentedFloppy image;
    testing::TempDir scratch;
    const std::string errors = scratch.FilePath("errors.txt");
    // The redirection is part of the command line, so standard output alone stays on the terminal.
    // This shows that the line end after the digit depends on standard output and not on where the
    // summary goes.
    const ProgramRun run = testing::RunInTerminal(
        std::string(TIDYFAT_BINARY) + " " + image.Quoted() + " 2>" + testing::ShellQuote(errors));
    EXPECT_EQ(run.exitStatus, 0) << run.out;
    EXPECT_EQ(run.out, "Defragmenting volume . . .\r\n Defragmenting volume . . .\r\n1\r\n");
    const auto bytes = testing::ReadFileBytes(errors, 0, 1U << 16);
    const std::string summary(bytes.begin(), bytes.end());
    // The file has to start with the image path; a newline meant for the digit would show up here
    // if it went to standard error.
    EXPECT_EQ(summary.rfind(image.Path() + ": ", 0), 0u) << summary;

    // A pipe gets the digit without a line end, as before.
    const FragmentedFloppy piped;
    const ProgramRun pipe = testing::RunTidyfat(piped.Quoted());
    EXPECT_EQ(pipe.out, kDriverOutput);
    EXPECT_EQ(pipe.err.rfind(piped.Path() + ": ", 0), 0u) << pipe.err;
}

TEST(Terminal, AnalysisDrawsAColouredDriveMap) {
    testing::TempFile image;
    testing::MakeFatImage(image.Path(), 12, 1440);
    (void)testing::FillFragmented(image.Path(), 5);
    const std::string command =
        std::string(TIDYFAT_BINARY) + " -a " + testing::ShellQuote(image.Path());
    const ProgramRun narrow = testing::RunInTerminal(command, 40);
    EXPECT_EQ(narrow.exitStatus, 0);
    // 2847 clusters in 8 rows of 40 cells: 9 clusters a cell.
    EXPECT_NE(narrow.out.find("(1 cell = 9 clusters)"), std::string::npos) << narrow.out;
    // The sequences are bold blue, bold red and dim. Each is searched together with the character
    // drawn after it, so a cell in the wrong colour fails.
    for (const char* cell : {"\x1b[1;34mo", "\x1b[1;31mx", "\x1b[2m."})
        EXPECT_NE(narrow.out.find(cell), std::string::npos) << narrow.out;
    // The map doesn't use all 200 columns: 8 rows of 200 cells would need only 2 clusters a cell.
    // With 8 rows, 6 clusters a cell means a row of 60 to 71 cells.
    const ProgramRun wide = testing::RunInTerminal(command, 200);
    EXPECT_NE(wide.out.find("(1 cell = 6 clusters)"), std::string::npos) << wide.out;

    // Both options must keep colours out even on a terminal. The spaces around them separate the
    // program, the options and the path when the command is put together.
    for (const char* options : {" -a -q ", " -a --json "}) {
        const ProgramRun plain = testing::RunInTerminal(std::string(TIDYFAT_BINARY) + options +
                                                        testing::ShellQuote(image.Path()));
        EXPECT_EQ(plain.exitStatus, 0);
        EXPECT_EQ(plain.out.find('\x1b'), std::string::npos) << options << plain.out;
    }
}

}  // namespace
}  // namespace tidyfat
