/*
 * Tests how the engine reads, interprets, caches and writes the boot sector. Images with a chosen
 * geometry are opened as volumes, and the getters load sector 0 into the handle on first use, then
 * answer from there, while some fields are read afresh on each call. A counting route shows which
 * calls reached the disk, and the error trace shows which ones failed. The setters work on a
 * record in memory, which WriteBootSector then puts on disk and into the handle. Byte offsets are
 * checked in the raw sector, so a field in the wrong place cannot cancel out between a setter and
 * its getter.
 */
#include "engine/volume/boot_sector.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <ctime>
#include <functional>
#include <string>
#include <vector>

#include "engine/fat/fat_layout.h"
#include "engine/support/engine_alloc.h"
#include "engine/support/error_trace.h"
#include "engine/support/le_bytes.h"
#include "tests/support/counting_route.h"
#include "tests/support/engine_state.h"
#include "tests/support/image_builder.h"
#include "tests/support/scratch_files.h"

namespace tidyfat {
namespace {

using testing::CountingRoute;
using testing::DefaultGeometry;
using testing::FloppyGeometry;
using testing::ImageBuilder;
using testing::TestVolume;
using testing::VolumeGeometry;
using testing::WithClusterCount;

// Counts the entries of the error trace by walking it from the first to the last. Tests use 0 to
// show that a call succeeded without a traced error, and a minimum to show that callers added
// entries of their own.
int TraceLength() {
    int count = 0;
    int line = 0;
    const char* file = nullptr;
    for (int more = GetFirstFTEError(&line, &file); more == TRUE;
         more = GetNextFTEError(&line, &file))
        count++;
    return count;
}

// Sector 0 of a built volume as a record in memory.
BootSectorStruct RecordOf(const ImageBuilder& builder) {
    BootSectorStruct boot;
    const auto sectors = builder.Sectors();
    std::memcpy(&boot, sectors.at(0).data(), sizeof boot);
    return boot;
}

std::array<std::uint8_t, 512> BytesOf(const BootSectorStruct& boot) {
    // The array is not initialised, so the copy relies on the record being 512 bytes long and
    // filling it.
    std::array<std::uint8_t, 512> bytes;
    std::memcpy(bytes.data(), &boot, sizeof boot);
    return bytes;
}

// Takes `size` bytes from `offset` on, blanks and zero bytes included, so padding can be compared
// as well.
std::string Field(const std::array<std::uint8_t, 512>& bytes, unsigned offset, unsigned size) {
    return std::string(bytes.begin() + offset, bytes.begin() + offset + size);
}

using BootSectorTest = testing::EngineTest;

// The type follows from the cluster count: up to 4084 is FAT12, 4085 to 65524 is FAT16, and from
// 65525 on it is FAT32. The cases sit right at these limits, and two repeat the first limit with
// four sectors per cluster, where the sector count would give another answer.
TEST_F(BootSectorTest, ClusterCountBoundariesDecideTheFatType) {
    const struct {
        int type;
        std::uint32_t clusters;
        std::uint8_t sectorsPerCluster;
    } cases[] = {
        {FAT12, 4084, 1},  {FAT16, 4085, 1}, {FAT16, 65524, 1},
        {FAT32, 65525, 1}, {FAT12, 4084, 4}, {FAT16, 4085, 4},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.clusters) + " clusters of " +
                     std::to_string(c.sectorsPerCluster));
        VolumeGeometry geometry = DefaultGeometry(c.type);
        geometry.sectorsPerCluster = c.sectorsPerCluster;
        const ImageBuilder builder(WithClusterCount(geometry, c.clusters));
        TestVolume volume(builder);

        BootSectorStruct boot;
        ASSERT_EQ(ReadBootSector(volume.Handle(), &boot), TRUE);
        EXPECT_EQ(DetermineFATType(&boot), c.type);
        EXPECT_EQ(GetFatLabelSize(volume.Handle()), c.type);
        EXPECT_EQ(GetClustersInDataArea(volume.Handle()), c.clusters);
        // Clusters are numbered from 2, so the FAT has two more labels than there are clusters.
        EXPECT_EQ(GetLabelsInFat(volume.Handle()), c.clusters + 2);
        EXPECT_EQ(TraceLength(), 0);
    }
}

