// The geometry the engine reads from volumes made by mkfs.fat, checked against
// what fsck.fat reports for the same image.
#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <regex>
#include <string>

#include "engine/fat/fat_layout.h"
#include "engine/volume/boot_sector.h"
#include "engine/volume/rdwr_handle.h"
#include "tests/support/engine_state.h"
#include "tests/support/scratch_files.h"

namespace tidyfat {
namespace {

using testing::RunCommand;
using testing::ShellQuote;

// Each parameter row drives one run: mkfs.fat creates a temporary image, fsck.fat describes it as
// text, regular expressions turn that text into numbers, and the engine opens the same file and is
// asked for the same values. The FAT type is settled before the engine opens anything, so an image
// of another type stops the run instead of producing a string of misleading mismatches. The volume
// handle belongs to the fixture, so it is closed even when an assertion leaves the test body
// early.
struct MkfsCase {
    const char* name;
    int fatType;
    const char* options;  // mkfs.fat options
    unsigned kilobytes;   // image size
};

// GoogleTest finds this overload by argument-dependent lookup, so a failure shows the case name
// instead of the raw bytes of the struct.
void PrintTo(const MkfsCase& c, std::ostream* os) {
    *os << c.name;
}

// The geometry fsck.fat -v prints.
struct ReportedGeometry {
    int fatType = 0;
    std::uint32_t sectorsPerCluster = 0;
    std::uint32_t reservedSectors = 0;
    std::uint32_t fats = 0;
    std::uint32_t sectorsPerFat = 0;
    // Stays 0 on FAT32, and the engine's count is compared with that 0 too.
    std::uint32_t rootEntries = 0;  // not reported on FAT32
    std::uint32_t clusters = 0;
    std::uint32_t totalSectors = 0;
};

// The number captured by `pattern` in `text`; fails the test when it is missing.
std::uint32_t Find(const std::string& text, const char* pattern) {
    std::smatch match;
    if (!std::regex_search(text, match, std::regex(pattern))) {
        // A non-fatal failure: parsing goes on, so one run lists all the patterns that did not
        // match.
        ADD_FAILURE() << "fsck.fat output lacks /" << pattern << "/:\n" << text;
        return 0;
    }
    // Each pattern needs digits in its first group, since that group alone is converted and
    // std::stoul throws on text without a number.
    return static_cast<std::uint32_t>(std::stoul(match[1].str()));
}

ReportedGeometry ParseFsckReport(const std::string& text) {
    ReportedGeometry g;
    // This pattern and the next read the same phrase: from "2 FATs, 12 bit entries" this one takes
    // 12 and the next takes 2. The optional "s" admits a volume with a single FAT.
    g.fatType = static_cast<int>(Find(text, R"(\d+ FATs?, (\d+) bit entries)"));
    g.fats = Find(text, R"((\d+) FATs?, \d+ bit entries)");
    // Assumes 512-byte sectors: 1024 bytes per cluster gives 2, matching "-s 2".
    g.sectorsPerCluster = Find(text, R"((\d+) bytes per cluster)") / 512;
    g.reservedSectors = Find(text, R"((\d+) reserved sectors?)");
    g.sectorsPerFat = Find(text, R"(bytes per FAT \(= (\d+) sectors\))");
    g.clusters = Find(text, R"((\d+) data clusters)");
    g.totalSectors = Find(text, R"((\d+) sectors total)");
    // Asked for only off FAT32, because Find would fail the test over the absent line.
    if (g.fatType != FAT32) g.rootEntries = Find(text, R"((\d+) root directory entries)");
    return g;
}

class GeometryTest : public testing::EngineTest, public ::testing::WithParamInterface<MkfsCase> {
  protected:
    // Runs after a failed ASSERT as well, and closes the volume before the base class cleans up.
    void TearDown() override {
        CloseReadWriteSectors(&handle_);
        EngineTest::TearDown();
    }
    RDWRHandle handle_ = nullptr;
};

TEST_P(GeometryTest, EngineReadsTheGeometryFsckReports) {
    const MkfsCase& c = GetParam();
    testing::TempFile image;
    const std::string img = ShellQuote(image.Path());
    // With -C mkfs.fat creates the file itself, sized by the last argument in units of 1024 bytes,
    // so 3000 means 6000 sectors.
    const auto mkfs = RunCommand("mkfs.fat -C " + std::string(c.options) + " " + img + " " +
                                 std::to_string(c.kilobytes));
    ASSERT_EQ(mkfs.exitStatus, 0) << mkfs.output;
    // -n keeps fsck.fat from writing, so the engine reads the image just as mkfs.fat left it.
    const auto fsck = RunCommand("fsck.fat -v -n " + img);
    ASSERT_EQ(fsck.exitStatus, 0) << fsck.output;
    const ReportedGeometry reported = ParseFsckReport(fsck.output);
    ASSERT_EQ(reported.fatType, c.fatType) << "mkfs.fat made another FAT type";

    ASSERT_EQ(InitReadSectors(image.c_str(), &handle_), TRUE);
    EXPECT_EQ(GetFatLabelSize(handle_), reported.fatType);
    EXPECT_EQ(GetSectorsPerCluster(handle_), reported.sectorsPerCluster);
    EXPECT_EQ(GetReservedSectors(handle_), reported.reservedSectors);
    EXPECT_EQ(GetNumberOfFats(handle_), reported.fats);
    EXPECT_EQ(GetSectorsPerFat(handle_), reported.sectorsPerFat);
    EXPECT_EQ(GetNumberOfRootEntries(handle_), reported.rootEntries);
    EXPECT_EQ(GetNumberOfSectors(handle_), reported.totalSectors);
    EXPECT_EQ(GetClustersInDataArea(handle_), reported.clusters);
    // The first two FAT entries are reserved and stand for no data cluster, so the table has two
    // labels more than there are clusters.
    EXPECT_EQ(GetLabelsInFat(handle_), reported.clusters + 2);
    // The values mkfs.fat uses by default; the FAT32 case passes no option that moves them.
    if (c.fatType == FAT32) {
        EXPECT_EQ(GetFAT32RootCluster(handle_), 2u);
        EXPECT_EQ(GetFSInfoSector(handle_), 1);
        EXPECT_EQ(GetFAT32BackupBootSector(handle_), 6);
    }
}

// Sizes must suit the forced type. FAT12 gets fewer than 3000 clusters of 1 KiB, below 4085; FAT16
// fewer than 10000 of 2 KiB; FAT32 has 80000 one-sector units, which leaves more than 65525
// clusters after the FATs.
INSTANTIATE_TEST_SUITE_P(MkfsImages, GeometryTest,
                         ::testing::Values(MkfsCase{"FAT12", FAT12, "-F 12 -s 2 -f 2 -r 112 -R 2",
                                                    3000},
                                           MkfsCase{"FAT16", FAT16, "-F 16 -s 4 -f 1 -R 4", 20000},
                                           MkfsCase{"FAT32", FAT32, "-F 32 -S 512 -s 1", 40000}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tidyfat
