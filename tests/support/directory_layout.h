#pragma once
// Lays out directory trees on an ImageBuilder volume: subdirectories with
// their "." and ".." entries, files with their chains, long-name, deleted and
// volume-label slots, and the positions where each slot lies on disk. Clusters
// are handed out in ascending order from the first one the volume leaves free;
// a directory (or the FAT32 root) that fills up grows by one more cluster.

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "engine/directory/dir_entry.h"
#include "engine/support/types.h"
#include "tests/support/image_builder.h"

namespace tidyfat::testing {

// The on-disk 11-byte form of a short name given as "README.TXT" (upper case
// as given, no checks); "." and ".." keep their form.
[[nodiscard]] std::string ShortName(const std::string& name);

// A long-name slot: sequence number `order` (1 for the slot next to the short
// entry; `last` marks the first slot of the group), up to 13 ASCII characters of
// the name and the checksum of the short entry.
[[nodiscard]] std::array<std::uint8_t, 32> LongNameSlot(unsigned order, bool last,
                                                        const std::string& part,
                                                        std::uint8_t checksum);
// The same entry with 0xE5 as its first byte.
[[nodiscard]] std::array<std::uint8_t, 32> DeletedSlot(const ShortEntry& entry);

class DirectoryLayout {
  public:
    explicit DirectoryLayout(ImageBuilder& builder);

    // A subdirectory `name` ("NAME.EXT") in `parent` (0 = the root) of
    // `clusters` consecutive clusters, with "." and ".."; its first cluster.
    CLUSTER AddDirectory(CLUSTER parent, const std::string& name, unsigned clusters = 1,
                         std::uint8_t attributes = ATTR_DIRECTORY);
    // A file entry of `clusters` consecutive clusters (none: first cluster 0);
    // its first cluster.
    CLUSTER AddFile(CLUSTER parent, const std::string& name, unsigned clusters = 0,
                    std::uint8_t attributes = ATTR_ARCHIVE);
    // The same on clusters the caller chooses, linked in the order given (a
    // fragmented chain when they are not consecutive). The layout does not keep
    // these clusters out of later allocations.
    CLUSTER AddDirectoryAt(CLUSTER parent, const std::string& name,
                           const std::vector<CLUSTER>& clusters,
                           std::uint8_t attributes = ATTR_DIRECTORY);
    CLUSTER AddFileAt(CLUSTER parent, const std::string& name, const std::vector<CLUSTER>& clusters,
                      std::uint8_t attributes = ATTR_ARCHIVE);
    // A raw slot at the next free index of `directory`; the index.
    unsigned AddSlot(CLUSTER directory, const std::array<std::uint8_t, 32>& bytes);
    unsigned AddSlot(CLUSTER directory, const ShortEntry& entry) {
        return AddSlot(directory, EncodeShortEntry(entry));
    }
    // Overwrites slot `index`, which must lie inside the directory's clusters.
    void SetSlot(CLUSTER directory, unsigned index, const std::array<std::uint8_t, 32>& bytes);
    // Grows `directory` by `clusters` empty clusters.
    void Grow(CLUSTER directory, unsigned clusters);

    // Slots written so far, and slots the directory's clusters hold.
    [[nodiscard]] unsigned SlotCount(CLUSTER directory) const;
    [[nodiscard]] unsigned Capacity(CLUSTER directory) const;
    // Where slot `index` of `directory` lies.
    [[nodiscard]] DirectoryPosition Position(CLUSTER directory, unsigned index) const;
    // Positions of slots 0 to SlotCount - 1.
    [[nodiscard]] std::vector<DirectoryPosition> Slots(CLUSTER directory) const;
    // The clusters of a subdirectory (or of the FAT32 root, 0), in chain order.
    [[nodiscard]] const std::vector<CLUSTER>& Chain(CLUSTER directory) const;
    // The first cluster not handed out yet.
    [[nodiscard]] CLUSTER NextFreeCluster() const { return next_; }

  private:
    std::vector<CLUSTER> Allocate(unsigned clusters);
    bool IsFixedRoot(CLUSTER directory) const;
    unsigned SlotsPerCluster() const;

    ImageBuilder& builder_;
    CLUSTER next_;
    std::map<CLUSTER, std::vector<CLUSTER>> chains_;
    std::map<CLUSTER, unsigned> used_;
};

}  // namespace tidyfat::testing
