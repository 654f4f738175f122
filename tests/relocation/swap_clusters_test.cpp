#include "engine/relocation/swap_clusters.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "engine/directory/dir_traversal.h"
#include "engine/fat/fat_access.h"
#include "engine/fat/fat_layout.h"
#include "engine/relocation/dir_references.h"
#include "engine/relocation/fat_references.h"
#include "engine/relocation/relocate_cluster.h"
#include "engine/support/engine_alloc.h"
#include "engine/support/error_trace.h"
#include "engine/vfs/vfs_bitfield.h"
#include "engine/volume/boot_sector.h"
#include "tests/support/counting_route.h"
#include "tests/support/directory_layout.h"
#include "tests/support/engine_state.h"
#include "tests/support/image_builder.h"

namespace tidyfat {
namespace {

using testing::ATTR_DIRECTORY;
using testing::DefaultGeometry;
using testing::DirectoryLayout;
using testing::ImageBuilder;
using testing::ShortEntry;
using testing::ShortName;
using testing::TestVolume;

using Bytes = std::vector<std::uint8_t>;

class SwapClustersTest : public testing::EngineTest, public ::testing::WithParamInterface<int> {};
class SwapClustersOneType : public testing::EngineTest {};

INSTANTIATE_TEST_SUITE_P(AllTypes, SwapClustersTest, ::testing::Values(FAT12, FAT16, FAT32),
                         [](const auto& info) { return "FAT" + std::to_string(info.param); });

CLUSTER Label(RDWRHandle h, CLUSTER c) {
    CLUSTER label = 0;
    EXPECT_EQ(GetNthCluster(h, c, &label), TRUE);
    return label;
}

// A volume of files whose clusters are laid out exactly as asked, each
// cluster's first sector holding bytes of its own.
struct Files {
    explicit Files(const testing::VolumeGeometry& geometry) : builder(geometry), layout(builder) {}
    explicit Files(int fatType) : Files(DefaultGeometry(fatType)) {}

