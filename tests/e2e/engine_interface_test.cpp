// The engine's interface for hosts on volumes that mkfs.fat made and mtools
// filled: paths traced and looked up, clusters swapped, files and directory
// entries created and grown. Afterwards fsck.fat finds nothing, every file that
// was there reads the same, and the new files read as they were written.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "engine/directory/dir_lookup.h"
#include "engine/directory/dir_traversal.h"
#include "engine/directory/path_trace.h"
#include "engine/fat/fat_access.h"
#include "engine/fat/file_chain.h"
#include "engine/fat/free_space.h"
#include "engine/relocation/dir_references.h"
#include "engine/relocation/fat_references.h"
#include "engine/relocation/swap_clusters.h"
#include "engine/vfs/keep_free.h"
#include "engine/volume/boot_sector.h"
#include "engine/volume/fat_backup.h"
#include "engine/volume/rdwr_handle.h"
#include "tests/support/engine_state.h"
#include "tests/support/mtools_image.h"
#include "tests/support/scratch_files.h"
#include "tests/support/volume_snapshot.h"

namespace tidyfat {
namespace {

using testing::VolumeSnapshot;
using Bytes = std::vector<std::uint8_t>;

struct VolumeCase {
    const char* name;
    int fatType;
    unsigned kib;
};

void PrintTo(const VolumeCase& c, std::ostream* os) {
    *os << c.name;
}

class EngineInterface : public testing::EngineTest,
                        public ::testing::WithParamInterface<VolumeCase> {};

// The 11-byte on-disk name of "NAME.EXT".
std::string OnDisk(const std::string& name) {
    const std::size_t dot = name.find('.');
    std::string base = name.substr(0, dot);
    std::string ext = dot == std::string::npos ? "" : name.substr(dot + 1);
    base.resize(8, ' ');
    ext.resize(3, ' ');
    return base + ext;
}

Bytes Pattern(std::size_t size, unsigned seed) {
    Bytes bytes(size);
    for (std::size_t i = 0; i < size; i++) bytes[i] = static_cast<std::uint8_t>(seed * 13 + i * 5);
    return bytes;
}

// Writes `bytes` (at most one cluster) at the start of `cluster`.
void WriteCluster(RDWRHandle h, CLUSTER cluster, const Bytes& bytes) {
    const std::uint32_t spc = GetSectorsPerCluster(h);
    std::vector<char> data(spc * 512, 0);
    ASSERT_LE(bytes.size(), data.size());
    std::copy(bytes.begin(), bytes.end(), data.begin());
    ASSERT_EQ(WriteSectors(h, static_cast<int>(spc), ConvertToDataSector(h, cluster), data.data(),
                           WR_DATA),
              0);
}

void SetSize(RDWRHandle h, const DirectoryPosition& pos, std::uint32_t size) {
    DirectoryEntry entry{};
    ASSERT_EQ(GetDirectory(h, &pos, &entry), TRUE);
    entry.filesize = size;
    ASSERT_EQ(WriteDirectory(h, &pos, &entry), TRUE);
}

// Files of the snapshot with at least `clusters` clusters, in path order.
std::vector<std::string> FilesWith(const VolumeSnapshot& snapshot, std::size_t clusters,
                                   const std::string& prefix) {
    std::vector<std::string> paths;
    for (const std::string& path : snapshot.files)
        if (snapshot.clusters.at(path).size() >= clusters && path.rfind(prefix, 0) == 0 &&
            path.find('/', prefix.size()) == std::string::npos)
            paths.push_back(path);
    return paths;
}

TEST_P(EngineInterface, SwapsAndNewChainsKeepTheVolumeSound) {
    const VolumeCase& c = GetParam();
    testing::TempFile image;
    testing::MakeFatImage(image.Path(), c.fatType, c.kib);
    (void)testing::FillFragmented(image.Path(), 11, 12, 512);
    const VolumeSnapshot before = testing::TakeSnapshot(image.Path());
    const std::vector<std::string> root = FilesWith(before, 3, "::/");
    const std::vector<std::string> sub = FilesWith(before, 2, "::/SUB/");
    ASSERT_GE(root.size(), 3u);
    ASSERT_GE(sub.size(), 1u);
    const std::vector<CLUSTER>& x = before.clusters.at(root[0]);
    const std::vector<CLUSTER>& y = before.clusters.at(root[1]);
    const std::vector<CLUSTER>& z = before.clusters.at(root[2]);
    const CLUSTER subdir = before.clusters.at("::/SUB/").front();

    RDWRHandle h = nullptr;
    ASSERT_EQ(InitReadWriteSectors(image.c_str(), &h), TRUE);

    // Lookups and traces on what mtools wrote.
    char path[128];
    ASSERT_EQ(TraceClusterPathName(h, before.clusters.at(sub[0])[1], path, sizeof path), TRUE);
    std::string expected = sub[0].substr(2);
    std::replace(expected.begin(), expected.end(), '/', '\\');
    EXPECT_EQ(path, expected);
    DirectoryPosition pos{};
    ASSERT_EQ(LocatePathPosition(h, expected.c_str(), &pos), TRUE);
    DirectoryEntry entry{};
    ASSERT_EQ(GetDirectory(h, &pos, &entry), TRUE);
    EXPECT_EQ(GetFirstCluster(&entry), before.clusters.at(sub[0]).front());

    // Swaps, on the reference tables the trace built: the middle clusters of
    // two files, neighbours in one chain in both orders, the first cluster of a
    // file with the first cluster of SUB, and a cluster with a free one.
    ASSERT_EQ(SwapClusters(h, x[1], y[1]), TRUE);
    ASSERT_EQ(SwapClusters(h, z[1], z[2]), TRUE);  // z0 -> z1 -> z2
    ASSERT_EQ(SwapClusters(h, z[1], z[2]), TRUE);  // z0 -> z2 -> z1
    ASSERT_EQ(SwapClusters(h, z[0], z[1]), TRUE);  // the entry names the first
    ASSERT_EQ(SwapClusters(h, x[0], subdir), TRUE);
    // The free cluster is cleared of the virtual files the tables live in.
    CLUSTER free = 0;
    ASSERT_EQ(FindLastFreeCluster(h, &free), TRUE);
    ASSERT_EQ(EnsureClusterFree(h, free), TRUE);
    ASSERT_EQ(SwapClusters(h, free, y.back()), TRUE);

    // Chain creation must not run while the reference tables exist.
    DestroyDirReferedTable();
    DestroyFatReferedMap();
    DestroyFatReferedTable();

    // The empty file gets two clusters of data.
    ASSERT_EQ(LocateFilePosition(h, 0, "EMPTY   ", "TXT", &pos), TRUE);
    CLUSTER first = 0, second = 0;
    ASSERT_EQ(CreateFileChain(h, &pos, &first), TRUE);
    ASSERT_EQ(ExtendFileChain(h, first, &second), TRUE);
    const std::uint32_t clusterBytes = GetSectorsPerCluster(h) * 512;
    const Bytes part1 = Pattern(clusterBytes, 1), part2 = Pattern(300, 2);
    WriteCluster(h, first, part1);
    WriteCluster(h, second, part2);
    SetSize(h, pos, clusterBytes + 300);
    Bytes grown = part1;
    grown.insert(grown.end(), part2.begin(), part2.end());

    // Forty new entries in SUB, which grows by new clusters; the last gets data.
    ASSERT_EQ(LocatePathPosition(h, "\\SUB", &pos), TRUE);
    ASSERT_EQ(GetDirectory(h, &pos, &entry), TRUE);
    const CLUSTER subnow = GetFirstCluster(&entry);
    std::map<std::string, Bytes> created;
    for (int i = 0; i < 40; i++) {
        const std::string name = "NEW" + std::to_string(i) + ".TXT";
        DirectoryPosition slot{};
        ASSERT_EQ(AddDirectory(h, subnow, &slot), TRUE) << name;
        DirectoryEntry fresh{};
        std::memcpy(fresh.filename, OnDisk(name).data(), 11);
        fresh.attribute = 0x20;
        ASSERT_EQ(WriteDirectory(h, &slot, &fresh), TRUE);
        created["::/SUB/" + name] = {};
        if (i == 39) {
            CLUSTER data = 0;
            ASSERT_EQ(CreateFileChain(h, &slot, &data), TRUE);
            const Bytes bytes = Pattern(100, 3);
            WriteCluster(h, data, bytes);
            SetSize(h, slot, 100);
            created["::/SUB/" + name] = bytes;
        }
    }
    ASSERT_EQ(BackupFat(h), TRUE);
    CloseReadWriteSectors(&h);

    const testing::CommandResult fsck = testing::FsckCheck(image.Path());
    EXPECT_EQ(fsck.exitStatus, 0) << fsck.output;
    const VolumeSnapshot after = testing::TakeSnapshot(image.Path());
    for (const auto& [file, contents] : before.contents) {
        const Bytes& now = after.contents.at(file);
        EXPECT_TRUE(now == (file == "::/EMPTY.TXT" ? grown : contents)) << file << " changed";
    }
    for (const auto& [file, contents] : created)
        EXPECT_TRUE(after.contents.at(file) == contents) << file;
    EXPECT_EQ(after.files.size(), before.files.size() + created.size());
    EXPECT_GT(after.clusters.at("::/SUB/").size(), before.clusters.at("::/SUB/").size());
}

INSTANTIATE_TEST_SUITE_P(Volumes, EngineInterface,
                         ::testing::Values(VolumeCase{"fat12", 12, 1440},
                                           VolumeCase{"fat16", 16, 8192},
                                           VolumeCase{"fat32", 32, 40000}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tidyfat
