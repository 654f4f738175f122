/*
 * Provokes the guards that keep data writes and FAT labels out of clusters held by virtual files,
 * and matches the message each assertion dies with. Set-up prepares one virtual file in clusters
 * 199 to 201, the last of the volume, so the tests can name clusters by number. EXPECT_DEATH runs
 * its statement in a child process, so the parent's engine state survives and a test goes on to
 * the permitted writes.
 */
#include "engine/vfs/vfs_invariant.h"

#include <gtest/gtest.h>

#include <vector>

#include "engine/fat/fat_access.h"
#include "engine/vfs/keep_free.h"
#include "engine/volume/write_guard.h"
#include "tests/vfs/vfs_fixture.h"

namespace tidyfat::testing {
namespace {

class VfsInvariantTest : public VfsTest {
  protected:
    void SetUp() override {
        VfsTest::SetUp();
        // Skipping in SetUp also keeps the test body from running, so no test meets the null
        // `file_`.
        if (!WRITE_GUARDS) GTEST_SKIP() << "release builds carry no guards";
        OpenUsual();
        file_ = CreateVirtualFile(Handle());
        ASSERT_TRUE(PrepareVirtualFile(file_, 3 * kClusterData));
        ASSERT_EQ(ChainOf(file_), (std::vector<CLUSTER>{199, 200, 201}));
    }
    // Writes one sector of file data into the second sector of `cluster`.
    int WriteData(CLUSTER cluster) {
        std::vector<char> sector(512, 'd');
        return WriteSectors(Handle(), 1, Builder().FirstSectorOfCluster(cluster) + 1, sector.data(),
                            WR_DATA);
    }
    VirtualDirectoryEntry* file_ = nullptr;
};

TEST_F(VfsInvariantTest, FileDataIntoAVirtualFileClusterAssertsNamingIt) {
    EXPECT_DEATH((void)WriteData(200),
                 "file data written into a virtual file's cluster \\(cluster 200\\)");
    // The guard covers other area codes and the first sector of a cluster too; here the pattern
    // asks for the cluster number alone.
    for (const unsigned area : {WR_DIRECTORY, WR_UNSPECIFIED})
        EXPECT_DEATH((void)WriteSectors(Handle(), 1, Builder().FirstSectorOfCluster(199),
                                        std::vector<char>(512).data(), area),
                     "\\(cluster 199\\)");
    EXPECT_EQ(WriteData(198), 0);  // free and held by no file
}

TEST_F(VfsInvariantTest, LabelForAVirtualFileClusterAssertsNamingIt) {
    EXPECT_DEATH((void)WriteFatLabel(Handle(), 201, END_OF_CHAIN_LABEL),
                 "a virtual file's cluster given a label \\(cluster 201\\)");
    // A free label agrees with what the FAT must show for a virtual file's cluster, so it passes
    // the guard.
    EXPECT_TRUE(WriteFatLabel(Handle(), 201, FREE_CLUSTER_LABEL));
}

TEST_F(VfsInvariantTest, ClustersClearedForAMoveMayBeFilledAndTheirReplacementsMayNot) {
    // Clears 200 and 201. Cluster 199 stays, and the second and third places of the chain move to
    // 198 and 197, the next free clusters downwards.
    ASSERT_TRUE(EnsureClustersFree(Handle(), 200, 2));
    const std::vector<CLUSTER> chain = ChainOf(file_);
    ASSERT_EQ(chain, (std::vector<CLUSTER>{199, 198, 197}));
    EXPECT_EQ(WriteData(200), 0);
    EXPECT_TRUE(WriteFatLabel(Handle(), 201, END_OF_CHAIN_LABEL));
    EXPECT_DEATH((void)WriteData(197), "\\(cluster 197\\)");
    DeleteVirtualFile(file_);
    EXPECT_EQ(WriteData(197), 0);  // a deleted file holds nothing
}

TEST_F(VfsInvariantTest, AVirtualFileClusterLeftInAChainAssertsAtTheEndOfAMethod) {
    EXPECT_EQ(CheckVirtualFilesOutsideChains(Handle()), TRUE);  // sound
    {
        // The suspension ends with this block, before the check below runs.
        const WriteGuardSuspension unchecked;  // as a stray label write would
        ASSERT_TRUE(WriteFatLabel(Handle(), 199, END_OF_CHAIN_LABEL));
    }
    EXPECT_DEATH((void)CheckVirtualFilesOutsideChains(Handle()),
                 "a virtual file's cluster lies in a chain \\(cluster 199\\)");
}

}  // namespace
}  // namespace tidyfat::testing