    // A file in `dir` on the clusters given, in chain order; its entry's position.
    DirectoryPosition Add(CLUSTER dir, const std::string& name, const std::vector<CLUSTER>& chain) {
        const DirectoryPosition pos = layout.Position(dir, layout.SlotCount(dir));
        layout.AddSlot(dir, ShortEntry{ShortName(name), 0x20, chain.front(),
                                       static_cast<std::uint32_t>(chain.size() * 512)});
        builder.SetChain(chain);
        for (const CLUSTER c : chain) Fill(c);
        chains[name] = chain;
        return pos;
    }
    void Fill(CLUSTER c) {
        Bytes bytes(512);
        for (std::size_t i = 0; i < bytes.size(); i++)
            bytes[i] = static_cast<std::uint8_t>(c * 31 + i * 7);
        builder.WriteCluster(c, bytes);
        data[c] = bytes;
    }
    // What the file held, cluster by cluster, as built.
    std::vector<Bytes> Contents(const std::string& name) const {
        std::vector<Bytes> contents;
        for (const CLUSTER c : chains.at(name)) contents.push_back(data.at(c));
        return contents;
    }
    ImageBuilder builder;
    DirectoryLayout layout;
    std::map<std::string, std::vector<CLUSTER>> chains;
    std::map<CLUSTER, Bytes> data;
};

// The clusters of the chain from `first`, and the first sector of each.
std::vector<CLUSTER> ChainOf(RDWRHandle h, CLUSTER first) {
    std::vector<CLUSTER> chain;
    for (CLUSTER c = first; c != END_OF_CHAIN_LABEL && chain.size() < 100; c = Label(h, c))
        chain.push_back(c);
    return chain;
}

std::vector<Bytes> Read(const TestVolume& volume, const ImageBuilder& builder,
                        const std::vector<CLUSTER>& chain) {
    std::vector<Bytes> contents;
    for (const CLUSTER c : chain)
        contents.push_back(volume.ReadSectorBytes(builder.FirstSectorOfCluster(c)));
    return contents;
}

CLUSTER FirstClusterAt(RDWRHandle h, const DirectoryPosition& pos) {
    DirectoryEntry entry{};
    EXPECT_EQ(GetDirectory(h, &pos, &entry), TRUE);
    return GetFirstCluster(&entry);
}

TEST_P(SwapClustersTest, MiddleClustersOfTwoFiles) {
    Files files(GetParam());
    const DirectoryPosition a = files.Add(0, "A.DAT", {10, 11, 12});
    const DirectoryPosition b = files.Add(0, "B.DAT", {20, 25, 21});
    TestVolume volume(files.builder);
    RDWRHandle h = volume.Handle();
    ASSERT_EQ(SwapClusters(h, 11, 25), TRUE);
    EXPECT_EQ(ChainOf(h, FirstClusterAt(h, a)), (std::vector<CLUSTER>{10, 25, 12}));
    EXPECT_EQ(ChainOf(h, FirstClusterAt(h, b)), (std::vector<CLUSTER>{20, 11, 21}));
    EXPECT_EQ(Read(volume, files.builder, {10, 25, 12}), files.Contents("A.DAT"));
    EXPECT_EQ(Read(volume, files.builder, {20, 11, 21}), files.Contents("B.DAT"));
}

TEST_P(SwapClustersTest, NeighboursInOneChainInBothOrders) {
    struct Case {
        std::vector<CLUSTER> chain;
        CLUSTER clust1, clust2;
        std::vector<CLUSTER> after;
    };
    const std::vector<Case> cases = {
        {{10, 30, 31, 12}, 30, 31, {10, 31, 30, 12}},  // P -> c1 -> c2 -> N
        {{10, 31, 30, 12}, 30, 31, {10, 30, 31, 12}},  // P -> c2 -> c1 -> N
        {{30, 31, 12}, 30, 31, {31, 30, 12}},          // the entry names c1
        {{31, 30}, 30, 31, {30, 31}},                  // the entry names c2, c1 ends
        {{10, 30, 11, 31}, 31, 30, {10, 31, 11, 30}},  // apart in one chain
    };
    for (const Case& c : cases) {
        testing::ResetEngineState();
        Files files(GetParam());
        const DirectoryPosition pos = files.Add(0, "F.DAT", c.chain);
        TestVolume volume(files.builder);
        RDWRHandle h = volume.Handle();
        ASSERT_EQ(SwapClusters(h, c.clust1, c.clust2), TRUE) << c.chain[0];
        EXPECT_EQ(ChainOf(h, FirstClusterAt(h, pos)), c.after) << c.chain[0];
        EXPECT_EQ(Read(volume, files.builder, c.after), files.Contents("F.DAT")) << c.chain[0];
    }
}

// Root: FILE.DAT (two clusters), DIR; DIR: INNER.TXT, SUB; SUB: LEAF.TXT.
struct FileAndDirectory {
    explicit FileAndDirectory(int fatType) : files(fatType) {
        file = files.Add(0, "FILE.DAT", {40, 41});
        dirEntry = files.layout.Position(0, files.layout.SlotCount(0));
        dir = files.layout.AddDirectory(0, "DIR");
        inner = files.Add(dir, "INNER.TXT", {50, 51});
        sub = files.layout.AddDirectory(dir, "SUB");
        files.Add(sub, "LEAF.TXT", {60});
    }
    Files files;
    DirectoryPosition file{}, dirEntry{}, inner{};
    CLUSTER dir = 0, sub = 0;
};

TEST_P(SwapClustersTest, FirstClusterOfAFileWithFirstClusterOfADirectory) {
    FileAndDirectory tree(GetParam());
    TestVolume volume(tree.files.builder);
    RDWRHandle h = volume.Handle();
    const CLUSTER dir = tree.dir;
    ASSERT_EQ(SwapClusters(h, 40, dir), TRUE);

    EXPECT_EQ(FirstClusterAt(h, tree.file), dir);
    EXPECT_EQ(FirstClusterAt(h, tree.dirEntry), 40u);
    EXPECT_EQ(Read(volume, tree.files.builder, ChainOf(h, dir)), tree.files.Contents("FILE.DAT"));
    // DIR's slots now lie in cluster 40: "." names 40, its ".." still the root,
    // INNER.TXT is untouched, and SUB's ".." names 40.
    const SECTOR moved = tree.files.builder.FirstSectorOfCluster(40);
    auto slot = [&](SECTOR sector, std::int16_t offset) {
        DirectoryEntry entry{};
        const DirectoryPosition pos{sector, offset};
        EXPECT_EQ(GetDirectory(h, &pos, &entry), TRUE);
        return std::make_tuple(std::string(entry.filename, 11), GetFirstCluster(&entry));
    };
    EXPECT_EQ(slot(moved, 0), std::make_tuple(ShortName("."), CLUSTER{40}));
    EXPECT_EQ(slot(moved, 1), std::make_tuple(ShortName(".."), CLUSTER{0}));
    EXPECT_EQ(slot(moved, 2), std::make_tuple(ShortName("INNER.TXT"), CLUSTER{50}));
    EXPECT_EQ(slot(moved, 3), std::make_tuple(ShortName("SUB"), tree.sub));
    const SECTOR sub = tree.files.builder.FirstSectorOfCluster(tree.sub);
    EXPECT_EQ(slot(sub, 1), std::make_tuple(ShortName(".."), CLUSTER{40}));
    EXPECT_EQ(Label(h, 40), END_OF_CHAIN_LABEL);
    EXPECT_EQ(Label(h, dir), 41u);
}

// Answers of the reference tables for every cluster: the FatReferedMap bit,
// the referring cluster where the bit is set, and the naming entry.
using TableAnswers = std::vector<std::tuple<int, CLUSTER, int, SECTOR, int>>;
TableAnswers AskTables(RDWRHandle h) {
    TableAnswers answers;
    for (CLUSTER c = 2; c < GetLabelsInFat(h); c++) {
        std::int16_t bit = 0;
        EXPECT_EQ(GetVFSBitfieldBit(GetFatReferedMap(), c, &bit), TRUE);
        CLUSTER previous = 0;
        EXPECT_TRUE(!bit || FindClusterInFAT(h, c, &previous) == TRUE);
        DirectoryPosition pos{};
        std::int16_t found = FALSE;
        EXPECT_EQ(FindClusterInDirectories(h, c, &pos, &found), TRUE);
        answers.emplace_back(bit, previous, found, found ? pos.sector : 0, found ? pos.offset : 0);
    }
    return answers;
}

TEST_F(SwapClustersOneType, ReferenceTablesStayInStepWithTheVolume) {
    for (const int fatType : {FAT12, FAT16}) {
        testing::ResetEngineState();
        FileAndDirectory tree(fatType);
        TestVolume volume(tree.files.builder);
        RDWRHandle h = volume.Handle();
        ASSERT_EQ(CreateFatReferedMap(h), TRUE);
        (void)AskTables(h);  // builds both tables

        ASSERT_EQ(SwapClusters(h, 40, tree.dir), TRUE);
        ASSERT_EQ(SwapClusters(h, 51, 41), TRUE);
        ASSERT_EQ(SwapClusters(h, 60, 51), TRUE);  // a first cluster with a second one
        // A move that relies on the tables kept: INNER.TXT's entry, now in
        // cluster 40, is rewritten where it lies.
        const CLUSTER free = tree.files.layout.NextFreeCluster();
        ASSERT_EQ(RelocateCluster(h, 50, free), TRUE);
        const DirectoryPosition inner{tree.files.builder.FirstSectorOfCluster(40), 2};
        EXPECT_EQ(FirstClusterAt(h, inner), free) << fatType;
        EXPECT_EQ(FirstClusterAt(h, tree.file), tree.dir) << fatType;

        const TableAnswers kept = AskTables(h);
        testing::ResetEngineState();
        ASSERT_EQ(CreateFatReferedMap(h), TRUE);
        EXPECT_EQ(kept, AskTables(h)) << "FAT" << fatType << ": the tables kept differ from "
                                      << "tables built afresh";
    }
}

TEST_P(SwapClustersTest, WithAFreeClusterItIsAMove) {
    Files files(GetParam());
    const DirectoryPosition pos = files.Add(0, "F.DAT", {10, 11, 12});
    TestVolume volume(files.builder);
    RDWRHandle h = volume.Handle();
    ASSERT_EQ(SwapClusters(h, 200, 11), TRUE);  // clust1 free
    ASSERT_EQ(SwapClusters(h, 10, 201), TRUE);  // clust2 free
    EXPECT_EQ(ChainOf(h, FirstClusterAt(h, pos)), (std::vector<CLUSTER>{201, 200, 12}));
    EXPECT_EQ(Label(h, 10), FREE_CLUSTER_LABEL);
    EXPECT_EQ(Label(h, 11), FREE_CLUSTER_LABEL);
    EXPECT_EQ(Read(volume, files.builder, {201, 200, 12}), files.Contents("F.DAT"));

    testing::CountingRoute route(h);
    EXPECT_EQ(SwapClusters(h, 300, 301), TRUE);
    EXPECT_EQ(route.Writes(), 0u);
}

TEST_P(SwapClustersTest, NothingWithoutAReferrerIsExchanged) {
    Files files(GetParam());
    files.Add(0, "F.DAT", {10, 11});
    files.builder.SetLabel(30, files.builder.EndOfChain());  // a lost cluster
    TestVolume volume(files.builder);
    RDWRHandle h = volume.Handle();
    testing::CountingRoute route(h);
    EXPECT_EQ(SwapClusters(h, 11, 30), FALSE);
    EXPECT_EQ(SwapClusters(h, 30, 10), FALSE);
    if (GetParam() == FAT32) {
        EXPECT_EQ(SwapClusters(h, 2, 10), FALSE) << "the root's first cluster has no referrer";
    }
    for (const testing::Transfer& t : route.Log()) {
        // Only the reference tables, in free clusters, are written.
        EXPECT_TRUE(!t.write || t.area == WR_DATA) << t.lsect;
        EXPECT_TRUE(!t.write || t.lsect >= files.builder.FirstSectorOfCluster(100)) << t.lsect;
    }
    EXPECT_EQ(Label(h, 10), 11u);
    EXPECT_EQ(Label(h, 30), END_OF_CHAIN_LABEL);
}

// Clusters of 128 sectors (64 KiB), whose data no 16-bit buffer size holds:
// the exchange goes through a free cluster in three moves, as every exchange
// of two clusters in use does.
TEST_F(SwapClustersOneType, ThreeMovesWhenNoBufferCanBeHad) {
    testing::VolumeGeometry geometry = DefaultGeometry(FAT12);
    geometry.sectorsPerCluster = 128;
    Files files(testing::WithClusterCount(geometry, 40));
    const DirectoryPosition a = files.Add(0, "A.DAT", {3, 4, 5});
    const DirectoryPosition b = files.Add(0, "B.DAT", {6, 7});
    const CLUSTER dir = files.layout.AddDirectory(0, "DIR");
    files.Add(dir, "IN.TXT", {9});
    TestVolume volume(files.builder);
    RDWRHandle h = volume.Handle();
    ASSERT_EQ(SwapClusters(h, 4, 7), TRUE);
    ASSERT_EQ(SwapClusters(h, 3, dir), TRUE);
    EXPECT_EQ(ChainOf(h, FirstClusterAt(h, a)), (std::vector<CLUSTER>{dir, 7, 5}));
    EXPECT_EQ(ChainOf(h, FirstClusterAt(h, b)), (std::vector<CLUSTER>{6, 4}));
    EXPECT_EQ(Read(volume, files.builder, {dir, 7, 5}), files.Contents("A.DAT"));
    EXPECT_EQ(Read(volume, files.builder, {6, 4}), files.Contents("B.DAT"));
    const DirectoryPosition dot{files.builder.FirstSectorOfCluster(3), 0};
    EXPECT_EQ(FirstClusterAt(h, dot), 3u);
    EXPECT_EQ(Label(h, files.builder.LabelsInFat() - 1), FREE_CLUSTER_LABEL)
        << "the free cluster used is free again";

    // Without any free cluster there is no way through. The tables in free
    // clusters go first: no label may be given to a cluster a table holds.
    testing::ResetEngineState(h);
    for (CLUSTER c = 2; c < files.builder.LabelsInFat(); c++)
        ASSERT_TRUE(Label(h, c) != FREE_CLUSTER_LABEL || WriteFatLabel(h, c, END_OF_CHAIN_LABEL));
    ClearFTEerror();
    EXPECT_EQ(SwapClusters(h, 4, 6), FALSE);
    EXPECT_EQ(GetFTEerror(), FTE_MEM_INSUFFICIENT);
}

TEST_F(SwapClustersOneType, NoMemoryForTheBufferMeansThreeMoves) {
    Files files(FAT16);
    const DirectoryPosition a = files.Add(0, "A.DAT", {10, 11, 12});
    TestVolume volume(files.builder);
    RDWRHandle h = volume.Handle();
    ASSERT_EQ(CreateFatReferedMap(h), TRUE);
    SetAllocationFaultCountdown(1);  // the exchange needs no buffer of a cluster
    ASSERT_EQ(SwapClusters(h, 10, 12), TRUE);
    EXPECT_EQ(ChainOf(h, FirstClusterAt(h, a)), (std::vector<CLUSTER>{12, 11, 10}));
    EXPECT_EQ(Read(volume, files.builder, {12, 11, 10}), files.Contents("A.DAT"));
}

// The reference tables, built as a defragmentation run has them built.
void BuildTables(RDWRHandle h) {
    CLUSTER previous = 0;
    DirectoryPosition pos{};
    std::int16_t found = FALSE;
    ASSERT_EQ(CreateFatReferedMap(h), TRUE);
    ASSERT_EQ(FindClusterInFAT(h, 2, &previous), TRUE);
    ASSERT_EQ(FindClusterInDirectories(h, 2, &pos, &found), TRUE);
}

// Every write of a successful exchange failed in turn: the exchange fails, or,
// when only a write of the reference tables failed, it is complete.
TEST_P(SwapClustersTest, FailedWritesAreReported) {
    Files files(GetParam());
    const DirectoryPosition a = files.Add(0, "A.DAT", {10, 11, 12});
    const DirectoryPosition b = files.Add(0, "B.DAT", {20, 21});
    unsigned long writes = 0;
    {
        TestVolume volume(files.builder);
        BuildTables(volume.Handle());
        testing::CountingRoute route(volume.Handle());
        ASSERT_EQ(SwapClusters(volume.Handle(), 11, 21), TRUE);
        writes = route.Writes();
    }
    int failures = 0;
    for (unsigned long k = 1; k <= writes; k++) {
        testing::ResetEngineState();
        TestVolume volume(files.builder);
        RDWRHandle h = volume.Handle();
        BuildTables(h);
        int result = 0;
        {
            testing::CountingRoute route(h);
            route.FailWriteAt(k);
            result = SwapClusters(h, 11, 21);
        }
        if (result == FALSE) {
            failures++;
            continue;
        }
        EXPECT_EQ(ChainOf(h, FirstClusterAt(h, a)), (std::vector<CLUSTER>{10, 21, 12})) << k;
        EXPECT_EQ(ChainOf(h, FirstClusterAt(h, b)), (std::vector<CLUSTER>{20, 11})) << k;
        EXPECT_EQ(Read(volume, files.builder, {10, 21, 12}), files.Contents("A.DAT")) << k;
    }
    // The four label writes and the data writes at least fail the exchange.
    EXPECT_GE(failures, 5);
}

}  // namespace
}  // namespace tidyfat