// A record laid out for FAT32 beyond doubt (16-bit FAT size 0 and a 32-bit
// one, no root entries, a root cluster) is FAT32 whatever its cluster count, as
// Linux, mtools and fsck.fat read it; a layout short of any of these is typed
// by its count as before.
TEST_F(BootSectorTest, Fat32LayoutIsFat32WithFewClusters) {
    // Turns the record of a FAT12 or FAT16 image into one laid out for FAT32 while leaving its
    // total size, and so its small cluster count, alone.
    const auto fat32Layout = [](VolumeGeometry geometry) {
        ImageBuilder builder(geometry);
        BootSectorStruct boot = RecordOf(builder);
        // The 16-bit size is read here and zeroed in the next step, so the two cannot change
        // places.
        boot.fs.spc32.SectorsPerFat = boot.SectorsPerFat * 2u;  // room for 32-bit labels
        boot.SectorsPerFat = 0;
        boot.NumberOfFiles = 0;
        boot.fs.spc32.RootCluster = 2;
        return boot;
    };
    const BootSectorStruct fat16 = fat32Layout(DefaultGeometry(FAT16));
    const BootSectorStruct fat12 = fat32Layout(FloppyGeometry());
    // Each of the last four cases takes away a single sign of the FAT32 layout, and the type falls
    // back to the one the cluster count gives.
    const struct {
        const char* name;
        BootSectorStruct boot;
        std::function<void(BootSectorStruct&)> change;
        int type;
    } cases[] = {
        {"FAT16 count", fat16, [](BootSectorStruct&) {}, FAT32},
        {"FAT12 count", fat12, [](BootSectorStruct&) {}, FAT32},
        {"root entries", fat16, [](BootSectorStruct& b) { b.NumberOfFiles = 512; }, FAT16},
        {"no root cluster", fat16, [](BootSectorStruct& b) { b.fs.spc32.RootCluster = 0; }, FAT16},
        {"no 32-bit FAT size", fat12, [](BootSectorStruct& b) { b.fs.spc32.SectorsPerFat = 0; },
         FAT12},
        {"16-bit FAT size", fat12, [](BootSectorStruct& b) { b.SectorsPerFat = 9; }, FAT12},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The change is made to a copy, so the record in the table stays as it was built.
        BootSectorStruct boot = c.boot;
        c.change(boot);
        EXPECT_EQ(DetermineFATType(&boot), c.type);
    }

    // On a volume: the FAT32 tail's fields answer, and the clusters are what the
    // layout leaves (32 reserved sectors here, no root directory sectors).
    ImageBuilder builder(DefaultGeometry(FAT16));
    BootSectorStruct boot = fat16;
    boot.ReservedSectors = 32;
    const auto bytes = BytesOf(boot);
    // The patch replaces the whole of sector 0 and must come before the volume is built from the
    // image.
    builder.Patch(0, 0, std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
    TestVolume volume(builder);
    const RDWRHandle handle = volume.Handle();
    EXPECT_EQ(GetFatLabelSize(handle), FAT32);
    EXPECT_EQ(GetNumberOfRootEntries(handle), 0);
    EXPECT_EQ(GetSectorsPerFat(handle), boot.fs.spc32.SectorsPerFat);
    EXPECT_EQ(GetFAT32RootCluster(handle), 2u);
    // Total less reserved sectors less two FATs. No root directory area is subtracted, because a
    // FAT32 root directory lies in clusters. The division below drops a last partial cluster.
    const std::uint32_t data = GetNumberOfSectors(handle) - 32 - 2 * boot.fs.spc32.SectorsPerFat;
    EXPECT_EQ(GetClustersInDataArea(handle), data / boot.SectorsPerCluster);
    // Fewer than 65525 clusters would count as FAT16, so the FAT32 answers above come from the
    // layout and not from the count.
    EXPECT_LT(GetClustersInDataArea(handle), 65525u);
}

TEST_F(BootSectorTest, FloppyGeometryLoadsWithOneRead) {
    const ImageBuilder builder(FloppyGeometry());
    TestVolume volume(builder);
    const RDWRHandle handle = volume.Handle();
    CountingRoute route(handle);

    // 2880 sectors less 1 reserved, 2 x 9 for the FATs and 14 for the root directory (224 entries
    // of 32 bytes) leave 2847 clusters of one sector.
    EXPECT_EQ(GetClustersInDataArea(handle), 2847u);
    EXPECT_EQ(GetLabelsInFat(handle), 2849u);
    EXPECT_EQ(GetFatLabelSize(handle), FAT12);
    EXPECT_EQ(GetSectorsPerCluster(handle), 1u);
    EXPECT_EQ(GetReservedSectors(handle), 1);
    EXPECT_EQ(GetNumberOfFats(handle), 2);
    EXPECT_EQ(GetNumberOfRootEntries(handle), 224);
    EXPECT_EQ(GetMediaDescriptor(handle), 0xF0);
    EXPECT_EQ(GetNumberOfSectors(handle), 2880u);
    EXPECT_EQ(GetSectorsPerFat(handle), 9u);
    EXPECT_EQ(GetSectorsPerTrack(handle), 18);
    EXPECT_EQ(GetReadWriteHeads(handle), 2);
    // The FAT32 fields are copied whatever the type: bytes 44 and 48 of the record.
    const auto boot = BytesOf(RecordOf(builder));
    EXPECT_EQ(handle->RootCluster, ReadLE32(&boot[44]));
    EXPECT_EQ(handle->FSInfo, ReadLE16(&boot[48]));
    // One read loaded the handle; the FAT type took a second, fresh one.
    EXPECT_EQ(route.Reads(), 2u);
    EXPECT_EQ(TraceLength(), 0);
}

TEST_F(BootSectorTest, TotalComesFromTheSixteenBitFieldUnlessItIsZero) {
    // A 16-bit total wins over a non-zero 32-bit one.
    ImageBuilder small(DefaultGeometry(FAT16));
    // The 32-bit total at offset 32 contradicts the 16-bit one; using it would give a far larger
    // cluster count.
    small.PatchLE32(0, 32, 999999);
    TestVolume smallVolume(small);
    EXPECT_EQ(GetNumberOfSectors(smallVolume.Handle()), 16384u);
    EXPECT_EQ(GetClustersInDataArea(smallVolume.Handle()), small.ClusterCount());
    BootSectorStruct record = RecordOf(small);
    EXPECT_EQ(DetermineFATType(&record), FAT16);

    // A total of 65536 sectors or more lives in the 32-bit field only.
    VolumeGeometry geometry = DefaultGeometry(FAT16);
    // 90000 does not fit into 16 bits, so the 16-bit field of this image is 0 and sends the reader
    // to the 32-bit one.
    geometry.totalSectors = 90000;
    const ImageBuilder large(geometry);
    ASSERT_EQ(RecordOf(large).NumberOfSectors, 0);
    TestVolume largeVolume(large);
    EXPECT_EQ(GetNumberOfSectors(largeVolume.Handle()), 90000u);
    EXPECT_EQ(GetClustersInDataArea(largeVolume.Handle()), large.ClusterCount());
    EXPECT_EQ(GetFatLabelSize(largeVolume.Handle()), FAT16);
}

TEST_F(BootSectorTest, Fat32VolumeAnswersFromItsTail) {
    VolumeGeometry geometry = DefaultGeometry(FAT32);
    // Values other than the defaults, so a getter that returned a fixed number instead of the
    // field would be caught.
    geometry.rootCluster = 5;
    geometry.fsInfoSector = 3;
    geometry.backupBootSector = 9;
    ImageBuilder builder(geometry);
    builder.PatchLE16(0, 17, 512);  // a root entry count on disk is ignored on FAT32
    builder.PatchLE16(0, 42, 0x0102);
    TestVolume volume(builder);
    const RDWRHandle handle = volume.Handle();

    EXPECT_EQ(GetFatLabelSize(handle), FAT32);
    EXPECT_EQ(GetNumberOfRootEntries(handle), 0);
    EXPECT_EQ(handle->NumberOfFiles, 0);
    EXPECT_EQ(GetSectorsPerFat(handle), builder.SectorsPerFat());
    EXPECT_EQ(GetNumberOfSectors(handle), 70000u);
    EXPECT_EQ(GetClustersInDataArea(handle), builder.ClusterCount());
    EXPECT_EQ(GetFAT32RootCluster(handle), 5u);
    EXPECT_EQ(GetFSInfoSector(handle), 3);
    EXPECT_EQ(GetFAT32Version(handle), 0x0102);
    EXPECT_EQ(TraceLength(), 0);
}

TEST_F(BootSectorTest, BackupBootSectorSixWithoutTraceEntry) {
    const ImageBuilder builder(DefaultGeometry(FAT32));
    TestVolume volume(builder);
    // The route is in place before the first query, so it also counts the read that finds out the
    // FAT type.
    CountingRoute route(volume.Handle());
    EXPECT_EQ(GetFAT32BackupBootSector(volume.Handle()), 6);
    EXPECT_EQ(GetFAT32BackupBootSector(volume.Handle()), 6);
    EXPECT_EQ(TraceLength(), 0);
    // The type is determined once; the field is read afresh each time.
    EXPECT_EQ(route.Reads(), 3u);
}

// Every getter with the value it gives on failure.
struct Getter {
    const char* name;
    std::function<std::uint32_t(RDWRHandle)> call;
    std::uint32_t onFailure;
};

const std::vector<Getter>& CommonGetters() {
    // Built on the first call and shared by later ones. The lambdas adapt getters that return a
    // signed result or fill a caller's buffer, so one loop can call them in the same way.
    static const std::vector<Getter> getters = {
        {"GetSectorsPerCluster", GetSectorsPerCluster, 0},
        {"GetReservedSectors", GetReservedSectors, 0},
        {"GetNumberOfFats", GetNumberOfFats, 0},
        {"GetNumberOfRootEntries", GetNumberOfRootEntries, 0},
        {"GetMediaDescriptor", GetMediaDescriptor, 0},
        {"GetNumberOfSectors", GetNumberOfSectors, 0},
        {"GetSectorsPerFat", GetSectorsPerFat, 0},
        {"GetSectorsPerTrack", GetSectorsPerTrack, 0},
        {"GetReadWriteHeads", GetReadWriteHeads, 0},
        {"GetClustersInDataArea", GetClustersInDataArea, 0},
        {"GetLabelsInFat", GetLabelsInFat, 0},
        {"GetFatLabelSize", [](RDWRHandle h) { return std::uint32_t(GetFatLabelSize(h)); }, 0},
        {"GetBiosDriveNumber", GetBiosDriveNumber, 0xFF},
        {"IsVolumeDataFilled", [](RDWRHandle h) { return std::uint32_t(IsVolumeDataFilled(h)); },
         255},
        {"IsVolumeDataFilled_NT",
         [](RDWRHandle h) { return std::uint32_t(IsVolumeDataFilled_NT(h)); }, 255},
        {"GetDiskSerialNumber", GetDiskSerialNumber, 255},
        {"GetBPBVolumeLabel",
         [](RDWRHandle h) {
             char label[11];
             return std::uint32_t(GetBPBVolumeLabel(h, label));
         },
         FALSE},
        {"GetBPBFileSystemString",
         [](RDWRHandle h) {
             char label[8];
             return std::uint32_t(GetBPBFileSystemString(h, label));
         },
         FALSE},
    };
    return getters;
}

// Kept apart from the common getters because these assert when the volume is known to be of
// another type.
const std::vector<Getter>& Fat32Getters() {
    static const std::vector<Getter> getters = {
        {"GetFAT32RootCluster", GetFAT32RootCluster, 0},
        {"GetFSInfoSector", GetFSInfoSector, 0},
        {"GetFAT32Version", GetFAT32Version, 0},
        {"GetFAT32BackupBootSector", GetFAT32BackupBootSector, 0},
    };
    return getters;
}

TEST_F(BootSectorTest, SectorWithoutClusterSizeFailsEveryGetterAndIsReadAgain) {
    for (int type : {FAT12, FAT32}) {
        ImageBuilder builder(DefaultGeometry(type));
        // Offset 13 holds the sectors per cluster. Zero there makes the record unusable, since the
        // cluster count is a division by it.
        builder.Patch(0, 13, {0});
        TestVolume volume(builder);
        const RDWRHandle handle = volume.Handle();
        CountingRoute route(handle);
        std::vector<Getter> getters = CommonGetters();
        // The FAT32-only getters cannot tell the type either: a failure, no assertion.
        if (type == FAT32)
            getters.insert(getters.end(), Fat32Getters().begin(), Fat32Getters().end());
        for (const Getter& getter : getters) {
            SCOPED_TRACE(getter.name);
            // Clears the trace of the previous getter, so that the entries counted below belong to
            // this one.
            testing::ResetEngineState();
            route.ResetCounts();
            EXPECT_EQ(getter.call(handle), getter.onFailure);
            EXPECT_GE(TraceLength(), 1);
            EXPECT_GE(route.Reads(), 1u);  // nothing was cached, so sector 0 was read
            // Zero in these two fields marks a handle without loaded boot data, which is why the
            // next getter tries the disk again.
            EXPECT_EQ(handle->SectorsPerCluster, 0);
            EXPECT_EQ(handle->FATtype, 0);
            EXPECT_EQ(handle->ReservedSectors, 0);  // the refused record left no trace
        }
    }
}

TEST_F(BootSectorTest, SectorSizeOtherThanTheEngineTransfersIsRefused) {
    // The image opened with 512-byte sectors; sector 0 changes afterwards.
    const ImageBuilder builder(FloppyGeometry());
    TestVolume volume(builder);
    for (std::uint16_t size : std::vector<std::uint16_t>{0, 256, 1024}) {
        SCOPED_TRACE(size);
        testing::ResetEngineState();
        std::vector<std::uint8_t> word(2);
        WriteLE16(word.data(), size);
        // The bytes go to the image file directly, past the handle. Offset 11 is the sector size
        // field.
        ASSERT_TRUE(testing::WriteFileBytes(volume.Path(), 11, word));
        BootSectorStruct boot;
        EXPECT_EQ(ReadBootSector(volume.Handle(), &boot), FALSE);
        EXPECT_EQ(GetReservedSectors(volume.Handle()), 0);
        // The refused size must not reach the handle, which still works with 512-byte sectors.
        EXPECT_EQ(volume.Handle()->BytesPerSector, 512);
        EXPECT_GE(TraceLength(), 2);
    }
}

TEST_F(BootSectorTest, FailedReadIsTracedAndTheNextCallTriesAgain) {
    const ImageBuilder builder(FloppyGeometry());
    TestVolume volume(builder);
    CountingRoute route(volume.Handle());
    // Only the first read fails. The second call then succeeds, which shows that the failure was
    // not remembered as an answer.
    route.FailReadAt(1);
    EXPECT_EQ(GetReservedSectors(volume.Handle()), 0);
    EXPECT_EQ(GetFTEerror(), FTE_READ_ERR);
    // The route's entry, ReadBootSector's, ReadBootSectorIfNeeded's and the getter's.
    EXPECT_EQ(TraceLength(), 4);
    EXPECT_EQ(GetReservedSectors(volume.Handle()), 1);
    EXPECT_EQ(route.Reads(), 2u);
}

TEST_F(BootSectorTest, InvalidateBootInfoMakesTheNextQueryReread) {
    const ImageBuilder builder(FloppyGeometry());
    TestVolume volume(builder);
    const RDWRHandle handle = volume.Handle();
    CountingRoute route(handle);
    // The type is asked for first, so the baseline below includes both the read that loads the
    // handle and the one that determines the type.
    ASSERT_EQ(GetFatLabelSize(handle), FAT12);
    ASSERT_EQ(GetReservedSectors(handle), 1);
    const unsigned long reads = route.Reads();
    EXPECT_EQ(GetReservedSectors(handle), 1);
    EXPECT_EQ(route.Reads(), reads);

    // Another geometry on disk: 16 more reserved sectors leave 2831 clusters.
    std::vector<std::uint8_t> reserved(2);
    WriteLE16(reserved.data(), 17);
    // Changes the reserved sector count in the image file without the engine's knowledge, so the
    // cached 1 stays valid for the handle until it is invalidated.
    ASSERT_TRUE(testing::WriteFileBytes(volume.Path(), 14, reserved));
    EXPECT_EQ(GetReservedSectors(handle), 1);  // still the cached value

    InvalidateBootInfo(handle);
    EXPECT_EQ(handle->SectorsPerCluster, 0);
    EXPECT_EQ(handle->FATtype, 0);
    EXPECT_EQ(GetReservedSectors(handle), 17);
    // One read reloads the fields. The type was dropped as well and costs a second read, two lines
    // further down.
    EXPECT_EQ(route.Reads(), reads + 1);
    EXPECT_EQ(GetClustersInDataArea(handle), 2831u);
    EXPECT_EQ(GetFatLabelSize(handle), FAT12);
    EXPECT_EQ(route.Reads(), reads + 2);
}

TEST_F(BootSectorTest, RootAreaOfPartialSectorCountsWhole) {
    // 513 root entries fill 32 sectors and one entry of a 33rd: the data area
    // starts behind that sector, so with one sector per cluster it holds one
    // cluster fewer than rounding the root area down would claim.
    VolumeGeometry geometry = DefaultGeometry(FAT16);
    geometry.sectorsPerCluster = 1;
    // 513 entries of 32 bytes are 16416 bytes, 32 bytes more than 32 sectors hold, so the root
    // area takes 33 sectors.
    geometry.rootEntries = 513;
    const ImageBuilder builder(geometry);
    TestVolume volume(builder);
    EXPECT_EQ(GetClustersInDataArea(volume.Handle()), builder.ClusterCount());
    BootSectorStruct record = RecordOf(builder);
    EXPECT_EQ(DetermineFATType(&record), FAT16);
}

TEST_F(BootSectorTest, MetadataPastTheEndOfTheVolumeLeavesNoClusters) {
    ImageBuilder builder(FloppyGeometry());
    builder.PatchLE16(0, 19, 20);  // 20 sectors, but 33 before the data area
    TestVolume volume(builder);
    // 20 less 33 in unsigned arithmetic would wrap to a number above four billion. The answer must
    // be 0, with an entry in the trace.
    EXPECT_EQ(GetClustersInDataArea(volume.Handle()), 0u);
    EXPECT_GE(TraceLength(), 1);
    testing::ResetEngineState();
    // The two extra labels are not added to a failed count: the result is 0, not 2.
    EXPECT_EQ(GetLabelsInFat(volume.Handle()), 0u);
    EXPECT_GE(TraceLength(), 2);
}

TEST_F(BootSectorTest, AllocationFailuresMakeGettersFail) {
    const ImageBuilder fat12(FloppyGeometry());
    const ImageBuilder fat32(DefaultGeometry(FAT32));
    TestVolume volume12(fat12);
    TestVolume volume32(fat32);
    const auto expectFailure = [](RDWRHandle handle, const Getter& getter) {
        SCOPED_TRACE(getter.name);
        testing::ResetEngineState();
        // Without this the getter could answer from fields already loaded and would not allocate.
        // The countdown is set afterwards, so that it hits the getter's own work.
        InvalidateBootInfo(handle);
        SetAllocationFaultCountdown(1);
        EXPECT_EQ(getter.call(handle), getter.onFailure);
        EXPECT_EQ(GetFTEerror(), FTE_MEM_INSUFFICIENT);
        EXPECT_GE(TraceLength(), 2);  // the allocator's entry and the getter's
        // Disarms the countdown, so a fault that was not used up cannot hit the next getter.
        SetAllocationFaultCountdown(0);
    };
    for (const Getter& getter : CommonGetters()) expectFailure(volume12.Handle(), getter);
    for (const Getter& getter : Fat32Getters()) expectFailure(volume32.Handle(), getter);

    // With the type known, the fresh FAT32 getters fail on their own buffer.
    for (auto getter : {GetFAT32Version, GetFAT32BackupBootSector}) {
        testing::ResetEngineState();
        // Determining the type allocates too. Doing it before the countdown is set leaves the
        // getter's own buffer as the first allocation to fail.
        ASSERT_EQ(GetFatLabelSize(volume32.Handle()), FAT32);
        SetAllocationFaultCountdown(1);
        EXPECT_EQ(getter(volume32.Handle()), 0);
        EXPECT_EQ(GetFTEerror(), FTE_MEM_INSUFFICIENT);
        SetAllocationFaultCountdown(0);
    }

    // Loaded fields cost no allocation.
    testing::ResetEngineState();
    ASSERT_EQ(GetReservedSectors(volume12.Handle()), 1);
    // The armed fault would fail the next allocation, so the two right answers and the clean error
    // state show that none took place.
    SetAllocationFaultCountdown(1);
    EXPECT_EQ(GetReservedSectors(volume12.Handle()), 1);
    EXPECT_EQ(GetClustersInDataArea(volume12.Handle()), 2847u);
    EXPECT_EQ(GetFTEerror(), FTE_NO_ERROR);
}

class BootSectorByTypeTest : public testing::EngineTest, public ::testing::WithParamInterface<int> {
  protected:
    // Where the tail fields of this FAT type lie.
    unsigned Tail() const { return GetParam() == FAT32 ? 64 : 36; }
};

TEST_P(BootSectorByTypeTest, TypedSettersWriteTheirTail) {
    const ImageBuilder builder(DefaultGeometry(GetParam()));
    BootSectorStruct boot = RecordOf(builder);
    const auto before = BytesOf(boot);

    // These setters work out the FAT type from the record itself, so the record has to carry a
    // complete geometry before they are called.
    WriteBiosDriveNumber(&boot, 0x81);
    WriteDiskSerialNumber(&boot, 0xCAFEBABE);
    IndicateVolumeDataFilled_NT(&boot);
    WriteBPBVolumeLabel(&boot, "ABC");
    WriteBPBFileSystemString(&boot, "XY");
    auto bytes = BytesOf(boot);
    EXPECT_EQ(bytes[Tail()], 0x81);
    EXPECT_EQ(bytes[Tail() + 2], 0x80);
    EXPECT_EQ(ReadLE32(&bytes[Tail() + 3]), 0xCAFEBABE);
    // Short strings are padded with blanks to the full width of the field, 11 or 8 bytes, and no
    // terminating zero is stored.
    EXPECT_EQ(Field(bytes, Tail() + 7, 11), "ABC        ");
    EXPECT_EQ(Field(bytes, Tail() + 18, 8), "XY      ");
    // Nothing outside those fields changed (the other tail included).
    for (unsigned i = 0; i < 512; i++) {
        // Byte Tail() + 1, the state byte, is left out of the fields on purpose: none of these
        // setters may touch it.
        const bool inFields = i == Tail() || (i >= Tail() + 2 && i < Tail() + 26);
        if (!inFields) {
            EXPECT_EQ(bytes[i], before[i]) << "byte " << i;
        }
    }

    // The two indicators share one byte. This one replaces the 0x80 set above by 0x29.
    IndicateVolumeDataFilled(&boot);
    WriteBPBVolumeLabel(&boot, "FIFTEEN_CHARS_X");
    WriteBPBFileSystemString(&boot, "LONGER THAN 8");
    bytes = BytesOf(boot);
    EXPECT_EQ(bytes[Tail() + 2], 0x29);
    // Strings that are too long are cut at the width of the field, so neighbouring fields stay as
    // they are.
    EXPECT_EQ(Field(bytes, Tail() + 7, 11), "FIFTEEN_CHA");
    EXPECT_EQ(Field(bytes, Tail() + 18, 8), "LONGER T");
    WriteBPBVolumeLabel(&boot, "lower case");  // copied unchanged
    EXPECT_EQ(Field(BytesOf(boot), Tail() + 7, 11), "lower case ");
}

TEST_P(BootSectorByTypeTest, DirtyFlagLiesInTheStateByteOfTheTail) {
    const ImageBuilder builder(DefaultGeometry(GetParam()));
    BootSectorStruct boot = RecordOf(builder);
    const unsigned state = Tail() + 1;  // 37 (0x25) or 65 (0x41)
    auto bytes = BytesOf(boot);
    // The dirty flag is bit 0. Starting from 0x02, setting it gives 0x03 and clearing it gives
    // 0x02 again, which makes the record equal to `before`.
    bytes[state] = 0x02;  // another flag, which setting and clearing keep
    std::memcpy(&boot, bytes.data(), sizeof boot);
    const auto before = BytesOf(boot);
    EXPECT_FALSE(IsBootSectorDirty(&boot));
    WriteBootSectorDirty(&boot, true);
    EXPECT_TRUE(IsBootSectorDirty(&boot));
    bytes = BytesOf(boot);
    EXPECT_EQ(bytes[state], 0x03);
    for (unsigned i = 0; i < 512; i++) {
        if (i != state) {
            EXPECT_EQ(bytes[i], before[i]) << "byte " << i;
        }
    }
    WriteBootSectorDirty(&boot, false);
    EXPECT_FALSE(IsBootSectorDirty(&boot));
    EXPECT_EQ(BytesOf(boot), before);
}

TEST_P(BootSectorByTypeTest, WrittenRecordReadsBackThroughTheFreshGetters) {
    const ImageBuilder builder(DefaultGeometry(GetParam()));
    TestVolume volume(builder);
    const RDWRHandle handle = volume.Handle();
    BootSectorStruct boot = RecordOf(builder);
    WriteBiosDriveNumber(&boot, 0x81);
    WriteDiskSerialNumber(&boot, 0x0BADF00D);
    WriteBPBVolumeLabel(&boot, "TIDY");
    WriteBPBFileSystemString(&boot, "FATTY");
    WriteSectorsPerTrack(&boot, 63);
    WriteReadWriteHeads(&boot, 255);

    // Installed before the write, so the log also shows that writing the record takes one transfer
    // of one sector and no read.
    CountingRoute route(handle);
    ASSERT_EQ(WriteBootSector(handle, &boot), TRUE);
    ASSERT_EQ(route.Log().size(), 1u);
    EXPECT_TRUE(route.Log()[0].write);
    EXPECT_EQ(route.Log()[0].lsect, 0u);
    EXPECT_EQ(route.Log()[0].nsects, 1);
    EXPECT_EQ(route.Log()[0].area, WR_UNSPECIFIED);
    // The handle took the record's fields without reading.
    EXPECT_EQ(GetSectorsPerTrack(handle), 63);
    EXPECT_EQ(GetReadWriteHeads(handle), 255);
    EXPECT_EQ(route.Reads(), 0u);

    EXPECT_EQ(GetBiosDriveNumber(handle), 0x81);
    EXPECT_EQ(GetDiskSerialNumber(handle), 0x0BADF00Du);
    // The signature byte was not set in this test; the built image already carries the one this
    // getter accepts and the NT variant does not.
    EXPECT_EQ(IsVolumeDataFilled(handle), TRUE);
    EXPECT_EQ(IsVolumeDataFilled_NT(handle), FALSE);
    // The label has 11 bytes and no terminator. The zeroed twelfth byte ends the string for the
    // comparison; `fstype` has a ninth for the same reason.
    char label[12] = {};
    ASSERT_EQ(GetBPBVolumeLabel(handle, label), TRUE);
    EXPECT_STREQ(label, "TIDY       ");
    char fstype[9] = {};
    ASSERT_EQ(GetBPBFileSystemString(handle, fstype), TRUE);
    EXPECT_STREQ(fstype, "FATTY   ");
    EXPECT_EQ(route.Reads(), 6u);  // each fresh getter read sector 0 anew
    EXPECT_EQ(TraceLength(), 0);

    // The disk holds the record, tail fields at this type's offsets.
    const auto disk = volume.ReadSectorBytes(0);
    EXPECT_EQ(disk[Tail()], 0x81);
    EXPECT_EQ(ReadLE32(&disk[Tail() + 3]), 0x0BADF00Du);
    // The whole sector is compared, so bytes outside the fields set above must also have been
    // written unchanged.
    EXPECT_EQ(std::memcmp(disk.data(), &boot, 512), 0);
}

TEST_P(BootSectorByTypeTest, SectorsPerFatGoesToTheFieldOfTheType) {
    const ImageBuilder builder(DefaultGeometry(GetParam()));
    BootSectorStruct boot = RecordOf(builder);
    const std::uint32_t before = builder.SectorsPerFat();
    // One more than the present size, so the new value cannot be mistaken for the old one in
    // either field.
    WriteSectorsPerFat(&boot, before + 1);
    const auto bytes = BytesOf(boot);
    if (GetParam() == FAT32) {
        EXPECT_EQ(ReadLE32(&bytes[36]), before + 1);
        // The 16-bit field must stay 0 on FAT32: a value there would make the record look like
        // another type.
        EXPECT_EQ(ReadLE16(&bytes[22]), 0);
    } else {
        EXPECT_EQ(ReadLE16(&bytes[22]), before + 1);
        // On FAT12 and FAT16 offset 36 is the drive number, which a write to the 32-bit field
        // would destroy.
        EXPECT_EQ(bytes[36], RecordOf(builder).fs.spc1216.DriveNumber);
    }
}

INSTANTIATE_TEST_SUITE_P(EachFatType, BootSectorByTypeTest, ::testing::Values(FAT12, FAT16, FAT32),
                         [](const auto& info) { return "FAT" + std::to_string(info.param); });

// Bit 7 of the FAT32 extended flags turns mirroring off; the low four bits
// then name the FAT in use, and mean nothing while mirroring is on.
TEST_F(BootSectorTest, ExtendedFlagsTellMirroringAndTheActiveFat) {
    // `off` and `active` are what the record says by itself, while `mirrored` is the answer for an
    // opened volume.
    struct Case {
        std::uint16_t flags;
        bool off;
        unsigned active;
        int mirrored;
    };
    const Case cases[] = {
        {0x0000, false, 0, TRUE},
        {0x0001, false, 1, TRUE},
        {0x0080, true, 0, FALSE},
        {0x0081, true, 1, FALSE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.flags);
        testing::ResetEngineState();
        ImageBuilder builder(DefaultGeometry(FAT32));
        builder.PatchLE16(0, 40, c.flags);
        const BootSectorStruct boot = RecordOf(builder);
        EXPECT_EQ(IsFat32MirroringOff(&boot), c.off);
        EXPECT_EQ(GetFat32ActiveFat(&boot), c.active);
        TestVolume volume(builder);
        EXPECT_EQ(FatsAreMirrored(volume.Handle()), c.mirrored);
    }
    // FAT12 and FAT16 have no such flags; the bytes at offset 40 belong to the label.
    for (const int type : {FAT12, FAT16}) {
        testing::ResetEngineState();
        ImageBuilder builder(DefaultGeometry(type));
        // On FAT32 this value would turn mirroring off, so an answer of TRUE shows that the type
        // is asked before the flags.
        builder.PatchLE16(0, 40, 0x0081);
        TestVolume volume(builder);
        EXPECT_EQ(FatsAreMirrored(volume.Handle()), TRUE) << type;
    }
}

TEST_F(BootSectorTest, UntypedSettersWriteTheirFields) {
    // Starts from zeros. The 16-bit and 32-bit values are made of bytes that differ from one
    // another, so swapped bytes or overlapping fields give a wrong number below.
    BootSectorStruct boot{};
    WriteNumberOfRootEntries(&boot, 0x0201);
    WriteSectorsPerCluster(&boot, 8);
    WriteReservedSectors(&boot, 0x0403);
    WriteNumberOfFats(&boot, 3);
    WriteMediaDescriptor(&boot, 0xF8);
    WriteSectorsPerTrack(&boot, 0x0605);
    WriteReadWriteHeads(&boot, 0x0807);
    WriteFAT32Version(&boot, 0x0A09);
    WriteFAT32RootCluster(&boot, 0x0E0D0C0B);
    WriteFSInfoSector(&boot, 0x100F);
    WriteFAT32BackupBootSector(&boot, 0x1211);
    const auto bytes = BytesOf(boot);
    EXPECT_EQ(ReadLE16(&bytes[17]), 0x0201);
    EXPECT_EQ(bytes[13], 8);
    EXPECT_EQ(ReadLE16(&bytes[14]), 0x0403);
    EXPECT_EQ(bytes[16], 3);
    EXPECT_EQ(bytes[21], 0xF8);
    EXPECT_EQ(ReadLE16(&bytes[24]), 0x0605);
    EXPECT_EQ(ReadLE16(&bytes[26]), 0x0807);
    EXPECT_EQ(ReadLE16(&bytes[42]), 0x0A09);
    EXPECT_EQ(ReadLE32(&bytes[44]), 0x0E0D0C0Bu);
    EXPECT_EQ(ReadLE16(&bytes[48]), 0x100F);
    EXPECT_EQ(ReadLE16(&bytes[50]), 0x1211);
}

TEST_F(BootSectorTest, NumberOfSectorsPicksTheFieldBySize) {
    const struct {
        std::uint32_t count;
        std::uint16_t field16;
        std::uint32_t field32;
    } cases[] = {{2880, 2880, 0}, {65535, 65535, 0}, {65536, 0, 65536}, {70000, 0, 70000}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.count);
        BootSectorStruct boot{};
        // Both fields start out filled, so the test also sees that the one not used is cleared.
        boot.NumberOfSectors = 0x1111;
        boot.NumberOfSectors32 = 0x22222222;
        WriteNumberOfSectors(&boot, c.count);
        EXPECT_EQ(boot.NumberOfSectors, c.field16);
        EXPECT_EQ(boot.NumberOfSectors32, c.field32);
    }
}

