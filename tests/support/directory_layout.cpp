/*
 * Builds directory trees by writing 32-byte slots and cluster chains through an ImageBuilder,
 * which must outlive the layout. Directories are known by their first cluster, the root by 0; one
 * map holds their chains and another the number of slots in use. Adding an entry takes clusters
 * from a counter that only rises, links them, then writes a slot in the parent, which may itself
 * grow. Positions on disk are worked out from the same chains.
 */
#include "tests/support/directory_layout.h"

#include <stdexcept>

#include "engine/support/le_bytes.h"

namespace tidyfat::testing {
namespace {

constexpr unsigned kSlotsPerSector = 16;

}  // namespace

// Pads both halves with spaces: "README.TXT" becomes "README", two spaces, "TXT". The dot names
// are handled first because splitting them at their first dot would leave an empty base.
std::string ShortName(const std::string& name) {
    if (name == "." || name == "..") return name + std::string(11 - name.size(), ' ');
    const std::size_t dot = name.find('.');
    std::string base = name.substr(0, dot);
    std::string ext = dot == std::string::npos ? "" : name.substr(dot + 1);
    if (base.size() > 8 || ext.size() > 3) throw std::invalid_argument("not an 8.3 name: " + name);
    base.resize(8, ' ');
    ext.resize(3, ' ');
    return base + ext;
}

std::array<std::uint8_t, 32> LongNameSlot(unsigned order, bool last, const std::string& part,
                                          std::uint8_t checksum) {
    if (part.size() > 13) throw std::invalid_argument("a long-name slot holds 13 characters");
    std::array<std::uint8_t, 32> bytes{};
    bytes[0] = static_cast<std::uint8_t>(order | (last ? 0x40 : 0));
    bytes[11] = 0x0F;
    bytes[13] = checksum;
    // The character positions step around the attribute, type and checksum bytes (11 to 13) and
    // the cluster field (26 and 27), which stays zero.
    static constexpr unsigned kOffsets[13] = {1, 3, 5, 7, 9, 14, 16, 18, 20, 22, 24, 28, 30};
    for (unsigned i = 0; i < 13; i++) {
        // A part shorter than 13 gets one zero unit and then 0xFFFF filler; a part of exactly 13
        // gets neither. The unsigned char cast keeps bytes above 0x7F from being sign-extended.
        const std::uint16_t unit = i < part.size()    ? static_cast<unsigned char>(part[i])
                                   : i == part.size() ? 0x0000
                                                      : 0xFFFF;
        WriteLE16(&bytes[kOffsets[i]], unit);
    }
    return bytes;
}

std::array<std::uint8_t, 32> DeletedSlot(const ShortEntry& entry) {
    std::array<std::uint8_t, 32> bytes = EncodeShortEntry(entry);
    bytes[0] = 0xE5;
    return bytes;
}

DirectoryLayout::DirectoryLayout(ImageBuilder& builder) : builder_(builder), next_(2) {
    if (builder_.FatType() == FAT32) {
        const CLUSTER root = builder_.Geometry().rootCluster;
        // The FAT32 root starts as a one-cluster chain under key 0, so the code for subdirectories
        // serves it too. With the root at cluster 2, allocation begins at 3.
        chains_[0] = {root};
        if (next_ == root) next_++;
    }
}

bool DirectoryLayout::IsFixedRoot(CLUSTER directory) const {
    return directory == 0 && builder_.FatType() != FAT32;
}

unsigned DirectoryLayout::SlotsPerCluster() const {
    return builder_.Geometry().sectorsPerCluster * kSlotsPerSector;
}

std::vector<CLUSTER> DirectoryLayout::Allocate(unsigned clusters) {
    std::vector<CLUSTER> run;
    for (unsigned i = 0; i < clusters; i++) {
        // The root may lie further on, so a run can have a gap: with the root at 5 and next_ at 4,
        // three clusters are 4, 6 and 7.
        if (builder_.FatType() == FAT32 && next_ == builder_.Geometry().rootCluster) next_++;
        if (next_ >= builder_.LabelsInFat()) throw std::length_error("the volume is full");
        run.push_back(next_++);
    }
    return run;
}

CLUSTER DirectoryLayout::AddDirectory(CLUSTER parent, const std::string& name, unsigned clusters,
                                      std::uint8_t attributes) {
    if (clusters == 0) throw std::invalid_argument("a directory needs a cluster");
    return AddDirectoryAt(parent, name, Allocate(clusters), attributes);
}

CLUSTER DirectoryLayout::AddDirectoryAt(CLUSTER parent, const std::string& name,
                                        const std::vector<CLUSTER>& clusters,
                                        std::uint8_t attributes) {
    if (clusters.empty()) throw std::invalid_argument("a directory needs a cluster");
    const CLUSTER first = clusters.front();
    builder_.SetChain(clusters);
    // Must be recorded before the dot slots are added, since AddSlot asks for the new directory's
    // capacity and Chain throws for an unknown one.
    chains_[first] = clusters;
    AddSlot(parent, ShortEntry{ShortName(name), attributes, first});
    AddSlot(first, ShortEntry{ShortName("."), ATTR_DIRECTORY, first});
    AddSlot(first, ShortEntry{ShortName(".."), ATTR_DIRECTORY, parent});
    return first;
}

CLUSTER DirectoryLayout::AddFile(CLUSTER parent, const std::string& name, unsigned clusters,
                                 std::uint8_t attributes) {
    return AddFileAt(parent, name, clusters > 0 ? Allocate(clusters) : std::vector<CLUSTER>{},
                     attributes);
}

CLUSTER DirectoryLayout::AddFileAt(CLUSTER parent, const std::string& name,
                                   const std::vector<CLUSTER>& clusters, std::uint8_t attributes) {
    const CLUSTER first = clusters.empty() ? 0 : clusters.front();
    if (!clusters.empty()) builder_.SetChain(clusters);
    // The size fills the clusters exactly: 3 clusters of 4 sectors give 3 * 64 * 32 = 6144 bytes.
    // Without clusters, both size and first cluster are 0.
    const auto size = static_cast<std::uint32_t>(clusters.size()) * SlotsPerCluster() * 32;
    AddSlot(parent, ShortEntry{ShortName(name), attributes, first, size});
    return first;
}

void DirectoryLayout::Grow(CLUSTER directory, unsigned clusters) {
    if (IsFixedRoot(directory)) throw std::length_error("the fixed root cannot grow");
    std::vector<CLUSTER>& chain = chains_.at(directory);
    for (const CLUSTER c : Allocate(clusters)) chain.push_back(c);
    // The whole chain is set again so that the old last cluster links to the new ones.
    builder_.SetChain(chain);
}

unsigned DirectoryLayout::AddSlot(CLUSTER directory, const std::array<std::uint8_t, 32>& bytes) {
    const unsigned index = used_[directory];
    // One cluster is enough, as the slots in use never exceed the capacity. A full fixed root
    // throws here, before anything is written or counted.
    if (index >= Capacity(directory)) Grow(directory, 1);
    builder_.SetDirectoryEntry(directory, index, bytes);
    used_[directory] = index + 1;
    return index;
}

void DirectoryLayout::SetSlot(CLUSTER directory, unsigned index,
                              const std::array<std::uint8_t, 32>& bytes) {
    if (index >= Capacity(directory)) throw std::out_of_range("no such slot");
    builder_.SetDirectoryEntry(directory, index, bytes);
    // Skipped slots count as used: with 3 in use, writing index 10 makes it 11, and AddSlot goes
    // on at 11.
    if (index >= used_[directory]) used_[directory] = index + 1;
}

unsigned DirectoryLayout::SlotCount(CLUSTER directory) const {
    const auto found = used_.find(directory);
    return found == used_.end() ? 0 : found->second;
}

unsigned DirectoryLayout::Capacity(CLUSTER directory) const {
    if (IsFixedRoot(directory)) return builder_.Geometry().rootEntries;
    return static_cast<unsigned>(Chain(directory).size()) * SlotsPerCluster();
}

DirectoryPosition DirectoryLayout::Position(CLUSTER directory, unsigned index) const {
    const auto offset = static_cast<std::int16_t>(index % kSlotsPerSector);
    if (IsFixedRoot(directory)) return {builder_.RootDirStart() + index / kSlotsPerSector, offset};
    const std::vector<CLUSTER>& chain = Chain(directory);
    // With 4 sectors per cluster (64 slots), index 85 falls in the chain's second cluster at slot
    // 21, which is its second sector, offset 5.
    const unsigned cluster = index / SlotsPerCluster();
    if (cluster >= chain.size()) throw std::out_of_range("no such slot");
    return {builder_.FirstSectorOfCluster(chain[cluster]) +
                (index % SlotsPerCluster()) / kSlotsPerSector,
            offset};
}

std::vector<DirectoryPosition> DirectoryLayout::Slots(CLUSTER directory) const {
    std::vector<DirectoryPosition> positions;
    // Index order follows the chain, so sectors need not ascend in a fragmented directory.
    for (unsigned i = 0; i < SlotCount(directory); i++) positions.push_back(Position(directory, i));
    return positions;
}

const std::vector<CLUSTER>& DirectoryLayout::Chain(CLUSTER directory) const {
    const auto found = chains_.find(directory);
    if (found == chains_.end()) throw std::out_of_range("no such directory");
    return found->second;
}

}  // namespace tidyfat::testing
