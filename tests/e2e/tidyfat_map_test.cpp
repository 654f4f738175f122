// tidyfat --map: the PNG picture of the drive map, decoded and checked cell by
// cell against a volume whose layout the test laid out, before and after a
// run; the cell count stays capped on a 32 GB FAT32 volume.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "tests/support/image_builder.h"
#include "tests/support/known_layout.h"
#include "tests/support/png_reader.h"
#include "tests/support/program_run.h"
#include "tests/support/scratch_files.h"
#include "tidyfat/map_picture.h"

namespace tidyfat {
namespace {

using cli::ClusterState;
using testing::Picture;
using testing::ProgramRun;

// The state's numeric value is the index into kStateColours, so the enum and the table must keep
// the same order. The tests take their colours from the program's own table, so a changed colour
// needs no change here.
Picture::Pixel Colour(ClusterState state) {
    const cli::Rgb rgb = cli::kStateColours[static_cast<std::size_t>(state)];
    return {rgb.r, rgb.g, rgb.b};
}

// The colour in the middle of cell `cell` of panel `panel`.
Picture::Pixel CellColour(const Picture& picture, unsigned panel, std::uint32_t cell) {
    // % and * bind equally and group from the left, so this is the column times the pitch. With 64
    // columns, cell 130 sits in column 2 of row 2. Half a cell is added to sample the inside,
    // clear of the border and the gap to the next cell.
    const unsigned x = cli::PanelLeft(panel) + cell % cli::kPictureColumns * cli::kCellPitch +
                       cli::kCellPixels / 2;
    const unsigned y =
        cli::kCellsTop + cell / cli::kPictureColumns * cli::kCellPitch + cli::kCellPixels / 2;
    return picture.At(x, y);
}

// How many cells of panel `panel` show `state`.
unsigned CellsIn(const Picture& picture, unsigned panel, std::uint32_t cells, ClusterState state) {
    unsigned count = 0;
    // Each comparison adds 0 or 1. The caller passes the number of cells, because the picture
    // alone doesn't tell where the last row of cells ends.
    for (std::uint32_t c = 0; c < cells; c++)
        count += CellColour(picture, panel, c) == Colour(state);
    return count;
}

// Scans the whole picture, so cells in the panels count as well as the legend. That makes the
// result a lower bound check only.
unsigned PixelsOf(const Picture& picture, Picture::Pixel colour) {
    unsigned count = 0;
    for (unsigned y = 0; y < picture.height; y++)
        for (unsigned x = 0; x < picture.width; x++) count += picture.At(x, y) == colour;
    return count;
}

TEST(MapPicture, BeforeAndAfterARunCellByCell) {
    testing::ImageBuilder builder(testing::KnownGeometry(12));
    const testing::KnownLayout layout = testing::LayOutKnownVolume(builder);
    testing::TempFile image;
    builder.WriteTo(image.Path());
    testing::TempDir pictures;
    const std::string path = pictures.FilePath("run.png");

    // Without -a the program does a run on the image, and the one PNG then holds two panels: panel
    // 0 shows the map before, panel 1 after it.
    const ProgramRun run = testing::RunTidyfat("-q -m full --map " + testing::ShellQuote(path) +
                                               " " + testing::ShellQuote(image.Path()));
    // An assertion that stops the test, since without a successful run there may be no picture to
    // read.
    ASSERT_EQ(run.exitStatus, 0) << run.err;
    EXPECT_EQ(run.out, "Defragmenting volume . . .\n Defragmenting volume . . .\n1");
    const Picture picture = testing::ReadPng(path);

    // The floppy's 2847 clusters fit the cap: one cluster a cell, cell i is cluster i + 2.
    const std::uint32_t cells = builder.ClusterCount();
    EXPECT_EQ(picture.texts.at("Clusters per cell"), "1");
    // Two panels with a gap between them, plus a margin on either side.
    EXPECT_EQ(picture.width, 2 * cli::kPanelWidth + cli::kPanelGap + 2 * cli::kPictureMargin);
    // The rows are rounded up: (2847 + 63) / 64 = 45. The picture must be strictly taller than the
    // heading and these rows together.
    EXPECT_GT(picture.height, cli::kCellsTop + (cells + 63) / 64 * cli::kCellPitch);

    // Cluster numbers on a FAT volume start at 2 while cells start at 0, hence the - 2 in these
    // lookups.
    EXPECT_EQ(CellColour(picture, 0, layout.consecutiveCluster - 2),
              Colour(ClusterState::Consecutive));
    EXPECT_EQ(CellColour(picture, 0, layout.fragmentedCluster - 2),
              Colour(ClusterState::Fragmented));
    EXPECT_EQ(CellColour(picture, 0, layout.unmovableCluster - 2), Colour(ClusterState::Unmovable));
    EXPECT_EQ(CellColour(picture, 0, layout.badCluster - 2), Colour(ClusterState::Bad));
    EXPECT_EQ(CellColour(picture, 0, layout.freeCluster - 2), Colour(ClusterState::Free));
    // Counting over the whole panel also catches a cell that wrongly took one of these colours,
    // which the single lookups above would miss.
    EXPECT_EQ(CellsIn(picture, 0, cells, ClusterState::Bad), layout.bad);
    EXPECT_EQ(CellsIn(picture, 0, cells, ClusterState::Unmovable), layout.unmovable);
    EXPECT_EQ(CellsIn(picture, 0, cells, ClusterState::Free), layout.freeClusters);
    // 11 cells in all: every cluster of a fragmented chain is expected in this colour, not just
    // one cell for each piece.
    EXPECT_EQ(CellsIn(picture, 0, cells, ClusterState::Fragmented), 6u + 3u + 2u)
        << "FRAG.DAT, the long-named file and the directory SPLIT";

    // Afterwards: bad and unmovable clusters where they were, as much free
    // space, fewer fragmented cells, and the data packed from the start.
    for (std::uint32_t c = 0; c < cells; c++) {
        const Picture::Pixel before = CellColour(picture, 0, c);
        const Picture::Pixel after = CellColour(picture, 1, c);
        // Compared position by position, because equal totals would not show that a cluster stayed
        // in place. Cells of other states may change and are skipped.
        if (before == Colour(ClusterState::Bad) || before == Colour(ClusterState::Unmovable)) {
            EXPECT_EQ(after, before) << "cluster " << c + 2;
        }
    }
    // Moving data neither uses up nor releases clusters, so the total must match even though the
    // free cells lie elsewhere.
    EXPECT_EQ(CellsIn(picture, 1, cells, ClusterState::Free), layout.freeClusters);
    // Fewer is enough here; the test does not demand that a run leaves no fragmented cell.
    EXPECT_LT(CellsIn(picture, 1, cells, ClusterState::Fragmented),
              CellsIn(picture, 0, cells, ClusterState::Fragmented));
    // The place the fragmented file's cluster had is empty now, which shows that its data really
    // moved.
    EXPECT_EQ(CellColour(picture, 1, layout.fragmentedCluster - 2), Colour(ClusterState::Free));

    // The legend shows every colour, also those no cell has.
    for (unsigned s = 0; s < cli::kClusterStates; s++)
        EXPECT_GE(PixelsOf(picture, Colour(static_cast<ClusterState>(s))), 14u * 14u) << s;
}

TEST(MapPicture, LargeVolumeGetsMoreClustersPerCellNotMoreCells) {
    // 32 GiB in 32 KiB clusters.
    testing::VolumeGeometry geometry = testing::DefaultGeometry(32);
    // 64 sectors of 512 bytes make the 32 KiB cluster.
    geometry.sectorsPerCluster = 64;
    geometry = testing::WithClusterCount(geometry, 1048000);
    testing::ImageBuilder builder(geometry);
    // Two clusters far apart, so the file is fragmented and its pieces fall into different cells.
    // The size in the entry below, 65536, is exactly these two clusters.
    builder.SetChain({300000, 800000});
    builder.SetDirectoryEntry(0, 0, testing::ShortEntry{"BIG     DAT", 0x20, 300000, 65536});
    builder.MarkBad(700000);
    testing::TempFile image;
    builder.WriteTo(image.Path());
    testing::TempDir pictures;
    const std::string large = pictures.FilePath("large.png");

    const ProgramRun run = testing::RunTidyfat("-a -q --map " + testing::ShellQuote(large) + " " +
                                               testing::ShellQuote(image.Path()));
    ASSERT_EQ(run.exitStatus, 0) << run.err;
    const Picture picture = testing::ReadPng(large);
    // Rounded up so that the cells never exceed 4096: 1048000 / 4096 is about 255.9, which gives
    // 256 clusters per cell.
    const std::uint32_t perCell = (1048000 + 4095) / 4096;
    EXPECT_EQ(picture.texts.at("Clusters per cell"), std::to_string(perCell));
    // With -a there is no map afterwards, so the picture has one panel and no gap.
    EXPECT_EQ(picture.width, cli::kPanelWidth + 2 * cli::kPictureMargin);

    // The floppy's picture has 45 rows of cells, this one the 64 of the cap.
    testing::ImageBuilder floppy(testing::KnownGeometry(12));
    (void)testing::LayOutKnownVolume(floppy);
    testing::TempFile floppyImage;
    floppy.WriteTo(floppyImage.Path());
    const std::string small = pictures.FilePath("small.png");
    ASSERT_EQ(testing::RunTidyfat("-a --map " + testing::ShellQuote(small) + " " +
                                  testing::ShellQuote(floppyImage.Path()))
                  .exitStatus,
              0);
    const Picture floppyPicture = testing::ReadPng(small);
    EXPECT_EQ(floppyPicture.width, picture.width);
    // Subtracting the heights cancels what both pictures have in common, such as heading and
    // legend, and leaves 19 rows of cells.
    EXPECT_EQ(picture.height - floppyPicture.height, (64u - 45u) * cli::kCellPitch);

    // (1048000 + 255) / 256 = 4094 cells, which fill 64 rows. The last cell stands for only the
    // remaining 192 clusters.
    const std::uint32_t cells = (1048000 + perCell - 1) / perCell;
    // The root directory occupies cluster 2, which falls into cell 0. One such cluster decides the
    // colour although the rest of the cell is free.
    EXPECT_EQ(CellColour(picture, 0, 0), Colour(ClusterState::Unmovable)) << "the root";
    // (300000 - 2) / 256 = 1171, and 800000 gives cell 3124 in the same way. A single used cluster
    // among 256 must show.
    EXPECT_EQ(CellColour(picture, 0, (300000 - 2) / perCell), Colour(ClusterState::Fragmented));
    EXPECT_EQ(CellColour(picture, 0, (800000 - 2) / perCell), Colour(ClusterState::Fragmented));
    EXPECT_EQ(CellColour(picture, 0, (700000 - 2) / perCell), Colour(ClusterState::Bad));
    // The four others are the root, the two pieces of BIG.DAT and the bad cluster, each in a cell
    // of its own.
    EXPECT_EQ(CellsIn(picture, 0, cells, ClusterState::Free), cells - 4);
}

// A picture path that cannot be written is a usage error found before the
// volume is opened: with -a and before a run, which then writes nothing.
TEST(MapPicture, UnwritablePictureIsAUsageErrorBeforeTheWork) {
    testing::ImageBuilder builder(testing::KnownGeometry(12));
    (void)testing::LayOutKnownVolume(builder);
    testing::TempFile image;
    builder.WriteTo(image.Path());
    // The limit of 16 MiB is far above the size of a floppy image, so the comparison covers all of
    // it.
    const std::vector<std::uint8_t> before = testing::ReadFileBytes(image.Path(), 0, 1u << 24);
    testing::TempDir pictures;
    // A plain file, so that a path leading through it as if it were a directory fails with its own
    // reason.
    ASSERT_TRUE(
        testing::RunCommand("touch " + testing::ShellQuote(pictures.FilePath("file"))).exitStatus ==
        0);
    struct Case {
        // Relative to the temporary directory; the full path is built in the loop because it
        // differs from run to run.
        const char* path;
        const char* reason;
    };
    const Case cases[] = {
        {"missing/map.png", "No such file or directory"},
        {"file/map.png", "Not a directory"},
        {"", "Is a directory"},
    };
    // Covers both an analysis and a run, as only the run could change the volume.
    for (const char* mode : {"-a", "-m 1"}) {
        for (const Case& c : cases) {
            const std::string path = pictures.FilePath(c.path);
            SCOPED_TRACE(std::string(mode) + " " + path);
            const ProgramRun run =
                testing::RunTidyfat(std::string(mode) + " --map " + testing::ShellQuote(path) +
                                    " " + testing::ShellQuote(image.Path()));
            EXPECT_EQ(run.exitStatus, 2);
            EXPECT_EQ(run.out, "");
            // The whole of stderr is compared, so no second message may follow the first.
            EXPECT_EQ(run.err, "tidyfat: " + path + ": " + c.reason + "\n");
            // All cases share one image, so it is checked after each of them and a stray write is
            // blamed on the right case.
            EXPECT_EQ(testing::ReadFileBytes(image.Path(), 0, 1u << 24), before);
        }
    }
}

}  // namespace
}  // namespace tidyfat