TEST_F(BootSectorTest, WriteBootSectorFailuresStillUpdateTheHandle) {
    const ImageBuilder builder(FloppyGeometry());
    TestVolume volume(builder);
    BootSectorStruct boot = RecordOf(builder);
    // The image has 1 reserved sector. The 3 tells the record in memory from the one on disk in
    // the checks below.
    WriteReservedSectors(&boot, 3);
    {
        CountingRoute route(volume.Handle());
        route.FailWriteAt(1);
        EXPECT_EQ(WriteBootSector(volume.Handle(), &boot), FALSE);
        EXPECT_EQ(GetFTEerror(), FTE_WRITE_ERR);
        EXPECT_GE(TraceLength(), 2);
        // The handle follows the record although the write failed, so from here on it differs from
        // the disk until it is invalidated or reopened.
        EXPECT_EQ(GetReservedSectors(volume.Handle()), 3);
    }
    EXPECT_EQ(volume.ReadSectorBytes(0)[14], 1);  // the disk kept its record

    // The read-only case needs a newly opened handle, so `volume.Handle()` is asked again and not
    // kept across this call.
    volume.Reopen(/*readOnly=*/true);
    testing::ResetEngineState();
    EXPECT_EQ(WriteBootSector(volume.Handle(), &boot), FALSE);
    EXPECT_EQ(GetFTEerror(), FTE_WRITE_ON_READONLY);
    // The field is read directly. A getter might load sector 0 first and return the 1 that is
    // still on disk.
    EXPECT_EQ(volume.Handle()->ReservedSectors, 3);
    EXPECT_EQ(volume.ReadSectorBytes(0)[14], 1);
}

