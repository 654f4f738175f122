/*
 * Lays out small FAT volumes with known files and directories, opens them for the engine, and
 * afterwards reads the image back with a parser of its own, so that an engine error cannot hide
 * itself in the check. The order is NewVolume, then the Add calls, then Open; the reading and
 * checking methods need the open volume. Adding records the path, parent, entry position and data
 * of each item, keyed by path, because paths stay the same while a move changes cluster numbers.
 * The checks build a fresh tree from the disk and compare it with those records. The last methods
 * ask the engine's own reference tables instead, so tests can hold them against the disk.
 */
#include "tests/relocation/relocation_fixture.h"

#include <algorithm>
#include <functional>
#include <set>
#include <stdexcept>

#include "engine/fat/fat_access.h"
#include "engine/relocation/dir_references.h"
#include "engine/relocation/fat_references.h"
#include "engine/support/le_bytes.h"
#include "engine/vfs/vfs_bitfield.h"

namespace tidyfat::testing {
namespace {

constexpr unsigned kSectorBytes = 512;
// Chain finds a loop inside one chain, but not a directory whose entry leads back to one of its
// ancestors. This limit ends that recursion and turns it into a reported fault.
constexpr unsigned kMaxDepth = 32;

// Turns the 11 padded name bytes of a slot into a readable name: "A", seven spaces and "DAT" give
// "A.DAT". For an all-blank part find_last_not_of returns npos, and npos + 1 wraps to 0, so the
// whole part is erased. The dot entries have a blank extension and come out as "." and "..", which
// Directory relies on.
std::string NameOf(const std::uint8_t* slot) {
    std::string base(reinterpret_cast<const char*>(slot), 8);
    std::string ext(reinterpret_cast<const char*>(slot) + 8, 3);
    base.erase(base.find_last_not_of(' ') + 1);
    ext.erase(ext.find_last_not_of(' ') + 1);
    return ext.empty() ? base : base + "." + ext;
}

// Reads the tree from the image file with nothing but the layout the builder computed.
class TreeReader {
  public:
    TreeReader(const ImageBuilder& builder, const TestVolume& volume)
        : builder_(builder), volume_(volume) {
        // The first FAT is read once, here, while clusters and directory sectors are read on
        // demand. A reader therefore shows the FAT as it was at construction, and a new one is
        // needed after the engine has written.
        fat_ = volume.ReadSectorBytes(builder.FatStart(0), builder.SectorsPerFat());
        fat_.push_back(0);  // the last FAT12 entry may be read as a whole word
    }

    std::uint32_t Raw(CLUSTER n) const {
        switch (builder_.FatType()) {
            case FAT12: {
                // FAT12 entries take one and a half bytes. Entry 2 starts at byte 3 and is the low
                // 12 bits of the word there; entry 3 starts at byte 4 and is the high 12 bits of
                // its word.
                const std::uint16_t word = ReadLE16(&fat_.at(n + n / 2));
                return n % 2 == 0 ? word & 0x0FFFu : word >> 4;
            }
            case FAT16:
                return ReadLE16(&fat_.at(2 * std::size_t{n}));
            default:
                return ReadLE32(&fat_.at(4 * std::size_t{n}));
        }
    }

    CLUSTER Generic(CLUSTER n) const {
        // The top four bits of a FAT32 entry are reserved and not part of the cluster number. The
        // narrower FAT12 and FAT16 values pass through the mask unchanged.
        const std::uint32_t raw = Raw(n) & 0x0FFFFFFF;
        if (raw == 0) return FREE_CLUSTER_LABEL;
        if (raw == builder_.BadCluster()) return BAD_CLUSTER_LABEL;
        if (raw >= builder_.EndOfChainVariant(0)) return END_OF_CHAIN_LABEL;
        return raw;
    }

