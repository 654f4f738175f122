// tidyfat -a on volumes whose layout the test lays out itself: every figure of
// the report (files, fragments, free runs, unmovable and bad clusters, the
// paths of fragmented files) against the layout, as text and as JSON, on
// FAT12, FAT16 and FAT32; the volume is only read.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cstring>
#include <map>
#include <string>

#include "engine/directory/dir_entry.h"
#include "tests/support/directory_layout.h"
#include "tests/support/image_builder.h"
#include "tests/support/known_layout.h"
#include "tests/support/program_run.h"
#include "tests/support/scratch_files.h"

namespace tidyfat {
namespace {

using testing::ProgramRun;

// The parameter is the FAT type: it picks the geometry of the image and is the figure the report
// must give back. The fixture holds no state, because each test lays out an image of its own.
class AnalysisOnKnownLayout : public ::testing::TestWithParam<int> {};

TEST_P(AnalysisOnKnownLayout, JsonReportHoldsTheLayoutsFigures) {
    testing::ImageBuilder builder(testing::KnownGeometry(GetParam()));
    const testing::KnownLayout expected = testing::LayOutKnownVolume(builder);
    testing::TempFile image;
    builder.WriteTo(image.Path());
    // Taken before tidyfat first touches the image, so that the comparison at the end of the test
    // can show a write made by the analysis.
    const auto bytesBefore = testing::ReadFileBytes(image.Path(), 0, 1U << 26);

    const ProgramRun run = testing::RunTidyfat("-a --json " + testing::ShellQuote(image.Path()));
    ASSERT_EQ(run.exitStatus, 0) << run.err;
    EXPECT_EQ(run.err, "");
    // parse() throws on anything besides one JSON value, so a stray line on standard output fails
    // the test here.
    const nlohmann::json report = nlohmann::json::parse(run.out);

    EXPECT_EQ(report["volume"], image.Path());
    EXPECT_EQ(report["label"], "TESTVOL");
    EXPECT_EQ(report["fat_type"], GetParam());
    EXPECT_EQ(report["geometry"]["clusters"], builder.ClusterCount());
    EXPECT_EQ(report["geometry"]["sectors_per_cluster"], builder.Geometry().sectorsPerCluster);
    EXPECT_EQ(report["geometry"]["sectors_per_fat"], builder.SectorsPerFat());
    EXPECT_EQ(report["files"], expected.files);
    EXPECT_EQ(report["files_with_data"], expected.filesWithData);
    EXPECT_EQ(report["directories"], expected.directories);
    EXPECT_EQ(report["fragmented_files"], expected.fragmentedFiles);
    EXPECT_EQ(report["file_fragments"], expected.fileFragments);
    EXPECT_EQ(report["fragmented_directories"], expected.fragmentedDirectories);
    EXPECT_EQ(report["directory_fragments"], expected.directoryFragments);
    // The share is taken over files that hold data, not over all files, so empty files and
    // directories don't shift it. With 3 fragmented files among 7 holding data it is 100 * 4 / 7,
    // about 57.14.
    EXPECT_DOUBLE_EQ(
        report["contiguous_percent"].get<double>(),
        100.0 * (expected.filesWithData - expected.fragmentedFiles) / expected.filesWithData);
    EXPECT_EQ(report["clusters"]["bad"], expected.bad);
    EXPECT_EQ(report["clusters"]["unmovable"], expected.unmovable);
    EXPECT_EQ(report["clusters"]["free"], expected.freeClusters);
    // Used, free and bad clusters together make up the volume. Unmovable clusters are not
    // subtracted here, so they are no fourth share beside these three.
    EXPECT_EQ(report["clusters"]["used"],
              builder.ClusterCount() - expected.freeClusters - expected.bad);
    EXPECT_EQ(report["free_space"]["clusters"], expected.freeClusters);
    EXPECT_EQ(report["free_space"]["runs"], expected.freeRuns);
    EXPECT_EQ(report["free_space"]["largest_run"], expected.largestFreeRun);

    std::map<std::string, testing::KnownLayout::Pieces> listed;
    // Keyed by path, so the order in which the report lists its entries doesn't matter. The three
    // values fill Pieces by position and must stay in the order of its members.
    for (const auto& entry : report["fragmented"])
        listed[entry["path"]] = {entry["directory"], entry["fragments"], entry["clusters"]};
    // Comparing whole maps catches a path that is missing as well as one that should not be
    // listed.
    EXPECT_EQ(listed, expected.fragmented);

    // EXPECT_TRUE on the comparison rather than EXPECT_EQ, which would print both byte vectors on
    // a failure.
    EXPECT_TRUE(testing::ReadFileBytes(image.Path(), 0, 1U << 26) == bytesBefore)
        << "the analysis wrote to the volume";
}

TEST_P(AnalysisOnKnownLayout, TextReportTellsTheSameFigures) {
    testing::ImageBuilder builder(testing::KnownGeometry(GetParam()));
    const testing::KnownLayout expected = testing::LayOutKnownVolume(builder);
    testing::TempFile image;
    builder.WriteTo(image.Path());

    // Runs tidyfat with the given options and hands back its standard output. The checks inside
    // are EXPECT and not ASSERT, since ASSERT returns without a value and cannot stand in a lambda
    // that returns a string.
    const auto lines = [&](const std::string& options) {
        const ProgramRun run =
            testing::RunTidyfat(options + " " + testing::ShellQuote(image.Path()));
        EXPECT_EQ(run.exitStatus, 0) << run.err;
        EXPECT_EQ(run.out.find('\x1b'), std::string::npos) << "colours without a terminal";
        return run.out;
    };
    const std::string brief = lines("-a");
    const std::string verbose = lines("--analyze --verbose");

    // These figures are written out instead of taken from the layout, so they must hold on each of
    // the three FAT types. They also pin the wording: "1 directory" in the singular beside "3
    // files".
    const std::string fragmentedLine =
        "Fragmented:   3 files in 8 fragments, 1 directory in 2 fragments\n";
    const std::string badLine = "Bad:          3 clusters\n";
    const std::string unmovableLine =
        "Unmovable:    " + std::to_string(expected.unmovable) + " clusters\n";
    const std::string freeLine = "Free space:   " + std::to_string(expected.freeClusters) +
                                 " clusters in " + std::to_string(expected.freeRuns) +
                                 " runs, the largest " + std::to_string(expected.largestFreeRun) +
                                 " clusters\n";
    const std::string filesLine =
        "Files:        8 files (7 holding data) in 2 directories below the root\n";
    // Each string ends in a newline, so extra text after the last word of a line would fail the
    // search.
    for (const std::string& line : {fragmentedLine, badLine, unmovableLine, freeLine, filesLine}) {
        EXPECT_NE(brief.find(line), std::string::npos) << line << "in\n" << brief;
        EXPECT_NE(verbose.find(line), std::string::npos) << line;
    }
    EXPECT_NE(brief.find("File system:  FAT" + std::to_string(GetParam()) + ", " +
                         std::to_string(builder.ClusterCount()) + " clusters"),
              std::string::npos)
        << brief;

    // Only -v names the fragmented files, each with its pieces.
    for (const auto& [path, pieces] : expected.fragmented) {
        // The text report marks a directory by a slash after its path; the JSON report gives the
        // bare path and a flag of its own.
        const std::string line = "  " + path + (pieces.directory ? "/" : "") + "  " +
                                 std::to_string(pieces.fragments) + " fragments, " +
                                 std::to_string(pieces.clusters) + " clusters\n";
        EXPECT_NE(verbose.find(line), std::string::npos) << line << "in\n" << verbose;
        // Searches for the path alone, so the brief report may not mention it in any wording.
        EXPECT_EQ(brief.find(path), std::string::npos) << path;
    }
}

INSTANTIATE_TEST_SUITE_P(FatTypes, AnalysisOnKnownLayout, ::testing::Values(12, 16, 32),
                         [](const auto& info) { return "FAT" + std::to_string(info.param); });

TEST(AnalysisOfDamage, DamagedChainIsReportedAndNothingIsWritten) {
    testing::ImageBuilder builder(testing::FloppyGeometry());
    testing::DirectoryLayout layout(builder);
    (void)layout.AddFile(0, "GOOD.TXT", 2);
    (void)layout.AddSlot(0, testing::ShortEntry{testing::ShortName("LOOP.DAT"), 0x20, 300, 2048});
    // LOOP.DAT starts at cluster 300, whose label leads to 301, whose label leads back to 300:
    // following the chain never meets an end mark.
    builder.SetLabel(300, 301);
    builder.SetLabel(301, 300);  // the chain runs in a circle
    testing::TempFile image;
    builder.WriteTo(image.Path());
    const auto bytesBefore = testing::ReadFileBytes(image.Path(), 0, 1U << 22);

    // The analysis makes the check a run (dry or not) makes before writing and
    // is refused as the run is, naming the fault; as JSON it says so on
    // standard output too.
    const std::string loop =
        "the chain through cluster 300 loops back on itself \u2014 run fsck.fat first";
    // All four runs share one image, and the empty string is a real run that would write. Each run
    // therefore meets the same damage only as long as the ones before it changed nothing.
    for (const char* options : {"-a", "-a --json", "", "-n"}) {
        const ProgramRun run =
            testing::RunTidyfat(std::string(options) + " " + testing::ShellQuote(image.Path()));
        EXPECT_EQ(run.exitStatus, 1) << options;
        if (std::string(options) == "-a --json") {
            const auto report = nlohmann::json::parse(run.out);
            // Equality of the whole object: only these two keys may appear, with no figures beside
            // them. The outer parentheses keep the macro from splitting its arguments at the
            // commas inside the braces.
            EXPECT_EQ(report, (nlohmann::json{{"volume", image.Path()}, {"refused", loop}}));
        } else {
            EXPECT_EQ(run.out, "") << options;
        }
        // The message goes to standard error in all four cases, so with --json the fault is told
        // on both streams.
        EXPECT_EQ(run.err, "tidyfat: " + image.Path() + ": " + loop + "\n") << options;
    }
    EXPECT_TRUE(testing::ReadFileBytes(image.Path(), 0, 1U << 22) == bytesBefore)
        << "a damaged volume must stay untouched";
}

}  // namespace
}  // namespace tidyfat