TEST_F(BootSectorTest, SerialNumberFromDateAndTime) {
    const DateAndTime may1998{.year = 1998,
                              .month = 5,
                              .day = 17,
                              .hour = 10,
                              .minute = 30,
                              .second = 45,
                              .hundredths = 12};
    // The low half is 10 * 256 + 30 + 1998 + 1980 = 6568, or 0x19A8. The high half is 45 * 256 +
    // 12 + 5 * 256 + 17 = 12829, or 0x321D.
    EXPECT_EQ(CalculateNewSerialNumber(may1998), 0x321D19A8u);
    // Both halves wrap at 16 bits.
    const DateAndTime late{.year = 2107,
                           .month = 12,
                           .day = 31,
                           .hour = 23,
                           .minute = 59,
                           .second = 59,
                           .hundredths = 99};
    EXPECT_EQ(CalculateNewSerialNumber(late), ((59u * 256 + 99 + 12 * 256 + 31) % 65536) * 65536 +
                                                  (23u * 256 + 59 + 2107 + 1980) % 65536);
}

TEST_F(BootSectorTest, SerialNumberTakesTheLocalTime) {
    // Sampled with the engine's clock: std::time may lag it by a tick at a second's turn.
    const auto localNow = [] {
        std::timespec now{};
        // timespec_get returns 0 when it fails; the whole seconds of std::time are enough then.
        if (std::timespec_get(&now, TIME_UTC) == 0) now.tv_sec = std::time(nullptr);
        std::tm local{};
        localtime_r(&now.tv_sec, &local);
        return local;
    };
    // The time may pass a second (or a minute) between the samples.
    const std::tm before = localNow();
    const std::uint32_t serial = CalculateNewSerialNumber();
    const std::tm after = localNow();
    // Tells whether the serial number could have been made at the second `t`. The hundredths of
    // the engine's clock are unknown here, so they are worked back from the number and need only
    // be below 100.
    const auto matches = [serial](const std::tm& t) {
        const unsigned first =
            static_cast<unsigned>(t.tm_hour * 256 + t.tm_min + t.tm_year + 1900 + 1980) % 65536;
        const unsigned second =
            static_cast<unsigned>(t.tm_sec * 256 + (t.tm_mon + 1) * 256 + t.tm_mday) % 65536;
        // Taking the known part off the high half leaves the hundredths. A wrong second gives at
        // least 156 or a wrapped, very large value, so it is not accepted by mistake.
        const unsigned hundredths = ((serial >> 16) - second) % 65536;
        return (serial & 0xFFFF) == first && hundredths < 100;
    };
    EXPECT_TRUE(matches(before) || matches(after)) << std::hex << serial;
}