    // Follows the FAT from first to an end mark. On a fault it returns the clusters walked so far
    // and describes the problem in *fault; on success *fault is left untouched, so callers pass in
    // an empty string.
    std::vector<CLUSTER> Chain(CLUSTER first, std::string* fault) const {
        std::vector<CLUSTER> chain;
        std::set<CLUSTER> seen;
        for (CLUSTER c = first;;) {
            // Checked before the label is looked up, so a wild number becomes a reported fault
            // instead of an access outside the FAT.
            if (c < 2 || c >= builder_.LabelsInFat()) {
                *fault =
                    "the chain from " + std::to_string(first) + " leads to " + std::to_string(c);
                return chain;
            }
            // Without this a looping chain would never end: 5 -> 6 -> 5 stops here at the second 5
            // and returns {5, 6}.
            if (!seen.insert(c).second) {
                *fault =
                    "the chain from " + std::to_string(first) + " loops at " + std::to_string(c);
                return chain;
            }
            chain.push_back(c);
            const CLUSTER label = Generic(c);
            if (label == END_OF_CHAIN_LABEL) return chain;
            if (label == FREE_CLUSTER_LABEL || label == BAD_CLUSTER_LABEL) {
                *fault = "cluster " + std::to_string(c) + " of the chain from " +
                         std::to_string(first) + (label ? " is bad" : " is free");
                return chain;
            }
            c = label;
        }
    }

    std::vector<std::uint8_t> Cluster(CLUSTER c) const {
        return volume_.ReadSectorBytes(builder_.FirstSectorOfCluster(c),
                                       builder_.Geometry().sectorsPerCluster);
    }

    // Reads one directory from its sectors in chain order and descends into each subdirectory. The
    // path is empty for the root, so its children are named "/NAME". Faults are collected and
    // reading goes on, so one damaged chain does not hide the rest of the tree.
    void Directory(DiskTree& tree, const std::vector<SECTOR>& sectors, const std::string& path,
                   unsigned depth) const {
        if (depth > kMaxDepth) {
            tree.faults.push_back(path + " lies too deep: a directory loop");
            return;
        }
        for (const SECTOR sector : sectors) {
            const std::vector<std::uint8_t> bytes = volume_.ReadSectorBytes(sector);
            for (unsigned slot = 0; slot < kSectorBytes / 32; slot++) {
                const std::uint8_t* e = &bytes[slot * 32];
                // A zero first byte marks the end of the whole directory, not just of this sector,
                // hence the return.
                if (e[0] == 0x00) return;
                // Skips deleted entries (0xE5) and the pieces of long names (attribute 0x0F).
                if (e[0] == 0xE5 || e[11] == 0x0F) continue;
                CLUSTER first = ReadLE16(e + 26);
                // The high half of the first cluster is kept at byte 20 on FAT32 only; on the
                // other types those bytes must not be taken into the number.
                if (builder_.FatType() == FAT32) first |= CLUSTER{ReadLE16(e + 20)} << 16;
                const std::string name = NameOf(e);
                // Dot entries are noted on the node of the directory that holds them and never
                // followed, since following them would lead back up the tree.
                if (name == "." || name == "..") {
                    if (path.empty()) {
                        tree.faults.push_back("the root holds a dot entry");
                    } else if (name == ".") {
                        tree.nodes[path].dot = first;
                    } else {
                        tree.nodes[path].dotdot = first;
                    }
                    continue;
                }
                const bool directory = (e[11] & 0x10) != 0;
                if (!directory && (e[11] & 0x08) != 0) continue;  // the volume label
                const std::string child = path + "/" + name;
                DiskNode& node = tree.nodes[child];
                node.directory = directory;
                node.first = first;
                node.entry = DirectoryPosition{sector, static_cast<std::int16_t>(slot)};
                // An empty file rightly has first cluster 0 and no chain; a directory needs at
                // least one cluster.
                if (first == 0) {
                    if (directory) tree.faults.push_back(child + " has no cluster");
                    continue;
                }
                std::string fault;
                node.clusters = Chain(first, &fault);
                if (!fault.empty()) tree.faults.push_back(child + ": " + fault);
                if (directory) {
                    Directory(tree, SectorsOf(node.clusters), child, depth + 1);
                } else {
                    // Whole clusters are collected, without regard to the size in the entry, to
                    // match FileData, which fills whole clusters too.
                    for (const CLUSTER c : node.clusters) {
                        const std::vector<std::uint8_t> data = Cluster(c);
                        node.data.insert(node.data.end(), data.begin(), data.end());
                    }
                }
            }
        }
    }

