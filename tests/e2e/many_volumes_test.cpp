// A host that keeps the engine for many volumes in one process: runs follow
// each other on volumes that mkfs.fat made and mtools filled, and two volumes
// stay open side by side. Closing a volume leaves nothing of it behind, and no
// volume sees what the engine keeps for another.

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "engine/defrag/dispatcher.h"
#include "engine/defrag/fixed_cluster_map.h"
#include "engine/directory/dir_traversal.h"
#include "engine/fat/free_space.h"
#include "engine/relocation/dir_references.h"
#include "engine/relocation/fat_references.h"
#include "engine/support/error_trace.h"
#include "engine/vfs/virtual_file.h"
#include "engine/volume/rdwr_handle.h"
#include "tests/support/engine_state.h"
#include "tests/support/mtools_image.h"
#include "tests/support/recording_host.h"
#include "tests/support/scratch_files.h"

namespace tidyfat {
namespace {

using Files = std::map<std::string, std::vector<std::uint8_t>>;

struct CycleVolume {
    const char* name;
    int fatType;
    unsigned kib;
    unsigned spc;
};

// Every FAT type, clusters of 512 B to 64 KiB.
constexpr CycleVolume kCycleVolumes[] = {
    {"fat12-512", 12, 1440, 1}, {"fat16-2k", 16, 16384, 4},     {"fat32-512", 32, 40000, 1},
    {"fat12-4k", 12, 8192, 8},  {"fat16-64k", 16, 270000, 128}, {"fat16-512", 16, 8192, 1},
};

int UsedSlots() {
    int used = 0;
    for (int i = 0; i < VIRTUAL_FILE_SLOTS; i++)
        if (GetVirtualFileSlot(i)->used) used++;
    return used;
}

// The 8 + 3 name bytes of the entry whose first cluster is `first`, as the
// directory reference table finds it.
std::string NameReferring(RDWRHandle handle, CLUSTER first) {
    DirectoryPosition pos{};
    std::int16_t found = FALSE;
    if (FindClusterInDirectories(handle, first, &pos, &found) != TRUE || !found) return "";
    DirectoryEntry entry{};
    if (!GetDirectory(handle, &pos, &entry)) return "";
    return std::string(entry.filename, 8) + std::string(entry.extension, 3);
}

void MakeVolume(const std::string& image, const CycleVolume& volume, unsigned seed) {
    testing::MakeFatImage(image, volume.fatType, volume.kib, volume.spc);
    (void)testing::FillFragmented(image, seed, 12, 512 * volume.spc);
}

class ManyVolumes : public testing::EngineTest {};

// Twelve hosts' runs one after the other, each on a volume of its own: every
// one opens, maps, defragments and closes as the first run of a process does,
// and leaves no virtual file behind.
TEST_F(ManyVolumes, RunsFollowingEachOtherInOneProcessAllSucceed) {
    for (int run = 0; run < 12; run++) {
        const CycleVolume& volume = kCycleVolumes[run % std::size(kCycleVolumes)];
        const int method = METHOD_FULL + run % 6;
        SCOPED_TRACE(std::string(volume.name) + ", method " + std::to_string(method) + ", run " +
                     std::to_string(run + 1));
        testing::TempFile image;
        MakeVolume(image.Path(), volume, static_cast<unsigned>(run + 3));
        const Files before = testing::ReadAllDosFiles(image.Path());

        RDWRHandle handle = nullptr;
        ASSERT_EQ(InitReadWriteSectors(image.c_str(), &handle), TRUE);
        {
            testing::RecordingHost host(handle);
            ASSERT_EQ(CreateFixedClusterMap(handle), TRUE);
            EXPECT_EQ(DefragFAT(method), TRUE) << "error " << GetFTEerror();
        }
        CloseReadWriteSectors(&handle);
        EXPECT_EQ(UsedSlots(), 0);

        const testing::CommandResult fsck = testing::FsckCheck(image.Path());
        EXPECT_EQ(fsck.exitStatus, 0) << fsck.output;
        EXPECT_EQ(testing::ReadAllDosFiles(image.Path()), before);
    }
}

// Creating the map again replaces it rather than taking another slot.
TEST_F(ManyVolumes, MapMadeAgainReplacesTheFirst) {
    testing::TempFile image;
    MakeVolume(image.Path(), kCycleVolumes[0], 5);
    RDWRHandle handle = nullptr;
    ASSERT_EQ(InitReadWriteSectors(image.c_str(), &handle), TRUE);
    testing::RecordingHost host(handle);
    for (int i = 0; i < VIRTUAL_FILE_SLOTS + 2; i++) ASSERT_EQ(CreateFixedClusterMap(handle), TRUE);
    EXPECT_EQ(UsedSlots(), 1);
    CloseReadWriteSectors(&handle);
    EXPECT_EQ(UsedSlots(), 0);
}

// Two volumes open at once: a hidden file fixes its clusters on its own volume
// only, runs on either leave the other's map and cursor alone, and closing one
// leaves the other's state in place.
TEST_F(ManyVolumes, TwoOpenVolumesKeepTheirStateApart) {
    testing::TempFile imageA;
    testing::TempFile imageB;
    MakeVolume(imageA.Path(), kCycleVolumes[0], 7);  // FAT12
    MakeVolume(imageB.Path(), kCycleVolumes[5], 8);  // FAT16
    // A hidden file on A only; its first cluster is free or movable on B.
    const std::vector<std::uint8_t> hidden(1536, 0x5A);
    testing::TempFile content;
    std::ofstream(content.Path(), std::ios::binary)
        .write(reinterpret_cast<const char*>(hidden.data()),
               static_cast<std::streamsize>(hidden.size()));
    ASSERT_EQ(testing::Mtools("mcopy", imageA.Path(),
                              testing::ShellQuote(content.Path()) + " ::/HIDDEN.BIN")
                  .exitStatus,
              0);
    ASSERT_EQ(testing::Mtools("mattrib", imageA.Path(), "+h ::/HIDDEN.BIN").exitStatus, 0);
    ASSERT_EQ(testing::Mtools("mcopy", imageB.Path(),
                              testing::ShellQuote(content.Path()) + " ::/PLAIN.BIN")
                  .exitStatus,
              0);
    const std::vector<CLUSTER> fixed = testing::ClustersOf(imageA.Path(), "::/HIDDEN.BIN");
    const std::vector<CLUSTER> plain = testing::ClustersOf(imageB.Path(), "::/PLAIN.BIN");
    ASSERT_EQ(fixed.size(), 3u);
    ASSERT_EQ(plain.size(), 3u);
    const Files beforeA = testing::ReadAllDosFiles(imageA.Path());
    const Files beforeB = testing::ReadAllDosFiles(imageB.Path());

    RDWRHandle a = nullptr;
    RDWRHandle b = nullptr;
    ASSERT_EQ(InitReadWriteSectors(imageA.c_str(), &a), TRUE);
    ASSERT_EQ(InitReadWriteSectors(imageB.c_str(), &b), TRUE);
    {
        testing::RecordingHost host(a);
        ASSERT_EQ(CreateFixedClusterMap(a), TRUE);
    }
    {
        testing::RecordingHost host(b);
        ASSERT_EQ(CreateFixedClusterMap(b), TRUE);
    }
    int movable = -1;
    ASSERT_EQ(IsClusterMovable(a, fixed.front(), &movable), TRUE);
    EXPECT_EQ(movable, 0);
    ASSERT_EQ(IsClusterMovable(b, fixed.front(), &movable), TRUE);
    EXPECT_EQ(movable, 1);

    // The reference tables answer for the volume asked, built for it when they
    // were built for the other.
    for (int round = 0; round < 2; round++) {
        CLUSTER referrer = 0;
        ASSERT_EQ(FindClusterInFAT(a, fixed[2], &referrer), TRUE);
        EXPECT_EQ(referrer, fixed[1]);
        ASSERT_EQ(FindClusterInFAT(b, plain[1], &referrer), TRUE);
        EXPECT_EQ(referrer, plain[0]);
        EXPECT_EQ(NameReferring(a, fixed[0]), "HIDDEN  BIN");
        EXPECT_EQ(NameReferring(b, plain[0]), "PLAIN   BIN");
    }
    DestroyDirReferedTable();
    DestroyFatReferedTable();

    // Each volume goes on with its own free-space iteration, whatever the other did.
    CLUSTER space = 0;
    std::uint32_t length = 0;
    CLUSTER firstOfB = 0;
    std::uint32_t lengthOfB = 0;
    ASSERT_EQ(FindFirstFreeSpace(b, &firstOfB, &lengthOfB), TRUE);
    ASSERT_NE(firstOfB, 0u);
    for (int i = 0; i < 3; i++) ASSERT_EQ(FindNextFreeSpace(a, &space, &length), TRUE);
    ASSERT_EQ(FindNextFreeSpace(b, &space, &length), TRUE);
    CLUSTER secondOfB = 0;
    std::uint32_t unused = 0;
    ASSERT_EQ(ActualyFindSpace(b, firstOfB + lengthOfB, &secondOfB, &unused), TRUE);
    EXPECT_EQ(space, secondOfB);

    {
        testing::RecordingHost host(b);
        EXPECT_EQ(DefragFAT(METHOD_FULL), TRUE) << "error " << GetFTEerror();
    }
    {
        testing::RecordingHost host(a);
        EXPECT_EQ(DefragFAT(METHOD_FULL), TRUE) << "error " << GetFTEerror();
    }
    ASSERT_EQ(IsClusterMovable(a, fixed.front(), &movable), TRUE);
    EXPECT_EQ(movable, 0);

    CloseReadWriteSectors(&b);
    EXPECT_EQ(UsedSlots(), 1);  // A's map
    ASSERT_EQ(IsClusterMovable(a, fixed.front(), &movable), TRUE);
    EXPECT_EQ(movable, 0);
    CloseReadWriteSectors(&a);
    EXPECT_EQ(UsedSlots(), 0);

    EXPECT_EQ(testing::ClustersOf(imageA.Path(), "::/HIDDEN.BIN"), fixed);
    for (const std::string& image : {imageA.Path(), imageB.Path()}) {
        const testing::CommandResult fsck = testing::FsckCheck(image);
        EXPECT_EQ(fsck.exitStatus, 0) << image << "\n" << fsck.output;
    }
    EXPECT_EQ(testing::ReadAllDosFiles(imageA.Path()), beforeA);
    EXPECT_EQ(testing::ReadAllDosFiles(imageB.Path()), beforeB);
}

}  // namespace
}  // namespace tidyfat