using BootSectorDeathTest = BootSectorTest;

TEST_F(BootSectorDeathTest, Fat32OnlyGettersAssertOnOtherTypes) {
    const ImageBuilder builder(FloppyGeometry());
    TestVolume volume(builder);
    const RDWRHandle handle = volume.Handle();
    // The message is a regular expression, so the parentheses are escaped and `.*` stands for the
    // directory the source was built in.
    const char* message =
        "Assertion failed: GetFatLabelSize\\(handle\\) == FAT32, file .*boot_sector.cpp, line";
    // Each call runs in its own child process, so what one getter loads into the handle before it
    // dies is not there for the next.
    EXPECT_DEATH((void)GetFAT32RootCluster(handle), message);
    EXPECT_DEATH((void)GetFSInfoSector(handle), message);
    EXPECT_DEATH((void)GetFAT32Version(handle), message);
    EXPECT_DEATH((void)GetFAT32BackupBootSector(handle), message);
}

TEST_F(BootSectorDeathTest, RecordsWithoutSizesAssert) {
    BootSectorStruct boot{};
    // A sector size is given so that the missing cluster size alone is what the record lacks.
    boot.BytesPerSector = 512;
    EXPECT_DEATH((void)DetermineFATType(&boot), "Assertion failed: boot->SectorsPerCluster != 0");
    // This setter has to determine the FAT type to choose its field, so it needs a cluster size in
    // the record as well.
    EXPECT_DEATH(WriteSectorsPerFat(&boot, 9), "Assertion failed");
    // A zeroed handle record with no open volume behind it is enough, because the assertion fires
    // before any sector is written.
    RDWRHandleStruct record{};
    EXPECT_DEATH((void)WriteBootSector(&record, &boot),
                 "Assertion failed: buffer->SectorsPerCluster != 0");
    EXPECT_DEATH((void)WriteBootSector(&record, nullptr), "Assertion failed: buffer != nullptr");
}

}  // namespace
}  // namespace tidyfat