    std::vector<SECTOR> SectorsOf(const std::vector<CLUSTER>& clusters) const {
        std::vector<SECTOR> sectors;
        for (const CLUSTER c : clusters)
            for (unsigned i = 0; i < builder_.Geometry().sectorsPerCluster; i++)
                sectors.push_back(builder_.FirstSectorOfCluster(c) + i);
        return sectors;
    }

    // Only a FAT32 root lies in clusters, so only there is *rootChain filled. On FAT12 and FAT16
    // the root has a fixed area and *rootChain stays as passed.
    DiskTree Tree(std::vector<CLUSTER>* rootChain) const {
        DiskTree tree;
        std::vector<SECTOR> sectors;
        if (builder_.FatType() == FAT32) {
            std::string fault;
            *rootChain = Chain(builder_.Geometry().rootCluster, &fault);
            if (!fault.empty()) tree.faults.push_back("root: " + fault);
            sectors = SectorsOf(*rootChain);
        } else {
            for (std::uint32_t i = 0; i < builder_.RootDirSectors(); i++)
                sectors.push_back(builder_.RootDirStart() + i);
        }
        Directory(tree, sectors, "", 0);
        return tree;
    }

  private:
    // Both references are borrowed, so a reader must not outlive the builder or the volume.
    const ImageBuilder& builder_;
    const TestVolume& volume_;
    std::vector<std::uint8_t> fat_;
};

}  // namespace

// The cluster count decides the FAT type: from 4085 clusters a volume is FAT16, from 65525 FAT32.
// The counts 4200 and 65600 lie just above these limits, which keeps the images small.
VolumeGeometry RelocationGeometry(int fatType) {
    switch (fatType) {
        case FAT12:
            return FloppyGeometry();
        case FAT16:
            return WithClusterCount(DefaultGeometry(FAT16), 4200);
        default:
            return WithClusterCount(DefaultGeometry(FAT32), 65600);
    }
}

void RelocationTest::SetUp() {
    EngineTest::SetUp();
    NewVolume();
}

void RelocationTest::TearDown() {
    ResetEngineState();
    volume_.reset();
    EngineTest::TearDown();
}

// Starts over with an empty layout and no open volume; clusters = 0 keeps the usual count for the
// FAT type. The engine state goes before the volume it worked on, and the layout before the
// builder it was made from.
void RelocationTest::NewVolume(std::uint32_t clusters) {
    ResetEngineState();
    volume_.reset();
    layout_.reset();
    VolumeGeometry geometry = RelocationGeometry(GetParam());
    if (clusters != 0) geometry = WithClusterCount(geometry, clusters);
    builder_ = std::make_unique<ImageBuilder>(geometry);
    layout_ = std::make_unique<DirectoryLayout>(*builder_);
    added_.clear();
    pathOfFirst_.clear();
}

std::string RelocationTest::ChildPath(CLUSTER parent, const std::string& name) const {
    return (parent == 0 ? std::string() : PathOf(parent)) + "/" + name;
}

// The data depends only on the path and the index of the cluster within the file, so swapped, lost
// or foreign clusters show up when it is read back. The low bits of such a generator repeat
// quickly, so each byte is taken from bit 16 upwards.
std::vector<std::uint8_t> RelocationTest::FileData(const std::string& path,
                                                   std::size_t clusters) const {
    const std::size_t clusterBytes = std::size_t{builder_->Geometry().sectorsPerCluster} * 512;
    std::vector<std::uint8_t> data(clusters * clusterBytes);
    const std::uint32_t seed = static_cast<std::uint32_t>(std::hash<std::string>{}(path));
    for (std::size_t i = 0; i < clusters; i++) {
        std::uint32_t x = seed ^ static_cast<std::uint32_t>(i * 0x9E3779B9u);
        for (std::size_t j = 0; j < clusterBytes; j++) {
            x = x * 1103515245u + 12345u;
            data[i * clusterBytes + j] = static_cast<std::uint8_t>(x >> 16);
        }
    }
    return data;
}

CLUSTER RelocationTest::AddFile(CLUSTER parent, const std::string& name,
                                const std::vector<CLUSTER>& clusters) {
    const std::string path = ChildPath(parent, name);
    // Taken before the entry is added: the present slot count is the index the new entry will get,
    // and Position needs it below.
    const unsigned index = layout_->SlotCount(parent);
    const CLUSTER first = layout_->AddFileAt(parent, name, clusters);
    const std::vector<std::uint8_t> data = FileData(path, clusters.size());
    // The max avoids a division by zero for a file without clusters.
    const std::size_t clusterBytes = data.size() / std::max<std::size_t>(clusters.size(), 1);
    for (std::size_t i = 0; i < clusters.size(); i++)
        builder_->WriteCluster(
            clusters[i],
            std::vector<std::uint8_t>(data.begin() + static_cast<long>(i * clusterBytes),
                                      data.begin() + static_cast<long>((i + 1) * clusterBytes)));
    added_[path] = Added{path, false, parent, layout_->Position(parent, index), data};
    // Cluster 0 stands for the root as a parent, so a file without clusters must not be entered
    // under it.
    if (first != 0) pathOfFirst_[first] = path;
    return first;
}

CLUSTER RelocationTest::AddDirectory(CLUSTER parent, const std::string& name,
                                     const std::vector<CLUSTER>& clusters) {
    const std::string path = ChildPath(parent, name);
    const unsigned index = layout_->SlotCount(parent);
    // Must come before AddDirectoryAt, or this write would go over the entries placed in the
    // clusters.
    for (const CLUSTER c : clusters) builder_->WriteCluster(c, {});
    const CLUSTER first = layout_->AddDirectoryAt(parent, name, clusters);
    added_[path] = Added{path, true, parent, layout_->Position(parent, index), {}};
    pathOfFirst_[first] = path;
    return first;
}

// The loop tests the slot count and not i, so slots already taken count too: with 3 taken and 5
// wanted, only FILL0.TXT and FILL1.TXT are added.
void RelocationTest::FillSlots(CLUSTER directory, unsigned slots) {
    for (unsigned i = 0; layout_->SlotCount(directory) < slots; i++)
        (void)AddFile(directory, "FILL" + std::to_string(i) + ".TXT", {});
}

std::vector<CLUSTER> RelocationTest::Run(CLUSTER first, unsigned count) {
    std::vector<CLUSTER> run(count);
    for (unsigned i = 0; i < count; i++) run[i] = first + i;
    return run;
}

void RelocationTest::Open() {
    volume_ = std::make_unique<TestVolume>(*builder_);
}

// Drops what the engine holds in memory before reopening, so that what follows sees only what
// reached the disk.
void RelocationTest::Reboot() {
    ResetEngineState();
    volume_->Reopen();
}

// Takes the first cluster as it was laid out, even after a move; the map is not updated. An
// unknown cluster throws.
const std::string& RelocationTest::PathOf(CLUSTER first) const {
    const auto found = pathOfFirst_.find(first);
    if (found == pathOfFirst_.end())
        throw std::out_of_range("nothing was added at cluster " + std::to_string(first));
    return found->second;
}

// This is the position at layout time. Once the directory holding the entry has been moved, the
// entry lies in another sector.
DirectoryPosition RelocationTest::EntryPositionOf(const std::string& path) const {
    return added_.at(path).entry;
}

std::uint32_t RelocationTest::RawLabel(CLUSTER n) const {
    return TreeReader(*builder_, *volume_).Raw(n);
}

CLUSTER RelocationTest::Label(CLUSTER n) const {
    return TreeReader(*builder_, *volume_).Generic(n);
}

std::vector<std::uint8_t> RelocationTest::ClusterBytes(CLUSTER cluster) const {
    return TreeReader(*builder_, *volume_).Cluster(cluster);
}

CLUSTER RelocationTest::FirstClusterAt(const DirectoryPosition& pos) const {
    const std::vector<std::uint8_t> sector = volume_->ReadSectorBytes(pos.sector);
    // The offset counts 32-byte slots, not bytes: offset 3 is byte 96.
    const std::uint8_t* e = &sector[static_cast<unsigned>(pos.offset) * 32];
    CLUSTER first = ReadLE16(e + 26);
    if (builder_->FatType() == FAT32) first |= CLUSTER{ReadLE16(e + 20)} << 16;
    return first;
}

std::uint32_t RelocationTest::FsInfoHint() const {
    // Byte 492 of the FSInfo sector holds the next-free hint, so this makes sense on FAT32 only.
    // The temporary vector lives until the end of the full expression, long enough for the read.
    return ReadLE32(&volume_->ReadSectorBytes(builder_->Geometry().fsInfoSector)[492]);
}

DiskTree RelocationTest::ReadTree() const {
    std::vector<CLUSTER> root;
    return TreeReader(*builder_, *volume_).Tree(&root);
}

std::vector<CLUSTER> RelocationTest::ChainOf(const std::string& path) const {
    const DiskTree tree = ReadTree();
    const auto found = tree.nodes.find(path);
    if (found == tree.nodes.end()) {
        ADD_FAILURE() << path << " is not on the disk";
        return {};
    }
    return found->second.clusters;
}

// Compares the disk with everything that was added. Pass dots = false after a power cut, when a
// directory may have moved while dot entries still name its old start.
void RelocationTest::ExpectFilesWhole(bool dots) const {
    std::vector<CLUSTER> root;
    const DiskTree tree = TreeReader(*builder_, *volume_).Tree(&root);
    for (const std::string& fault : tree.faults) ADD_FAILURE() << fault;
    // The loop over added_ finds missing entries; the count also exposes ones that were never
    // added.
    EXPECT_EQ(tree.nodes.size(), added_.size()) << "entries appeared or went";
    std::map<CLUSTER, std::string> owner;
    for (const CLUSTER c : root) owner[c] = "the root";
    for (const auto& [path, node] : tree.nodes) {
        for (const CLUSTER c : node.clusters) {
            // emplace keeps the first owner, so a second claim on a cluster can name both.
            const auto [at, fresh] = owner.emplace(c, path);
            if (!fresh) {
                ADD_FAILURE() << "cluster " << c << " lies in " << at->second << " and " << path;
            }
        }
    }
    for (const auto& [path, added] : added_) {
        const auto found = tree.nodes.find(path);
        if (found == tree.nodes.end()) {
            ADD_FAILURE() << path << " is gone";
            continue;
        }
        const DiskNode& node = found->second;
        EXPECT_EQ(node.directory, added.directory) << path;
        if (!added.directory) {
            // Compared inside EXPECT_TRUE so that a mismatch does not print the contents of both
            // files.
            EXPECT_TRUE(node.data == added.data) << path << " does not read back its data";
            continue;
        }
        if (!dots) continue;
        // The recorded parent is its old cluster, so it goes through its path to where the parent
        // starts now: if D moved from 20 to 70, a child recorded with parent 20 must have ".." =
        // 70. For children of the root ".." is 0, even on FAT32, where the root has a cluster of
        // its own.
        const CLUSTER parent = added.parent == 0 ? 0 : tree.nodes.at(PathOf(added.parent)).first;
        EXPECT_EQ(node.dot, std::optional<CLUSTER>(node.first)) << path << ": \".\"";
        EXPECT_EQ(node.dotdot, std::optional<CLUSTER>(parent)) << path << ": \"..\"";
    }
}

// Stricter than ExpectFilesWhole: also no cluster may be allocated without belonging to a chain.
// This is for completed moves; after a failed one the tests ask only for whole files.
void RelocationTest::ExpectIntact() const {
    ExpectFilesWhole(true);
    std::vector<CLUSTER> root;
    const TreeReader reader(*builder_, *volume_);
    const DiskTree tree = reader.Tree(&root);
    std::set<CLUSTER> owned(root.begin(), root.end());
    for (const auto& [path, node] : tree.nodes)
        owned.insert(node.clusters.begin(), node.clusters.end());
    // FAT entries 0 and 1 are reserved and stand for no cluster.
    for (CLUSTER c = 2; c < builder_->LabelsInFat(); c++) {
        const CLUSTER label = reader.Generic(c);
        if (label != FREE_CLUSTER_LABEL && label != BAD_CLUSTER_LABEL && !owned.count(c)) {
            ADD_FAILURE() << "cluster " << c << " is allocated but lies in no chain";
        }
    }
}

// The system area followed by the clusters not marked free, for comparing a volume before and
// after. Free clusters are left out, so stale data in them makes no difference.
std::vector<std::uint8_t> RelocationTest::FileSystemBytes() const {
    const TreeReader reader(*builder_, *volume_);
    std::vector<std::uint8_t> bytes = volume_->ReadSectorBytes(0, builder_->DataStart());
    for (CLUSTER c = 2; c < builder_->LabelsInFat(); c++) {
        if (reader.Generic(c) == FREE_CLUSTER_LABEL) continue;
        const std::vector<std::uint8_t> data = reader.Cluster(c);
        bytes.insert(bytes.end(), data.begin(), data.end());
    }
    return bytes;
}

// Cluster 2 is arbitrary and the answers are dropped; the lookups are made so that the engine has
// its tables ready. The ASSERTs return only from this method, so the calling test goes on after a
// failure.
void RelocationTest::BuildTables() {
    CLUSTER referrer = 0;
    ASSERT_TRUE(FindClusterInFAT(Handle(), 2, &referrer));
    DirectoryPosition pos{};
    std::int16_t found = FALSE;
    ASSERT_TRUE(FindClusterInDirectories(Handle(), 2, &pos, &found));
    if (!GetFatReferedMap()) {
        ASSERT_TRUE(CreateFatReferedMap(Handle()));
    }
}

CLUSTER RelocationTest::FatReference(CLUSTER cluster) {
    // Preset so that a lookup that leaves the result alone does not pass for an answer of 0.
    CLUSTER result = 0xDEAD;
    EXPECT_TRUE(FindClusterInFAT(Handle(), cluster, &result)) << cluster;
    return result;
}

// Gives -1, which is no bit value, when there is no map or the lookup sets nothing.
int RelocationTest::MapBit(CLUSTER cluster) {
    if (!GetFatReferedMap()) {
        ADD_FAILURE() << "FatReferedMap does not exist";
        return -1;
    }
    std::int16_t bit = -1;
    EXPECT_TRUE(GetVFSBitfieldBit(GetFatReferedMap(), cluster, &bit)) << cluster;
    return bit;
}

std::optional<std::pair<SECTOR, int>> RelocationTest::DirReference(CLUSTER cluster) {
    DirectoryPosition pos{};
    std::int16_t found = -1;
    EXPECT_TRUE(FindClusterInDirectories(Handle(), cluster, &pos, &found)) << cluster;
    // The return value tells whether the search worked, found whether an entry refers to the
    // cluster. The preset -1 differs from TRUE, so a failed search that leaves it alone also ends
    // as nullopt.
    if (found != TRUE) return std::nullopt;
    return Pos(pos);
}

}  // namespace tidyfat::testing
