// What the reports of the built tidyfat tell besides the figures of the files:
// the partition the volume lies in (text, JSON, summary), a FAT32 root in
// pieces counted among the fragmented directories, and the caption of the
// --map picture.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <ostream>
#include <string>

#include "tests/support/directory_layout.h"
#include "tests/support/disk_image.h"
#include "tests/support/image_builder.h"
#include "tests/support/mtools_image.h"
#include "tests/support/png_reader.h"
#include "tests/support/program_run.h"
#include "tests/support/scratch_files.h"
#include "tidyfat/map_picture.h"

namespace tidyfat {
namespace {

using testing::ProgramRun;
using testing::ShellQuote;

// The summary line of a run without its time: "IMAGE: ... moved" and what follows " s".
std::string SummaryWithoutTime(const std::string& err) {
    // The offsets are string lengths: " moved in " has 10 characters, and in + 6 keeps " moved".
    // So "moved in 0.2 s; partition 1" becomes "moved; partition 1". Text that lacks either mark
    // comes back whole, so a failed comparison shows it.
    const std::size_t in = err.find(" moved in ");
    const std::size_t s = err.find(" s", in + 10);
    if (in == std::string::npos || s == std::string::npos) return err;
    return err.substr(0, in + 6) + err.substr(s + 2);
}

// One disk layout with the wording each of the three reports must use for it. The same place is
// spelled out in textLine, start and summaryNote, so a changed offset has to be changed in all of
// them.
struct PlaceCase {
    const char* name;
    enum class Disk { kPlain, kMbr, kGpt } disk;
    std::string textLine;  // after "Partition:    "
    int number;
    const char* table;
    // In bytes, while the partition tools count sectors: 2048 * 512 = 1048576.
    std::uint64_t start;
    // What follows the time in the summary line; empty when the volume is the whole image, as
    // there is no partition to name.
    std::string summaryNote;
};

// GoogleTest finds this by argument-dependent lookup and prints the case name in failure messages
// instead of the raw bytes of the struct, so it has to stay in the namespace of PlaceCase.
void PrintTo(const PlaceCase& c, std::ostream* os) {
    *os << c.name;
}

class VolumePlace : public ::testing::TestWithParam<PlaceCase> {};

TEST_P(VolumePlace, ReportsAndSummaryTellWhereTheVolumeLies) {
    const PlaceCase& c = GetParam();
    testing::TempDir dir;
    const std::string volume = dir.FilePath("volume.img");
    // 1440 KiB are 2880 sectors of 512 bytes, or 1474560 bytes: the partition sizes below and the
    // expected texts all rest on this figure.
    testing::MakeFatImage(volume, 12, 1440);
    (void)testing::FillFragmented(volume, 7);
    std::string image = volume;
    if (c.disk != PlaceCase::Disk::kPlain) {
        image = dir.FilePath("disk.img");
        // Both tables put partition 1 at sector 2048 with room for 2880 sectors, so the two cases
        // differ in the kind of table and not in the place.
        if (c.disk == PlaceCase::Disk::kMbr)
            testing::MakeMbrDisk(image, 8192, "label: dos\nstart=2048, size=2880, type=1\n");
        else
            testing::MakeGptDisk(image, 8192, "-n 1:2048:+2880 -t 1:0700");
        // The sector given here must equal the start written into the table above, or the
        // partition would not begin with the volume's boot sector.
        testing::PlaceVolume(image, volume, 2048);
    }

    const ProgramRun text = testing::RunTidyfat("-a " + ShellQuote(image));
    ASSERT_EQ(text.exitStatus, 0) << text.err;
    // The line breaks at both ends make this a match of the whole line: further text after the
    // size would fail it.
    EXPECT_NE(text.out.find("\nPartition:    " + c.textLine + "\n"), std::string::npos) << text.out;

    const ProgramRun json = testing::RunTidyfat("-a --json " + ShellQuote(image));
    ASSERT_EQ(json.exitStatus, 0) << json.err;
    const nlohmann::json partition = nlohmann::json::parse(json.out)["partition"];
    EXPECT_EQ(partition["number"], c.number);
    EXPECT_EQ(partition["table"], c.table);
    EXPECT_EQ(partition["start_byte"], c.start);
    EXPECT_EQ(partition["bytes"], 2880 * 512);

    // This run works without -a, and its summary is read from standard error. The elapsed time
    // differs from run to run, so it is cut out before the comparison.
    const ProgramRun run = testing::RunTidyfat(ShellQuote(image));
    ASSERT_EQ(run.exitStatus, 0) << run.err;
    const std::string summary = SummaryWithoutTime(run.err);
    // rfind with position 0 can match only at the very start, which makes it a test for a prefix.
    EXPECT_EQ(summary.rfind(image + ": ", 0), 0u) << run.err;
    EXPECT_EQ(summary.substr(summary.find(" moved") + 6), c.summaryNote + "\n") << run.err;
}

// The last argument turns the case name into part of the test name, so names must be unique and
// hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Disks, VolumePlace,
    ::testing::Values(PlaceCase{"whole_image", PlaceCase::Disk::kPlain,
                                "whole image, 1474560 bytes (1.4 MiB)", 0, "none", 0, ""},
                      PlaceCase{"mbr", PlaceCase::Disk::kMbr,
                                "1 of the MBR, from byte 1048576, 1474560 bytes (1.4 MiB)", 1,
                                "MBR", 1048576, "; partition 1 of the MBR, from byte 1048576"},
                      PlaceCase{"gpt", PlaceCase::Disk::kGpt,
                                "1 of the GPT, from byte 1048576, 1474560 bytes (1.4 MiB)", 1,
                                "GPT", 1048576, "; partition 1 of the GPT, from byte 1048576"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Fat32Root, RootInPiecesIsAFragmentedDirectory) {
    // The root grows cluster by cluster between the clusters of files, so it
    // lies in 20 pieces or more; it never moves, so a run leaves it so.
    testing::ImageBuilder builder(testing::DefaultGeometry(32));
    testing::DirectoryLayout layout(builder);
    // A directory entry takes 32 bytes, so a cluster of one sector would hold 512 / 32 = 16 of
    // them.
    const unsigned perCluster = builder.Geometry().sectorsPerCluster * 512 / 32;
    // Each pass fills the root's clusters to the last slot with empty files; the entry of the D
    // file then needs a new root cluster. Pass 1 opens the second cluster and pass 23 the
    // twenty-fourth, hence the size of 24 asserted below.
    for (unsigned piece = 1; piece < 24; piece++) {
        // The slot count grows with each file added, so using it in the name keeps the names
        // distinct.
        while (layout.SlotCount(0) < piece * perCluster)
            (void)layout.AddFile(0, "F" + std::to_string(layout.SlotCount(0)) + ".TXT", 0);
        (void)layout.AddFile(0, "D" + std::to_string(piece) + ".DAT", 1);
    }
    const std::vector<CLUSTER>& root = layout.Chain(0);
    ASSERT_EQ(root.size(), 24u);
    // A chain that is not empty starts as one piece, and each step to anything but the next
    // cluster adds one: 5, 7, 8 makes two pieces. The reports are held to this count, taken from
    // the layout itself; the floor of 20 makes sure that the root really is scattered.
    unsigned pieces = 1;
    for (std::size_t i = 1; i < root.size(); i++) pieces += root[i] != root[i - 1] + 1;
    ASSERT_GE(pieces, 20u);
    const std::string n = std::to_string(pieces);
    testing::TempFile image;
    builder.WriteTo(image.Path());

    const ProgramRun json = testing::RunTidyfat("-a --json " + ShellQuote(image.Path()));
    ASSERT_EQ(json.exitStatus, 0) << json.err;
    const nlohmann::json report = nlohmann::json::parse(json.out);
    EXPECT_EQ(report["fragmented_directories"], 1);
    EXPECT_EQ(report["directory_fragments"], pieces);
    EXPECT_EQ(report["directories"], 0) << "the root is not one below the root";
    ASSERT_FALSE(report["fragmented"].empty());
    // A copy, since the extents are checked by number only and then erased. What is left is
    // compared as a whole object, so a missing or an additional key fails too.
    nlohmann::json entry = report["fragmented"][0];
    ASSERT_TRUE(entry.contains("extents"));
    EXPECT_EQ(entry["extents"].size(), static_cast<std::size_t>(pieces));
    entry.erase("extents");
    EXPECT_EQ(entry,
              (nlohmann::json{
                  {"path", "/"}, {"directory", true}, {"fragments", pieces}, {"clusters", 24}}));

    const ProgramRun text = testing::RunTidyfat("-a -v " + ShellQuote(image.Path()));
    ASSERT_EQ(text.exitStatus, 0) << text.err;
    EXPECT_NE(
        text.out.find("Fragmented:   0 files in 0 fragments, 1 directory in " + n + " fragments\n"),
        std::string::npos)
        << text.out;
    EXPECT_NE(text.out.find("\n  /  " + n + " fragments, 24 clusters\n"), std::string::npos)
        << text.out;

    // The count n comes from before the run and is expected again after it: even the full method
    // leaves the root as it was, and the exit status is still 0.
    const ProgramRun run = testing::RunTidyfat("-v -m full " + ShellQuote(image.Path()));
    ASSERT_EQ(run.exitStatus, 0) << run.err;
    EXPECT_NE(run.err.find("\nstill fragmented: / (" + n + " fragments)\n"), std::string::npos)
        << run.err;
}

// Pixels of the caption's colour in the rows of the caption lines.
unsigned CaptionPixels(const testing::Picture& picture, unsigned line) {
    unsigned count = 0;
    const cli::Rgb ink = cli::kCaption;
    // Lines count from 0 and each is kTextLine rows high, starting below the margin. Only exact
    // matches of the ink count, so a blended shade would not.
    for (unsigned y = cli::kPictureMargin + line * cli::kTextLine;
         y < cli::kPictureMargin + (line + 1) * cli::kTextLine; y++)
        for (unsigned x = 0; x < picture.width; x++)
            count += picture.At(x, y) == testing::Picture::Pixel{ink.r, ink.g, ink.b};
    return count;
}

// The caption rows of the picture, pixel by pixel.
std::vector<std::uint8_t> CaptionRows(const testing::Picture& picture) {
    // Three bytes per pixel. The range ends at kTitlesTop, so nothing drawn from that row on can
    // influence a comparison of captions.
    const std::size_t row = std::size_t{picture.width} * 3;
    return {picture.rgb.begin() + static_cast<std::ptrdiff_t>(cli::kPictureMargin * row),
            picture.rgb.begin() + static_cast<std::ptrdiff_t>(cli::kTitlesTop * row)};
}

TEST(MapCaption, VolumeMethodAndFragmentedFilesBeforeAndAfter) {
    testing::TempDir dir;
    const std::string image = dir.FilePath("floppy.img");
    testing::MakeFatImage(image, 12, 1440);
    (void)testing::FillFragmented(image, 3);
    const std::string path = dir.FilePath("run.png");
    const ProgramRun run =
        testing::RunTidyfat("-m 1 --map " + ShellQuote(path) + " " + ShellQuote(image));
    ASSERT_EQ(run.exitStatus, 0) << run.err;
    const std::size_t colon = run.err.find(": ");
    // The summary starts with the image path, ": " and the number of fragmented files; stoi stops
    // at the first character after the digits. Reading the number here spares the test a fixed
    // count for the filled volume.
    const int before = std::stoi(run.err.substr(colon + 2));
    ASSERT_GT(before, 0);

    const testing::Picture picture = testing::ReadPng(path);
    EXPECT_EQ(picture.texts.at("Description"),
              "Volume: " + image + "\nPartition: whole image, 1474560 bytes (1.4 MiB)\n" +
                  "Method 1 (full): " + std::to_string(before) +
                  " fragmented files before, 0 after");
    // The text chunk alone would not show that anything was drawn. The threshold only asks for a
    // fair amount of ink in each line, without tying the test to the shapes of the font.
    for (unsigned line = 0; line < cli::kCaptionLines; line++)
        EXPECT_GT(CaptionPixels(picture, line), 100u) << "caption line " << line;

    // This has to follow the run above: it analyses the same image, now defragmented, and
    // therefore expects 0 files. With -a the last line gives the present state in place of a
    // method with before and after.
    const std::string analysis = dir.FilePath("now.png");
    ASSERT_EQ(testing::RunTidyfat("-a --map " + ShellQuote(analysis) + " " + ShellQuote(image))
                  .exitStatus,
              0);
    EXPECT_EQ(testing::ReadPng(analysis).texts.at("Description"),
              "Volume: " + image + "\nPartition: whole image, 1474560 bytes (1.4 MiB)\n" +
                  "Fragmented: 0 files, 0 directories");
}

TEST(MapCaption, NamesOutsideAsciiAreDrawnWithoutAccents) {
    // The label is read through code page 850 ("ÉTÉ"); the font draws it as
    // the same picture would show "ETE", and the text chunk keeps it whole.
    testing::TempDir dir;
    // Each call overwrites the same two files. The path is part of the caption, so keeping it
    // equal leaves the label as the only difference between the pictures.
    const auto picture = [&](const std::string& label) {
        testing::VolumeGeometry geometry = testing::FloppyGeometry();
        geometry.volumeLabel = label;
        testing::ImageBuilder builder(geometry);
        const std::string image = dir.FilePath("label.img");
        builder.WriteTo(image);
        const std::string path = dir.FilePath("label.png");
        const ProgramRun run =
            testing::RunTidyfat("-a --map " + ShellQuote(path) + " " + ShellQuote(image));
        // EXPECT and not ASSERT, because ASSERT returns without a value and this lambda returns a
        // picture.
        EXPECT_EQ(run.exitStatus, 0) << run.err;
        return testing::ReadPng(path);
    };
    // A hex escape runs on for as long as hex digits follow. T is not one, so \x90 ends where it
    // should; a letter from A to F in its place would be swallowed.
    const testing::Picture accented = picture("\x90T\x90");
    const testing::Picture plain = picture("ETE");
    const testing::Picture other = picture("ETA");
    EXPECT_EQ(
        accented.texts.at("Description").substr(0, accented.texts.at("Description").find('\n')),
        "Volume: " + dir.FilePath("label.img") + " (label \u00C9T\u00C9)");
    EXPECT_TRUE(CaptionRows(accented) == CaptionRows(plain));
    // The control for the comparison above: if the rows left out the label, ETA would look like
    // ETE as well and the equality would prove nothing.
    EXPECT_FALSE(CaptionRows(other) == CaptionRows(plain)) << "the rows tell labels apart";
}

}  // namespace
}  // namespace tidyfat
