// The FAT layer on volumes that mkfs.fat made and mtools filled.

#include <gtest/gtest.h>

#include "engine/fat/chain_walk.h"
#include "engine/fat/fat_access.h"
#include "engine/volume/boot_sector.h"
#include "engine/volume/fat_backup.h"
#include "tests/support/engine_state.h"
#include "tests/support/mtools_image.h"

#include <ostream>

namespace tidyfat {
namespace {

struct Layout {
    int fatType;
    unsigned kib;
    unsigned spc;
};

void PrintTo(const Layout& c, std::ostream* os) {
    *os << "FAT" << c.fatType << " " << c.kib << " KiB, " << c.spc << " sectors per cluster";
}

class FatLayerEndToEnd : public testing::EngineTest,
                         public ::testing::WithParamInterface<Layout> {};

INSTANTIATE_TEST_SUITE_P(Volumes, FatLayerEndToEnd,
                         ::testing::Values(Layout{FAT12, 1440, 1}, Layout{FAT16, 8192, 2},
                                           Layout{FAT32, 40000, 1}),
                         [](const auto& info) {
                             return "FAT" + std::to_string(info.param.fatType);
                         });

// Compares the engine's view of each chain with the clusters mtools reports for the same file,
// then rewrites one FAT entry and lets fsck.fat judge the result.
TEST_P(FatLayerEndToEnd, ChainsAgreeWithMtoolsAndBackupKeepsFsckClean) {
    const Layout layout = GetParam();
    testing::TempFile image;
    testing::MakeFatImage(image.Path(), layout.fatType, layout.kib, layout.spc);
    const auto files = testing::FillFragmented(image.Path(), 7, 12, 512 * layout.spc);

    RDWRHandle h = nullptr;
    ASSERT_EQ(InitReadWriteSectors(image.c_str(), &h), TRUE);
    ASSERT_EQ(GetFatLabelSize(h), layout.fatType);
    const std::uint32_t clusterBytes = 512 * GetSectorsPerCluster(h);
    int fragmented = 0;
    for (const auto& file : files) {
        const auto clusters = testing::ClustersOf(image.Path(), file.path);
        // An empty file has no first cluster, so there is no chain to ask about.
        if (clusters.empty()) continue;
        const std::uint32_t size = CalculateFileSize(h, clusters.front());
        // The size is a number of clusters, not bytes; the next check scales it, by 1024 with two
        // sectors per cluster, and it must cover the contents.
        EXPECT_EQ(size, clusters.size()) << file.path;
        EXPECT_GE(std::uint64_t{size} * clusterBytes, file.contents.size()) << file.path;
        const int isFragmented = IsFileFragmented(h, clusters.front());
        // A chain of one cluster skips the loop and counts as consecutive, so FALSE is expected
        // for it.
        bool consecutive = true;
        for (std::size_t i = 1; i < clusters.size(); i++)
            consecutive = consecutive && clusters[i] == clusters[i - 1] + 1;
        EXPECT_EQ(isFragmented, consecutive ? FALSE : TRUE) << file.path;
        fragmented += isFragmented == TRUE;
        // Starts as TRUE so that the FALSE expected below shows the call has set it.
        std::int16_t past = TRUE;
        // The index counts from 0, so size - 1 names the last cluster, which is still inside the
        // chain.
        EXPECT_EQ(GetNthFileCluster(h, clusters.front(),
                                    static_cast<std::uint16_t>(clusters.size() - 1), &past),
                  clusters.back());
        EXPECT_EQ(past, FALSE);
    }
    EXPECT_GT(fragmented, 0) << "the fill should leave fragmented files";

    // A label written to the first FAT only, then copied to the other FAT.
    const auto clusters = testing::ClustersOf(image.Path(), files.front().path);
    CLUSTER label = 0;
    ASSERT_EQ(GetNthCluster(h, clusters.back(), &label), TRUE);
    // This cluster already ends its chain, so marking it as the end changes no file.
    ASSERT_EQ(WriteFatLabel(h, clusters.back(), END_OF_CHAIN_LABEL), TRUE);
    // Without this copy the two FATs could differ, which fsck.fat reports.
    ASSERT_EQ(BackupFat(h), TRUE);
    CloseReadWriteSectors(&h);
    const auto fsck = testing::FsckCheck(image.Path());
    EXPECT_EQ(fsck.exitStatus, 0) << fsck.output;
}

}  // namespace
}  // namespace tidyfat
