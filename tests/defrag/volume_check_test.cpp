// The oracle of the defragmentation tests: it must see what is wrong.

#include "tests/support/volume_check.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/fat/fat_access.h"
#include "tests/defrag/defrag_fixture.h"

namespace tidyfat::testing {
namespace {

class VolumeCheckTest : public DefragTest {
  protected:
    // The three cluster counts fall in the ranges by which FAT tells its types apart: below 4085
    // is FAT12, below 65525 FAT16, anything from there on FAT32. DIR's chain runs backwards from
    // 10 to 4 and A.TXT jumps from 6 to 12, so a check that sorted clusters or took them as
    // consecutive would be caught.
    void LayOut(int fatType) {
        Make(fatType == FAT12 ? 40 : fatType == FAT16 ? 4100 : 65600, fatType);
        const CLUSTER dir = Dir("DIR", {10, 4});
        File("A.TXT", {5, 6, 12});
        File("B.TXT", {7}, ATTR_HIDDEN, dir);
        File("EMPTY", {}, ATTR_ARCHIVE, dir);
        Bad({20});
    }
};

// Finds the text anywhere within a damage line, so a caller can give just the part of the message
// it cares about.
bool Mentions(const VolumeCheck& check, const std::string& text) {
    for (const std::string& line : check.damage)
        if (line.find(text) != std::string::npos) return true;
    return false;
}

class VolumeCheckTypes : public VolumeCheckTest, public ::testing::WithParamInterface<int> {};

TEST_P(VolumeCheckTypes, SoundVolumeListsEveryEntryWithItsChainAndContents) {
    LayOut(GetParam());
    Open(false);
    const VolumeCheck check = Check();
    ExpectIntact(check);
    EXPECT_TRUE(check.fatCopiesEqual);
    EXPECT_EQ(check.ClustersOf("/A.TXT"), (std::vector<CLUSTER>{5, 6, 12}));
    EXPECT_EQ(check.ClustersOf("/DIR/"), (std::vector<CLUSTER>{10, 4}));
    EXPECT_EQ(check.ClustersOf("/DIR/B.TXT"), (std::vector<CLUSTER>{7}));
    EXPECT_EQ(check.ClustersOf("/DIR/EMPTY"), std::vector<CLUSTER>{});
    EXPECT_EQ(check.entries.at("/DIR/B.TXT").attributes, ATTR_HIDDEN);
    EXPECT_EQ(check.labels[20], BAD_CLUSTER_LABEL);
    EXPECT_EQ(check.labels[12], END_OF_CHAIN_LABEL);
    // A label holds the next cluster of the chain: 6 leads to 12, whose own label ends A.TXT.
    EXPECT_EQ(check.labels[6], 12u);
}

INSTANTIATE_TEST_SUITE_P(AllTypes, VolumeCheckTypes, ::testing::Values(FAT12, FAT16, FAT32),
                         [](const auto& info) { return "FAT" + std::to_string(info.param); });

TEST_F(VolumeCheckTest, SeesCrossLinksBrokenChainsLostClustersAndWrongDots) {
    LayOut(FAT12);
    Builder().SetLabel(7, 12);                       // B.TXT runs into A.TXT's last cluster
    Builder().SetLabel(30, Builder().EndOfChain());  // claimed by nobody
    Builder().SetLabelInCopy(1, 31, 5);              // the copies differ
    // Slot 1 of DIR's first cluster is its ".." entry. DIR lies in the root, which ".." names as
    // 0, so 9 is wrong.
    Layout().SetSlot(10, 1, EncodeShortEntry({ShortName(".."), ATTR_DIRECTORY, 9}));
    Open(false);
    const VolumeCheck check = Check();
    const std::string damage = ::testing::PrintToString(check.damage);
    EXPECT_TRUE(Mentions(check, "/A.TXT: cluster 12 is cross-linked")) << damage;
    EXPECT_TRUE(Mentions(check, "/DIR/B.TXT: 2 clusters for 512 bytes")) << damage;
    EXPECT_TRUE(Mentions(check, "/DIR/: .. names 9 instead of 0")) << damage;
    // Cluster 31 is not counted as lost although copy 1 gives it a label; that difference shows in
    // fatCopiesEqual instead.
    EXPECT_EQ(check.lost, std::vector<CLUSTER>{30});
    EXPECT_FALSE(check.fatCopiesEqual);
    EXPECT_TRUE(check.Contents() != Expected());  // B.TXT now holds two clusters
}

// With 6 pointing at the free cluster 25, A.TXT's chain breaks after 5, 6. Cluster 12 keeps its
// end label but nothing leads to it, so one wrong label yields both a damage line and a lost
// cluster.
TEST_F(VolumeCheckTest, SeesAChainThatRunsIntoAFreeCluster) {
    LayOut(FAT12);
    Builder().SetLabel(6, 25);
    Open(false);
    const VolumeCheck check = Check();
    EXPECT_TRUE(Mentions(check, "/A.TXT: chain runs into free or bad cluster 25"))
        << ::testing::PrintToString(check.damage);
    EXPECT_EQ(check.lost, std::vector<CLUSTER>{12});
}

}  // namespace
}  // namespace tidyfat::testing
