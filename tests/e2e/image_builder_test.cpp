// The image builder checked against the real tools: what it lays out must be a
// clean file system to fsck.fat and readable through mtools.
#include "tests/support/image_builder.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/scratch_files.h"

namespace tidyfat::testing {
namespace {

// Volumes are laid out through the builder, written to a temporary file and judged by the exit
// status and output of external tools. The parameterised test assembles a small tree by hand,
// giving chains, cluster contents and directory entries in separate calls that must agree on
// cluster numbers and sizes. The other test writes volumes without files, sized to the cluster
// counts where one FAT type gives way to the next.
std::vector<std::uint8_t> Text(const std::string& text) {
    return std::vector<std::uint8_t>(text.begin(), text.end());
}

class ImageBuilderOracleTest : public ::testing::TestWithParam<int> {};

TEST_P(ImageBuilderOracleTest, LayoutIsACleanVolumeWithReadableFiles) {
    ImageBuilder builder(DefaultGeometry(GetParam()));
    const std::uint32_t clusterBytes = builder.Geometry().sectorsPerCluster * 512u;

    // A fragmented two-cluster file in the root directory.
    const std::string hello = std::string(clusterBytes, 'a') + "tail of the file";
    // The chain runs backwards, from cluster 9 to 5, so a reader that took clusters in disk order
    // would return the tail first.
    builder.SetChain({9, 5});
    builder.WriteCluster(9, Text(hello.substr(0, clusterBytes)));
    builder.WriteCluster(5, Text(hello.substr(clusterBytes)));
    // Directory 0 means the root here, while 12 below means the subdirectory's own cluster. The
    // size is one full cluster plus the 16 bytes of the tail, so it needs exactly the two clusters
    // chained.
    builder.SetDirectoryEntry(
        0, 0, ShortEntry{"HELLO   TXT", ATTR_ARCHIVE, 9, static_cast<std::uint32_t>(hello.size())});
    // A subdirectory holding one small file; its ".." names the root as cluster 0.
    builder.SetChain({12});
    builder.SetDirectoryEntry(0, 1, ShortEntry{"SUB        ", ATTR_DIRECTORY, 12});
    // "." has to name the directory's own cluster, the same 12 as its entry in the root.
    builder.SetDirectoryEntry(12, 0, ShortEntry{".          ", ATTR_DIRECTORY, 12});
    builder.SetDirectoryEntry(12, 1, ShortEntry{"..         ", ATTR_DIRECTORY, 0});
    builder.SetChain({20});
    builder.WriteCluster(20, Text("inner"));
    builder.SetDirectoryEntry(12, 2, ShortEntry{"INNER   DAT", ATTR_ARCHIVE, 20, 5});
    // Cluster 30 is in no chain, so the mark takes nothing away from a file.
    builder.MarkBad(30);
    builder.SetLabel(40, builder.EndOfChainVariant(0));  // a lost one-cluster chain...
    // Without this entry fsck.fat would find cluster 40 allocated but unreferenced and exit
    // non-zero. A size of 1 byte fits its single cluster.
    builder.SetDirectoryEntry(0, 2, ShortEntry{"LOST    BIN", 0, 40, 1});  // ...made found

    TempFile image;
    builder.WriteTo(image.Path());
    const std::string img = ShellQuote(image.Path());

    // -n prevents repairs, so mtools reads what the builder wrote and not a corrected copy.
    const CommandResult fsck = RunCommand("fsck.fat -n " + img);
    EXPECT_EQ(fsck.exitStatus, 0) << fsck.output;
    const CommandResult type = RunCommand("mtype -i " + img + " ::HELLO.TXT");
    EXPECT_EQ(type.exitStatus, 0) << type.output;
    EXPECT_EQ(type.output, hello);
    const CommandResult inner = RunCommand("mtype -i " + img + " ::SUB/INNER.DAT");
    // The entry's size of 5 must end the read here, before the rest of the cluster.
    EXPECT_EQ(inner.output, "inner");
    const CommandResult info = RunCommand("minfo -i " + img + " ::");
    EXPECT_NE(info.output.find("cluster size: " +
                               std::to_string(builder.Geometry().sectorsPerCluster) + " sectors"),
              std::string::npos)
        << info.output;
}

TEST(ImageBuilderOracle, ExactClusterCountsAtTheTypeBoundaries) {
    // The cluster count alone decides the FAT type: below 4085 is FAT12, below 65525 is FAT16, and
    // anything larger is FAT32. The pairs sit on either side of both limits, so an error of one
    // cluster changes the type.
    const struct {
        int type;
        std::uint32_t clusters;
    } cases[] = {{FAT12, 4084}, {FAT16, 4085}, {FAT16, 65524}, {FAT32, 65525}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.clusters);
        const ImageBuilder builder(WithClusterCount(DefaultGeometry(c.type), c.clusters));
        EXPECT_EQ(builder.ClusterCount(), c.clusters);
        TempFile image;
        builder.WriteTo(image.Path());
        // -v is needed for the entry width and cluster count searched for below.
        const CommandResult fsck = RunCommand("fsck.fat -n -v " + ShellQuote(image.Path()));
        EXPECT_EQ(fsck.exitStatus, 0) << fsck.output;
        EXPECT_NE(fsck.output.find(std::to_string(c.type) + " bit entries"), std::string::npos)
            << fsck.output;
        // The leading space stops a match inside a longer number, such as 4085 within 14085.
        EXPECT_NE(fsck.output.find(" " + std::to_string(c.clusters) + " data clusters"),
                  std::string::npos)
            << fsck.output;
    }
}

INSTANTIATE_TEST_SUITE_P(EachFatType, ImageBuilderOracleTest,
                         ::testing::Values(FAT12, FAT16, FAT32),
                         [](const auto& info) { return "FAT" + std::to_string(info.param); });

}  // namespace
}  // namespace tidyfat::testing
