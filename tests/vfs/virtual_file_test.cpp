/*
 * Exercises virtual files, whose clusters are taken from the end of the volume while the FAT goes
 * on showing them free. A test creates a file in a slot, prepares it to a length, then reads,
 * writes, grows, moves or deletes it. Cached calls (ReadVirtualFile, WriteVirtualFile) are set
 * against direct ones (RealyReadVirtualFile, RealyWriteVirtualFile) and against the bytes in the
 * image. Each 2048-byte cluster of the usual volume starts with a 4-byte link and holds 2044 bytes
 * of file data, the unit in which the expected chains are worked out.
 */
#include "engine/vfs/virtual_file.h"

#include <gtest/gtest.h>

#include <ostream>
#include <tuple>
#include <vector>

#include "engine/support/engine_alloc.h"
#include "engine/vfs/keep_free.h"
#include "engine/vfs/vfs_cluster.h"
#include "engine/vfs/virtual_file_io.h"
#include "engine/volume/boot_sector.h"
#include "tests/support/counting_route.h"
#include "tests/vfs/vfs_fixture.h"

namespace tidyfat::testing {
namespace {

class VirtualFileTest : public VfsTest {};

// A usual volume whose free clusters hold leftovers of old files.
ImageBuilder DirtyFreeSpace() {
    // 200 clusters are numbered 2 to 201, and those from 100 on are free, which makes 102 free
    // clusters.
    ImageBuilder builder = SmallVolume(FAT12, 4, 200, 100);
    // The filler is not zero, so a cluster that a virtual file takes without zeroing it shows up
    // when it is read back.
    for (CLUSTER c = 100; c <= 201; c++)
        builder.WriteCluster(c, std::vector<std::uint8_t>(2048, 0xEE));
    return builder;
}

TEST_F(VirtualFileTest, SlotsRunOutAndAreReused) {
    OpenUsual();
    std::vector<VirtualDirectoryEntry*> files;
    for (int i = 0; i < VIRTUAL_FILE_SLOTS; i++) {
        files.push_back(CreateVirtualFile(Handle()));
        ASSERT_NE(files.back(), nullptr);
    }
    EXPECT_EQ(CreateVirtualFile(Handle()), nullptr);
    // With the other slots taken, the freed one is the sole candidate, so the next creation must
    // return the same pointer.
    DeleteVirtualFile(files[3]);
    EXPECT_EQ(CreateVirtualFile(Handle()), files[3]);
    EXPECT_EQ(FreeSlots(), 0);
}

TEST_F(VirtualFileTest, FilesAreStackedFromTheEndOfTheVolume) {
    ImageBuilder builder = DirtyFreeSpace();
    // This must precede Open, since the label has to be in the image when the engine starts to
    // look for free clusters.
    builder.SetLabel(193, builder.EndOfChain());  // allocated, between free clusters
    Open(builder);

    VirtualDirectoryEntry* a = CreateVirtualFile(Handle());
    ASSERT_TRUE(PrepareVirtualFile(a, 4 * kClusterData + 1));  // 5 clusters
    // Clusters are taken from 201 downwards but linked upwards, so `start` is the lowest of the
    // five and the file reads in ascending order.
    EXPECT_EQ(a->start, 197u);
    EXPECT_EQ(a->lowestClusterInvolved, 197u);
    EXPECT_FALSE(a->isFragmented);
    EXPECT_EQ(ChainOf(a), (std::vector<CLUSTER>{197, 198, 199, 200, 201}));

    VirtualDirectoryEntry* b = CreateVirtualFile(Handle());
    ASSERT_TRUE(PrepareVirtualFile(b, 2 * kClusterData));
    EXPECT_EQ(ChainOf(b), (std::vector<CLUSTER>{195, 196}));
    EXPECT_FALSE(b->isFragmented);

    // Below 195 the search finds 194, passes over the allocated 193 and goes on to 192 and 191.
    // The gap between 192 and 194 is what makes this file fragmented.
    VirtualDirectoryEntry* c = CreateVirtualFile(Handle());
    ASSERT_TRUE(PrepareVirtualFile(c, 3 * kClusterData));
    EXPECT_EQ(ChainOf(c), (std::vector<CLUSTER>{191, 192, 194}));
    EXPECT_TRUE(c->isFragmented);

    // The clusters were zeroed: every byte reads back as 0 from the disk.
    for (VirtualDirectoryEntry* file : {a, b, c}) {
        // The buffer starts out non-zero, so a read that reports success without filling it fails
        // the comparison.
        std::vector<char> bytes(file->length, 'x');
        ASSERT_TRUE(RealyReadVirtualFile(file, 0, bytes.data(), file->length));
        EXPECT_EQ(bytes, std::vector<char>(file->length, 0));
    }
}

// A preparation that must be refused before anything is written. `before` uses up free clusters
// first, while `length` is the size in bytes then asked for.
struct ImpossiblePreparation {
    const char* name;
    std::uint32_t before;  // clusters of a file prepared first (0: none)
    std::uint32_t length;
};

void PrintTo(const ImpossiblePreparation& c, std::ostream* os) {
    *os << c.name;
}

class PreparationFailure : public VfsTest,
                           public ::testing::WithParamInterface<ImpossiblePreparation> {};

TEST_P(PreparationFailure, ClaimsNothing) {
    OpenUsual();
    if (GetParam().before != 0) {
        // This file has to exist before the system area is copied and the route counts, so that
        // the checks below concern the refused preparation alone.
        ASSERT_TRUE(
            PrepareVirtualFile(CreateVirtualFile(Handle()), GetParam().before * kClusterData));
    }
    const std::vector<std::uint8_t> system = SystemArea();
    VirtualDirectoryEntry* file = CreateVirtualFile(Handle());
    CountingRoute route(Handle());
    EXPECT_EQ(PrepareVirtualFile(file, GetParam().length), FALSE);
    // No write at all means the shortage was found before the first cluster was zeroed or linked.
    EXPECT_EQ(route.Writes(), 0u);
    EXPECT_EQ(file->start, 0u);
    EXPECT_EQ(file->length, 0u);
    EXPECT_EQ(file->lowestClusterInvolved, NO_VIRTUAL_CLUSTER);
    EXPECT_EQ(SystemArea(), system);
}

// The usual volume has 102 free clusters. One byte more than they hold needs a 103rd; and after a
// file of 100 clusters two are left, one short of the three asked for.
INSTANTIATE_TEST_SUITE_P(
    Cases, PreparationFailure,
    ::testing::Values(ImpossiblePreparation{"EmptyFile", 0, 0},
                      ImpossiblePreparation{"OneClusterMoreThanFree", 0, 102 * kClusterData + 1},
                      ImpossiblePreparation{"TooFewBelowOtherFiles", 100, 3 * kClusterData}),
    [](const auto& info) { return std::string(info.param.name); });

// The same file is prepared again after each failure, so a failed attempt must leave it as empty
// as a new one. The last preparation shows this: it still gets the topmost clusters, 199 to 201.
TEST_F(VirtualFileTest, PreparationFailingOnDiskClaimsNothing) {
    OpenUsual();
    VirtualDirectoryEntry* file = CreateVirtualFile(Handle());
    for (int failRead : {0, 1}) {
        for (unsigned long k : failRead ? std::vector<unsigned long>{1, 2, 3}
                                        : std::vector<unsigned long>{1, 3, 5, 6}) {
            // A new route on each pass starts counting at 1 again, so `k` is the k-th read or
            // write of this one preparation.
            CountingRoute route(Handle());
            if (failRead) {
                route.FailReadAt(k);
            } else {
                route.FailWriteAt(k);
            }
            EXPECT_EQ(PrepareVirtualFile(file, 3 * kClusterData), FALSE) << failRead << " " << k;
            EXPECT_EQ(file->start, 0u);
            EXPECT_EQ(file->lowestClusterInvolved, NO_VIRTUAL_CLUSTER);
        }
    }
    ASSERT_TRUE(PrepareVirtualFile(file, 3 * kClusterData));
    EXPECT_EQ(file->start, 199u);
}

// Where byte `pos` of a file must lie: in cluster pos / 2044 of the chain, at offset 4 + pos %
// 2044 of that cluster. Byte 4088 gives cluster 2, offset 4.
struct BytePosition {
    std::uint32_t pos;
    unsigned clusterOfChain;
    unsigned byteOfCluster;
};

void PrintTo(const BytePosition& c, std::ostream* os) {
    *os << "byte " << c.pos;
}

class BytePlacement : public VfsTest, public ::testing::WithParamInterface<BytePosition> {};

TEST_P(BytePlacement, LiesBehindTheLinks) {
    OpenUsual();
    VirtualDirectoryEntry* file = CreateVirtualFile(Handle());
    ASSERT_TRUE(PrepareVirtualFile(file, 3 * kClusterData));
    char value = 0x5A;
    ASSERT_TRUE(RealyWriteVirtualFile(file, GetParam().pos, &value, 1));
    const std::vector<CLUSTER> chain = ChainOf(file);
    std::vector<std::uint8_t> bytes = ClusterBytes(chain[GetParam().clusterOfChain]);
    EXPECT_EQ(bytes[GetParam().byteOfCluster], 0x5A);
    // Taking the written byte out again lets the rest of the cluster be compared with its state
    // after preparation.
    bytes[GetParam().byteOfCluster] = 0;
    // Nothing else in the cluster changed: the link, then zeros.
    EXPECT_EQ(ReadLE32(bytes.data()),
              GetParam().clusterOfChain == 2 ? 0 : chain[GetParam().clusterOfChain + 1]);
    EXPECT_EQ(std::vector<std::uint8_t>(bytes.begin() + 4, bytes.end()),
              std::vector<std::uint8_t>(bytes.size() - 4, 0));
    char back = 0;
    ASSERT_TRUE(RealyReadVirtualFile(file, GetParam().pos, &back, 1));
    EXPECT_EQ(back, 0x5A);
}

// The positions sit on both sides of each edge: 507 and 508 around the first sector boundary
// (offsets 511 and 512), 2043 and 2044 around the first cluster boundary, and 6131 as the last
// byte of three clusters.
INSTANTIATE_TEST_SUITE_P(Positions, BytePlacement,
                         ::testing::Values(BytePosition{0, 0, 4}, BytePosition{507, 0, 511},
                                           BytePosition{508, 0, 512}, BytePosition{2043, 0, 2047},
                                           BytePosition{2044, 1, 4}, BytePosition{4088, 2, 4},
                                           BytePosition{6131, 2, 2047}));

class MultiClusterTransfer : public VfsTest, public ::testing::WithParamInterface<bool> {};

// A transfer over several clusters and sectors lands where the layout says, on
// a contiguous file and on one that skips an allocated cluster.
TEST_P(MultiClusterTransfer, RoundTripsThroughTheChain) {
    const bool fragmented = GetParam();
    ImageBuilder builder = DirtyFreeSpace();
    // With 198 allocated the five clusters are 196, 197, 199, 200 and 201; without it they are 197
    // to 201.
    if (fragmented) builder.SetLabel(198, builder.EndOfChain());
    Open(builder);
    VirtualDirectoryEntry* file = CreateVirtualFile(Handle());
    // 10210 bytes fill five clusters but for ten bytes, which leaves room for the one-byte growth
    // at the end of the test.
    ASSERT_TRUE(PrepareVirtualFile(file, 5 * kClusterData - 10));
    EXPECT_EQ(file->isFragmented, fragmented ? TRUE : FALSE);

    std::vector<char> data = Pattern(7000);
    // Bytes 1000 to 7999 start inside the first cluster and end inside the fourth, so both ends of
    // the transfer cover part of a sector.
    ASSERT_TRUE(RealyWriteVirtualFile(file, 1000, data.data(), 7000));
    EXPECT_EQ(BytesOnDisk(file, 1000, 7000), data);
    // Byte 1000 lies at offset 1004 of its cluster, in the middle of the second sector. The write
    // must keep the bytes that share this sector with it.
    EXPECT_EQ(BytesOnDisk(file, 0, 1000), std::vector<char>(1000, 0));
    std::vector<char> back(7000);
    ASSERT_TRUE(RealyReadVirtualFile(file, 1000, back.data(), 7000));
    EXPECT_EQ(back, data);

    // Reading at the end fails; writing there grows the file by exactly the byte.
    char one = 'z';
    const std::uint32_t length = file->length;
    EXPECT_EQ(RealyReadVirtualFile(file, length, &one, 1), FALSE);
    ASSERT_TRUE(RealyWriteVirtualFile(file, length, &one, 1));
    EXPECT_EQ(file->length, length + 1);
    // Cleared first, so that the 'z' can only come from the read.
    one = 0;
    ASSERT_TRUE(RealyReadVirtualFile(file, length, &one, 1));
    EXPECT_EQ(one, 'z');
}

INSTANTIATE_TEST_SUITE_P(Layouts, MultiClusterTransfer, ::testing::Bool());

TEST_F(VirtualFileTest, GrowthTakesTheHighestUsableClusterAndZeroesIt) {
    Open(DirtyFreeSpace());
    VirtualDirectoryEntry* a = CreateVirtualFile(Handle());
    ASSERT_TRUE(PrepareVirtualFile(a, kClusterData));
    VirtualDirectoryEntry* b = CreateVirtualFile(Handle());
    ASSERT_TRUE(PrepareVirtualFile(b, kClusterData));
    ASSERT_EQ(a->start, 201u);
    ASSERT_EQ(b->start, 200u);

    std::vector<char> data = Pattern(10);
    // The write starts 100 bytes into a second cluster the file does not have yet. Cluster 200
    // belongs to `b`, so 199 is the highest one left.
    ASSERT_TRUE(RealyWriteVirtualFile(a, kClusterData + 100, data.data(), 10));
    EXPECT_EQ(a->length, kClusterData + 110);
    EXPECT_EQ(ChainOf(a), (std::vector<CLUSTER>{201, 199}));
    // The chain now runs backwards from 201 to 199, which counts as fragmented, and the lowest
    // cluster is no longer the first of the chain.
    EXPECT_TRUE(a->isFragmented);
    EXPECT_EQ(a->lowestClusterInvolved, 199u);
    EXPECT_EQ(ChainOf(b), (std::vector<CLUSTER>{200}));

    // The bytes skipped by the write read as zeros, not as the old contents.
    std::vector<char> back(110);
    ASSERT_TRUE(RealyReadVirtualFile(a, kClusterData, back.data(), 110));
    EXPECT_EQ(std::vector<char>(back.begin(), back.begin() + 100), std::vector<char>(100, 0));
    EXPECT_EQ(std::vector<char>(back.begin() + 100, back.end()), data);
}

// Clusters cleared for a move in progress are filled before the FAT shows them
// used: growth passes over them as preparation does.
TEST_F(VirtualFileTest, GrowthPassesOverClustersReservedForAMove) {
    OpenUsual();
    VirtualDirectoryEntry* file = CreateVirtualFile(Handle());
    ASSERT_TRUE(PrepareVirtualFile(file, kClusterData));
    ASSERT_EQ(file->start, 201u);
    // The reserved clusters are still free in the FAT, so without the reservation growth would
    // take 200. With it the search has to go down to 189.
    ReserveClustersForMove(Handle(), 190, 11);  // 190 to 200
    char one = 1;
    ASSERT_TRUE(RealyWriteVirtualFile(file, kClusterData, &one, 1));
    ReleaseClustersForMove();
    EXPECT_EQ(ChainOf(file), (std::vector<CLUSTER>{201, 189}));
}

// The file holds the three free clusters and is full to its last byte, so a single byte more needs
// a fourth cluster. The refusal must leave length and chain as they were.
TEST_F(VirtualFileTest, GrowthFailsWhenNoUsableClusterIsLeft) {
    Open(SmallVolume(FAT12, 4, 200, 199));  // clusters 199 to 201 free
    VirtualDirectoryEntry* file = CreateVirtualFile(Handle());
    ASSERT_TRUE(PrepareVirtualFile(file, 3 * kClusterData));
    char one = 1;
    EXPECT_EQ(RealyWriteVirtualFile(file, 3 * kClusterData, &one, 1), FALSE);
    EXPECT_EQ(file->length, 3 * kClusterData);
    EXPECT_EQ(ChainOf(file), (std::vector<CLUSTER>{199, 200, 201}));
}

// Writing back the last block writes the clusters the file holds and no more:
// the file keeps its clusters, so that no write-back ever takes free clusters.
TEST_F(VirtualFileTest, WritingBackTheLastPartialBlockKeepsTheFileItsSize) {
    OpenUsual();
    VirtualDirectoryEntry* file = CreateVirtualFile(Handle());
    // 20000 bytes take ten clusters, which could hold 20440. A write-back that went by whole
    // blocks instead of the file's length could run past them.
    ASSERT_TRUE(PrepareVirtualFile(file, 20000));
    const std::vector<CLUSTER> prepared = ChainOf(file);
    ASSERT_EQ(prepared.size(), 10u);
    const std::vector<std::uint8_t> system = SystemArea();
    // The chain is 192 to 201, so this is cluster 191, the one a wrongly growing file would take
    // next.
    const std::vector<std::uint8_t> below = ClusterBytes(prepared.front() - 1);
    std::vector<char> data = Pattern(100);
    ASSERT_TRUE(WriteVirtualFile(file, 19900, data.data(), 100));
    std::vector<char> back(100);
    // The direct read must come before the check of the bytes on disk: until the cached block is
    // written back, the clusters still hold the old contents.
    ASSERT_TRUE(RealyReadVirtualFile(file, 19900, back.data(), 100));  // writes the block back
    EXPECT_EQ(back, data);

    EXPECT_EQ(file->length, 20000u);
    EXPECT_EQ(ChainOf(file), prepared);
    std::uint32_t used = 0;
    ASSERT_TRUE(GetVirtualFileSpaceUsed(Handle(), &used));
    EXPECT_EQ(used, 10u);
    EXPECT_EQ(IsClusterUsed(Handle(), prepared.front() - 1), FALSE);
    EXPECT_EQ(ClusterBytes(prepared.front() - 1), below);
    EXPECT_EQ(BytesOnDisk(file, 19900, 100), data);
    EXPECT_EQ(SystemArea(), system);
}

// A cached write past the end grows the file at the write, not at a later
// write-back, and the bytes land in the clusters it took.
TEST_F(VirtualFileTest, CachedWritePastTheEndGrowsTheFileAtOnce) {
    OpenUsual();
    VirtualDirectoryEntry* file = CreateVirtualFile(Handle());
    // One cluster is enough for 2000 bytes. The write below starts at 4000, so it skips bytes at
    // the end of the first cluster and in the second before it ends in the third.
    ASSERT_TRUE(PrepareVirtualFile(file, 2000));
    ASSERT_EQ(ChainOf(file).size(), 1u);
    std::vector<char> data = Pattern(100);
    ASSERT_TRUE(WriteVirtualFile(file, 4000, data.data(), 100));
    // Length and chain are checked before the direct read, because that read causes the write-back
    // and would hide a growth put off until then.
    EXPECT_EQ(file->length, 4100u);
    EXPECT_EQ(ChainOf(file).size(), 3u);  // ceil(4100 / 2044)
    std::vector<char> back(100);
    ASSERT_TRUE(RealyReadVirtualFile(file, 4000, back.data(), 100));  // writes the block back
    EXPECT_EQ(back, data);
    EXPECT_EQ(file->length, 4100u);
    EXPECT_EQ(BytesOnDisk(file, 4000, 100), data);
}

TEST_F(VirtualFileTest, FileWithoutCacheWorksStraightOnTheClusters) {
    OpenUsual();
    // The next allocation fails, and that is the cache of the file created below. Creation still
    // succeeds, with `hasCache` false.
    SetAllocationFaultCountdown(1);
    VirtualDirectoryEntry* file = CreateVirtualFile(Handle());
    ASSERT_NE(file, nullptr);
    EXPECT_FALSE(file->hasCache);
    ASSERT_TRUE(PrepareVirtualFile(file, 5000));
    std::vector<char> data = Pattern(3000);
    ASSERT_TRUE(WriteVirtualFile(file, 1500, data.data(), 3000));
    // The bytes are on disk straight after WriteVirtualFile, with no read in between to write a
    // block back.
    EXPECT_EQ(BytesOnDisk(file, 1500, 3000), data);
    std::vector<char> back(3000);
    ASSERT_TRUE(ReadVirtualFile(file, 1500, back.data(), 3000));
    EXPECT_EQ(back, data);
    // Byte 4999 is the last one and 5000 lies past the end. The read is refused as a whole, not
    // shortened.
    EXPECT_EQ(ReadVirtualFile(file, 4999, back.data(), 2), FALSE);
}

TEST_F(VirtualFileTest, IsClusterUsedSkipsFilesAboveTheCluster) {
    OpenUsual();
    ASSERT_TRUE(PrepareVirtualFile(CreateVirtualFile(Handle()), 5 * kClusterData));  // 197-201
    ASSERT_TRUE(PrepareVirtualFile(CreateVirtualFile(Handle()), 2 * kClusterData));  // 195-196
    CountingRoute route(Handle());
    // 194 lies below the lowest cluster of either file, so it can be answered without a look at a
    // chain.
    EXPECT_EQ(IsClusterUsed(Handle(), 194), FALSE);
    EXPECT_EQ(IsClusterUsed(Handle(), 195), TRUE);
    EXPECT_EQ(IsClusterUsed(Handle(), 197), TRUE);
    // The count covers the three questions above; the two that follow are checked for their
    // answers alone.
    EXPECT_EQ(route.Reads(), 0u);
    EXPECT_EQ(IsClusterUsed(Handle(), 200), TRUE);
    EXPECT_EQ(IsClusterUsed(Handle(), 2), FALSE);
}

struct DamagedLink {
    const char* name;
    CLUSTER link;
};

void PrintTo(const DamagedLink& c, std::ostream* os) {
    *os << c.name;
}

class DamagedChain : public VfsTest, public ::testing::WithParamInterface<DamagedLink> {};

// The chain is kept in memory: a link in the image overwritten by a stray
// write, one that loops or leaves the volume, misleads no membership question,
// move or read, and the file's own write-back puts the link right again.
TEST_P(DamagedChain, MisleadsNothing) {
    ImageBuilder builder = SmallVolume(FAT12, 4, 200, 100);
    // The allocated 199 puts a gap into the chain, which runs 197, 198, 200, 201. Cluster 199 then
    // serves as one that lies among the file's clusters without belonging to it.
    builder.SetLabel(199, builder.EndOfChain());
    Open(builder);
    VirtualDirectoryEntry* file = CreateVirtualFile(Handle());
    ASSERT_TRUE(PrepareVirtualFile(file, 4 * kClusterData));
    ASSERT_EQ(ChainOf(file), (std::vector<CLUSTER>{197, 198, 200, 201}));
    std::vector<char> data = Pattern(4 * kClusterData);
    ASSERT_TRUE(RealyWriteVirtualFile(file, 0, data.data(), 4 * kClusterData));
    // The link of 198 should name 200. Following the damaged one would never reach 200 and 201.
    DamageLink(198, GetParam().link);
    EXPECT_EQ(IsClusterUsed(Handle(), 201), TRUE);
    EXPECT_EQ(IsClusterUsed(Handle(), 199), FALSE);
    // The last cluster moves to 196, the highest free one, and keeps its place in the chain
    // although its number is now the lowest.
    ASSERT_EQ(EnsureClusterFree(Handle(), 201), TRUE);
    // The chain in memory is compared here, since the link in the image is still damaged. ChainOf
    // is asked again after the write-back.
    EXPECT_EQ(HeldChainOf(file), (std::vector<CLUSTER>{197, 198, 200, 196}));
    std::vector<char> back(4 * kClusterData);
    ASSERT_TRUE(RealyReadVirtualFile(file, 0, back.data(), 4 * kClusterData));
    EXPECT_EQ(back, data);
    char byte = 'w';
    ASSERT_TRUE(WriteVirtualFile(file, kClusterData + 5, &byte, 1));      // cluster 198, cached
    ASSERT_TRUE(RealyReadVirtualFile(file, kClusterData + 5, &byte, 1));  // written back
    EXPECT_EQ(ChainOf(file), (std::vector<CLUSTER>{197, 198, 200, 196}));
}

// 198 and 197 make the chain loop, 202 is one past the last cluster, and 1 lies below the first
// data cluster, which is 2.
INSTANTIATE_TEST_SUITE_P(Links, DamagedChain,
                         ::testing::Values(DamagedLink{"Itself", 198},
                                           DamagedLink{"Backwards", 197},
                                           DamagedLink{"BeyondTheVolume", 202},
                                           DamagedLink{"ReservedEntry", 1},
                                           DamagedLink{"Huge", 0xFFFFFFF0}),
                         [](const auto& info) { return std::string(info.param.name); });

// Preparing, writing, growing, moving and deleting virtual files never touch
// anything in front of the data area, on any FAT type.
class FatUntouched : public VfsTest,
                     public ::testing::WithParamInterface<std::tuple<int, Keeping>> {};

TEST_P(FatUntouched, ByTheWholeLifeOfVirtualFiles) {
    const int type = std::get<0>(GetParam());
    Keep(std::get<1>(GetParam()));
    // The cluster counts fall into the range of each FAT type, and each volume has its last 102
    // clusters free. On FAT32 a cluster is one sector with 508 data bytes, so the same lengths
    // need many more clusters.
    ImageBuilder builder = type == FAT12   ? SmallVolume(FAT12, 4, 200, 100)
                           : type == FAT16 ? SmallVolume(FAT16, 4, 4200, 4100)
                                           : SmallVolume(FAT32, 1, 65600, 65500);
    Open(builder);
    const CLUSTER last = builder.LabelsInFat() - 1;
    const std::vector<std::uint8_t> system = SystemArea();

    VirtualDirectoryEntry* a = CreateVirtualFile(Handle());
    ASSERT_TRUE(PrepareVirtualFile(a, 20000));
    VirtualDirectoryEntry* b = CreateVirtualFile(Handle());
    ASSERT_TRUE(PrepareVirtualFile(b, 3000));
    std::vector<char> data = Pattern(20000);
    ASSERT_TRUE(WriteVirtualFile(a, 0, data.data(), 20000));
    // The direct write ends at byte 6000, twice the prepared length. With 2044 bytes per cluster
    // the file goes from two clusters to three.
    ASSERT_TRUE(RealyWriteVirtualFile(b, 2000, data.data(), 4000));  // grows b
    // These three clusters belong to `a`, which holds the end of the volume, so its cached data
    // has to survive their replacement.
    ASSERT_TRUE(EnsureClustersFree(Handle(), last - 3, 3));
    // `b->start` is read after the growth and names the first cluster of the chain, so this move
    // also has to change `start` itself.
    ASSERT_TRUE(EnsureClusterFree(Handle(), b->start));
    std::vector<char> back(20000);
    ASSERT_TRUE(ReadVirtualFile(a, 0, back.data(), 20000));
    EXPECT_EQ(back, data);
    ASSERT_TRUE(RealyReadVirtualFile(b, 2000, back.data(), 4000));
    EXPECT_EQ(std::vector<char>(back.begin(), back.begin() + 4000),
              std::vector<char>(data.begin(), data.begin() + 4000));
    DeleteVirtualFile(a);
    DeleteVirtualFile(b);
    EXPECT_EQ(SystemArea(), system);
}

INSTANTIATE_TEST_SUITE_P(Types, FatUntouched,
                         ::testing::Combine(::testing::Values(FAT12, FAT16, FAT32),
                                            ::testing::Values(Keeping::kSpilled, Keeping::kHeld)));

// 128 sectors per cluster is the largest sound size; one transfer moves at most
// 127 sectors (the byte count of a transfer is a 16-bit quantity).
TEST_F(VirtualFileTest, LargestClustersMoveInTransfersOfAtMost127Sectors) {
    TestVolume volume(SmallVolume(FAT12, 128, 60, 10));
    RDWRHandle h = volume.Handle();
    ASSERT_EQ(GetSectorsPerCluster(h), 128u);
    // 65536 bytes, one more than a 16-bit count can express, so the whole cluster cannot go in a
    // single transfer.
    std::vector<char> data(std::size_t{128} * BYTES_PER_SECTOR, 'x');
    {
        CountingRoute route(h);
        ASSERT_TRUE(
            WriteVirtualCluster(h, 50, 0, static_cast<std::uint32_t>(data.size()), data.data()));
        // Zeroing between the write and the read means the zeros checked at the end must have come
        // from the disk, over the 'x' bytes written first.
        ASSERT_TRUE(ZeroCluster(h, 50));
        ASSERT_TRUE(
            ReadVirtualCluster(h, 50, 0, static_cast<std::uint32_t>(data.size()), data.data()));
        for (const Transfer& t : route.Log()) {
            // The lower bound rules out an empty transfer left over when the sectors are split up.
            EXPECT_GE(t.nsects, 1);
            EXPECT_LE(t.nsects, MAX_SECTORS_PER_TRANSFER);
        }
    }
    EXPECT_EQ(data, std::vector<char>(data.size(), 0));
}

}  // namespace
}  // namespace tidyfat::testing
