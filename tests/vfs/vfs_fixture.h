#pragma once
// Small volumes for the virtual-file tests: the low clusters hold one allocated
// chain, the clusters above it are free, and the raw image can be inspected
// cluster by cluster and compared outside the data area. The tests look at the
// tables as their clusters hold them: without a memory budget every virtual
// file spills. HoldInMemory gives the budget back for tests of held files.

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <numeric>
#include <ostream>
#include <string>
#include <vector>

#include "engine/support/le_bytes.h"
#include "engine/support/memory_budget.h"
#include "engine/vfs/virtual_file.h"
#include "engine/volume/write_guard.h"
#include "tests/support/engine_state.h"
#include "tests/support/image_builder.h"

namespace tidyfat::testing {

// A volume of `clusters` data clusters of `spc` sectors whose clusters 2 to
// `usedBelow` - 1 form one allocated chain.
inline ImageBuilder SmallVolume(int fatType, std::uint8_t spc, std::uint32_t clusters,
                                CLUSTER usedBelow) {
    VolumeGeometry geometry = DefaultGeometry(fatType);
    geometry.sectorsPerCluster = spc;
    ImageBuilder builder(WithClusterCount(geometry, clusters));
    const CLUSTER first = fatType == FAT32 ? 3 : 2;  // FAT32 keeps its root in cluster 2
    if (usedBelow > first) {
        std::vector<CLUSTER> chain(usedBelow - first);
        std::iota(chain.begin(), chain.end(), first);
        builder.SetChain(chain);
    }
    return builder;
}

// The usual volume: FAT12, 4 sectors per cluster (B = 2044 data bytes per
// cluster), clusters 2 to 201, of which 2 to 99 are allocated and 100 to 201 free.
inline constexpr std::uint32_t kClusterData = 2044;
inline constexpr CLUSTER kLastCluster = 201;

// Where a test keeps the bytes of its virtual files.
enum class Keeping { kSpilled, kHeld };

inline void PrintTo(Keeping keeping, std::ostream* os) {
    *os << (keeping == Keeping::kHeld ? "held" : "spilled");
}

inline std::string KeepingName(const ::testing::TestParamInfo<Keeping>& info) {
    return info.param == Keeping::kHeld ? "Held" : "Spilled";
}

class VfsTest : public EngineTest {
  protected:
    void SetUp() override {
        EngineTest::SetUp();
        SetMemoryBudget(0);
    }
    void TearDown() override {
        EngineTest::TearDown();
        SetMemoryBudget(DEFAULT_MEMORY_BUDGET);
    }
    // Files prepared from now on are held in memory when `keeping` says so.
    static void Keep(Keeping keeping) {
        SetMemoryBudget(keeping == Keeping::kHeld ? DEFAULT_MEMORY_BUDGET : 0);
    }
    // The usual volume (see kClusterData).
    void Open(const ImageBuilder& builder) {
        builder_ = std::make_unique<ImageBuilder>(builder);
        volume_ = std::make_unique<TestVolume>(*builder_);
    }
    void OpenUsual() { Open(SmallVolume(FAT12, 4, 200, 100)); }

    RDWRHandle Handle() const { return volume_->Handle(); }
    const ImageBuilder& Builder() const { return *builder_; }

    // The raw bytes of a cluster as the image holds them now.
    std::vector<std::uint8_t> ClusterBytes(CLUSTER cluster) const {
        return volume_->ReadSectorBytes(builder_->FirstSectorOfCluster(cluster),
                                        builder_->Geometry().sectorsPerCluster);
    }
    // The link in bytes 0-3 of a cluster.
    CLUSTER LinkOf(CLUSTER cluster) const { return ReadLE32(ClusterBytes(cluster).data()); }
    // Writes `link` into bytes 0-3 of a cluster, as a stray write would.
    void DamageLink(CLUSTER cluster, CLUSTER link) {
        const WriteGuardSuspension stray;  // not the engine's own write
        char sector[512];
        const SECTOR first = builder_->FirstSectorOfCluster(cluster);
        ASSERT_EQ(ReadSectors(Handle(), 1, first, sector), 0);
        WriteLE32(sector, link);
        ASSERT_EQ(WriteSectors(Handle(), 1, first, sector, WR_DATA), 0);
    }
    // Everything in front of the data area: boot sector, FATs, root directory.
    std::vector<std::uint8_t> SystemArea() const {
        return volume_->ReadSectorBytes(0, builder_->DataStart());
    }
    // The clusters of a file's chain: for a spilled file followed through the
    // links in the image, for a held one as the engine keeps it in memory.
    std::vector<CLUSTER> ChainOf(VirtualDirectoryEntry* file) const {
        if (file->inMemory) return HeldChainOf(file);
        std::vector<CLUSTER> chain;
        for (CLUSTER c = file->start; c != 0 && chain.size() <= builder_->LabelsInFat();
             c = LinkOf(c))
            chain.push_back(c);
        return chain;
    }
    // The chain as the engine keeps it in memory, whichever way the file is kept.
    static std::vector<CLUSTER> HeldChainOf(const VirtualDirectoryEntry* file) {
        std::vector<CLUSTER> chain;
        for (std::uint32_t n = 0; n < file->chain.Size(); n++) chain.push_back(file->chain.At(n));
        return chain;
    }

    // Data bytes one cluster of the open volume holds (B).
    std::uint32_t ClusterData() const { return builder_->Geometry().sectorsPerCluster * 512u - 4u; }
    // Bytes `pos` .. `pos` + `length` - 1 of a spilled file as the clusters of
    // its chain hold them, found through the links in the image.
    std::vector<char> BytesOnDisk(VirtualDirectoryEntry* file, std::uint32_t pos,
                                  std::uint32_t length) const {
        const std::vector<CLUSTER> chain = ChainOf(file);
        const std::uint32_t data = ClusterData();
        std::vector<char> bytes;
        std::vector<std::uint8_t> cluster;
        std::size_t held = chain.size();
        for (std::uint32_t p = pos; p < pos + length; p++) {
            const std::size_t k = p / data;
            if (k >= chain.size()) {
                ADD_FAILURE() << "file byte " << p << " lies beyond the chain";
                break;
            }
            if (k != held) cluster = ClusterBytes(chain[k]), held = k;
            bytes.push_back(static_cast<char>(cluster[4 + p % data]));
        }
        return bytes;
    }

    static int FreeSlots() {
        int free = 0;
        for (int i = 0; i < VIRTUAL_FILE_SLOTS; i++) free += GetVirtualFileSlot(i)->used ? 0 : 1;
        return free;
    }

    // A pattern that differs from zero and from its neighbours at every position.
    static std::vector<char> Pattern(std::size_t length, unsigned seed = 1) {
        std::vector<char> bytes(length);
        for (std::size_t i = 0; i < length; i++)
            bytes[i] = static_cast<char>((i * 7 + seed * 13 + i / 251) % 255 + 1);
        return bytes;
    }

  private:
    std::unique_ptr<ImageBuilder> builder_;
    std::unique_ptr<TestVolume> volume_;
};

}  // namespace tidyfat::testing
