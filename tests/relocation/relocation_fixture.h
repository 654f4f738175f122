#pragma once
// Volumes for the relocation tests: files and directories placed on the very
// clusters a case names, each file cluster filled with bytes of its own, and an
// independent reader that follows the tree and the chains straight from the
// image file, so that a test can tell whether every file still reads back
// whole after a move, failed or not.

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "engine/directory/dir_entry.h"
#include "engine/support/types.h"
#include "engine/volume/rdwr_handle.h"
#include "tests/support/directory_layout.h"
#include "tests/support/engine_state.h"
#include "tests/support/image_builder.h"

namespace tidyfat::testing {

// Small volumes of each type: FAT12 the floppy (1 sector per cluster), FAT16 with
// 2 sectors per cluster (so that directory clusters hold more than one sector),
// FAT32 just above the smallest cluster count, root in cluster 2.
[[nodiscard]] VolumeGeometry RelocationGeometry(int fatType);

// Test names for the FAT type parameter: "FAT12", "FAT16", "FAT32".
[[nodiscard]] inline std::string FatTypeName(const ::testing::TestParamInfo<int>& info) {
    return "FAT" + std::to_string(info.param);
}

// A directory entry position as a comparable pair.
[[nodiscard]] inline std::pair<SECTOR, int> Pos(const DirectoryPosition& pos) {
    return {pos.sector, pos.offset};
}

// One file or directory as the disk holds it now.
struct DiskNode {
    bool directory = false;
    CLUSTER first = 0;                   // from its entry
    std::vector<CLUSTER> clusters;       // its chain, followed through the first FAT
    DirectoryPosition entry{};           // where its entry lies
    std::vector<std::uint8_t> data;      // files: the bytes of every cluster of the chain
    std::optional<CLUSTER> dot, dotdot;  // directories: what "." and ".." name
};

// The whole tree, keyed by path ("/SUB", "/SUB/A.DAT"), and what was wrong with it.
struct DiskTree {
    std::map<std::string, DiskNode> nodes;
    std::vector<std::string> faults;
};

class RelocationTest : public EngineTest, public ::testing::WithParamInterface<int> {
  protected:
    void SetUp() override;
    void TearDown() override;

    // Starts over with an empty volume of the parameter's type (nothing open),
    // of `clusters` data clusters when that is given.
    void NewVolume(std::uint32_t clusters = 0);
    int FatType() const { return GetParam(); }
    ImageBuilder& Builder() { return *builder_; }
    const ImageBuilder& Builder() const { return *builder_; }
    DirectoryLayout& Layout() { return *layout_; }

    // A file on exactly these clusters (in chain order), each cluster filled with
    // bytes that belong to this file and this cluster index alone. `parent` is
    // the first cluster of a directory, 0 the root. Returns the first cluster.
    CLUSTER AddFile(CLUSTER parent, const std::string& name, const std::vector<CLUSTER>& clusters);
    // A subdirectory on exactly these clusters, with "." and "..".
    CLUSTER AddDirectory(CLUSTER parent, const std::string& name,
                         const std::vector<CLUSTER>& clusters);
    // Empty files (no clusters) in `directory` until it holds `slots` slots.
    void FillSlots(CLUSTER directory, unsigned slots);
    // Consecutive clusters first ... first + count - 1.
    static std::vector<CLUSTER> Run(CLUSTER first, unsigned count);

    // Writes the image and opens it; the handle lives until the next NewVolume.
    void Open();
    RDWRHandle Handle() const { return volume_->Handle(); }
    const TestVolume& Volume() const { return *volume_; }
    // A crash and restart: the engine forgets everything, the volume is opened again.
    void Reboot();

    // Path of the file or directory added with this first cluster.
    const std::string& PathOf(CLUSTER first) const;
    // Where the entry of the file or directory at `path` was put.
    DirectoryPosition EntryPositionOf(const std::string& path) const;

    // Straight from the image file: label n of the first FAT in the volume's own
    // encoding, and in generic form.
    [[nodiscard]] std::uint32_t RawLabel(CLUSTER n) const;
    [[nodiscard]] CLUSTER Label(CLUSTER n) const;
    [[nodiscard]] std::vector<std::uint8_t> ClusterBytes(CLUSTER cluster) const;
    [[nodiscard]] CLUSTER FirstClusterAt(const DirectoryPosition& pos) const;
    [[nodiscard]] std::uint32_t FsInfoHint() const;  // FAT32 only

    // The tree as the disk holds it.
    [[nodiscard]] DiskTree ReadTree() const;
    // Clusters of the file or directory at `path` as the disk holds them.
    [[nodiscard]] std::vector<CLUSTER> ChainOf(const std::string& path) const;
    // Every file and directory added is found where the tree says, nothing else
    // is, no chain runs into a free or bad cluster or crosses another, and every
    // file reads back the bytes it was given. With `dots`, "." of every directory
    // names its own first cluster and ".." its parent's (0 for the root).
    void ExpectFilesWhole(bool dots) const;
    // ExpectFilesWhole with the dot entries, and no allocated cluster outside the
    // chains: the state a completed move leaves.
    void ExpectIntact() const;
    // The bytes of the system area and of every allocated cluster: what a move
    // that is refused must leave alone (virtual files live in free clusters).
    [[nodiscard]] std::vector<std::uint8_t> FileSystemBytes() const;

    // Builds the FAT reference table, FatReferedMap and the directory reference
    // table, so that a test can count the transfers of a move alone.
    void BuildTables();
    // The engine's answers, failing the test when a lookup fails.
    [[nodiscard]] CLUSTER FatReference(CLUSTER cluster);
    [[nodiscard]] int MapBit(CLUSTER cluster);
    [[nodiscard]] std::optional<std::pair<SECTOR, int>> DirReference(CLUSTER cluster);

  private:
    struct Added {
        std::string path;
        bool directory;
        CLUSTER parent;
        DirectoryPosition entry;
        std::vector<std::uint8_t> data;  // files
    };
    std::string ChildPath(CLUSTER parent, const std::string& name) const;
    std::vector<std::uint8_t> FileData(const std::string& path, std::size_t clusters) const;

    std::unique_ptr<ImageBuilder> builder_;
    std::unique_ptr<DirectoryLayout> layout_;
    std::unique_ptr<TestVolume> volume_;
    std::map<std::string, Added> added_;
    std::map<CLUSTER, std::string> pathOfFirst_;
};

}  // namespace tidyfat::testing
