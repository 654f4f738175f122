// Power cuts at every write of SwapClusters, called as a host would call it
// (no method does): the exchange, then the closing copy of the FAT. Cut at
// write N, that write and all after it fail and write nothing; the image must
// be repairable by `fsck.fat -a` into a volume holding every file with its old
// name, size, date, attributes and contents. A swap that wrote a label or an
// entry naming a cluster before that cluster held the data would leave, at
// some cut, one file reading the other's data.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/relocation/dir_references.h"
#include "engine/relocation/fat_references.h"
#include "engine/relocation/swap_clusters.h"
#include "engine/support/types.h"
#include "engine/volume/fat_backup.h"
#include "engine/volume/rdwr_handle.h"
#include "tests/proof/proof_volume.h"
#include "tests/support/counting_route.h"
#include "tests/support/engine_state.h"
#include "tests/support/mtools_image.h"
#include "tests/support/scratch_files.h"

namespace tidyfat {
namespace {

struct SwapRun {
    int result = FALSE;
    unsigned long writes = 0;
};

// Opens `image`, swaps the two clusters and brings the FAT copies in step,
// with the power cut at write `cut` (0: no cut).
SwapRun RunSwap(const std::string& image, CLUSTER clust1, CLUSTER clust2, unsigned long cut) {
    testing::ResetEngineState();
    SwapRun run;
    RDWRHandle handle = nullptr;
    if (!InitReadWriteSectors(image.c_str(), &handle)) return run;
    {
        testing::CountingRoute route(handle);
        if (cut != 0) route.CutPowerAtWrite(cut);
        run.result = SwapClusters(handle, clust1, clust2);
        if (!BackupFat(handle)) run.result = FALSE;
        DestroyDirReferedTable();
        DestroyFatReferedMap();
        DestroyFatReferedTable();
        run.writes = route.Writes();
        route.CutPowerAtWrite(1);  // nothing the engine still holds reaches the image
        testing::ResetEngineState();
    }
    CloseReadWriteSectors(&handle);
    return run;
}

// Two files of the proof volume's root of at least three clusters each.
std::vector<std::vector<CLUSTER>> LongFiles(const std::string& image) {
    std::vector<std::vector<CLUSTER>> files;
    for (int i = 0; i < 24 && files.size() < 2; i++) {
        const std::string path = "::/FILE" + std::to_string(i) + ".DAT";
        if (testing::Mtools("mdir", image, testing::ShellQuote(path)).exitStatus != 0) continue;
        const std::vector<CLUSTER> chain = testing::ClustersOf(image, path);
        if (chain.size() >= 3) files.push_back(chain);
    }
    return files;
}

class SwapCut : public testing::EngineTest, public ::testing::WithParamInterface<int> {};

TEST_P(SwapCut, EveryCutLeavesEveryFileWithItsOwnData) {
    testing::TempDir scratch;
    const std::string pristine = scratch.FilePath("pristine.img");
    const std::string image = scratch.FilePath("run.img");
    proof::BuildProofVolume(pristine, GetParam());
    const proof::Reference before = proof::TakeReference(pristine);
    const std::vector<std::uint8_t> start = proof::ReadImage(pristine);

    const std::vector<std::vector<CLUSTER>> files = LongFiles(pristine);
    ASSERT_EQ(files.size(), 2u);
    const std::vector<CLUSTER> inner = testing::ClustersOf(pristine, "::/SUB/INNER");
    ASSERT_FALSE(inner.empty());
    struct Pair {
        const char* name;
        CLUSTER clust1, clust2;
    };
    const Pair pairs[] = {
        {"middle clusters of two files", files[0][1], files[1][1]},
        {"a file's first cluster and a directory's", files[0][0], inner[0]},
        {"neighbours in one chain", files[1][1], files[1][2]},
    };
    for (const Pair& pair : pairs) {
        SCOPED_TRACE(pair.name);
        proof::WriteImage(image, start);
        const SwapRun whole = RunSwap(image, pair.clust1, pair.clust2, 0);
        ASSERT_EQ(whole.result, TRUE);
        ASSERT_GT(whole.writes, 0u);
        const testing::CommandResult fsck = testing::FsckCheck(image);
        EXPECT_EQ(fsck.exitStatus, 0) << "the swap uncut:\n" << fsck.output;
        const std::string wrongUncut = proof::RepairAndCompare(image, before);
        EXPECT_TRUE(wrongUncut.empty()) << "the swap uncut:\n" << wrongUncut;

        for (unsigned long n = 1; n <= whole.writes; n++) {
            proof::WriteImage(image, start);
            const SwapRun cut = RunSwap(image, pair.clust1, pair.clust2, n);
            ASSERT_GE(cut.writes, n);
            const std::string wrong = proof::RepairAndCompare(image, before);
            ASSERT_TRUE(wrong.empty())
                << "power cut at write " << n << " of " << whole.writes << ":\n"
                << wrong;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Volumes, SwapCut, ::testing::Values(12, 16, 32),
                         [](const auto& info) { return "fat" + std::to_string(info.param); });

}  // namespace
}  // namespace tidyfat
