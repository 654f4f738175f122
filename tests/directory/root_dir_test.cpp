/*
 * Checks how the root directory is located and addressed by entry index, and how a directory's
 * parent is found through its second slot. The same tests run on all three FAT types, but FAT12
 * and FAT16 have a root of fixed size in front of the data area, while the FAT32 root is a cluster
 * chain. Several tests therefore branch on the type and expect the index functions to refuse on
 * FAT32. Expected sectors come from the image builder, and counting routes show that refused calls
 * touch no sector.
 */
#include "engine/directory/root_dir.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "engine/fat/fat_layout.h"
#include "engine/support/error_trace.h"
#include "tests/support/counting_route.h"
#include "tests/support/directory_layout.h"
#include "tests/support/engine_state.h"
#include "tests/support/image_builder.h"

namespace tidyfat {
namespace {

using testing::DefaultGeometry;
using testing::DirectoryLayout;
using testing::ImageBuilder;
using testing::ShortEntry;
using testing::ShortName;
using testing::TestVolume;

class RootDirTest : public testing::EngineTest, public ::testing::WithParamInterface<int> {};

INSTANTIATE_TEST_SUITE_P(AllTypes, RootDirTest, ::testing::Values(FAT12, FAT16, FAT32),
                         [](const auto& info) { return "FAT" + std::to_string(info.param); });

// Builds an entry in its on-disk form. The values 77 and 5 are arbitrary but not zero, so
// comparing whole entries checks more than the name.
DirectoryEntry EntryNamed(const std::string& name) {
    const auto bytes = testing::EncodeShortEntry({ShortName(name), testing::ATTR_ARCHIVE, 77, 5});
    DirectoryEntry entry;
    std::memcpy(&entry, bytes.data(), sizeof entry);
    return entry;
}

TEST_P(RootDirTest, RootStartAndPositions) {
    ImageBuilder builder(DefaultGeometry(GetParam()));
    TestVolume volume(builder);
    RDWRHandle h = volume.Handle();
    // FATs end where the fixed root starts; on FAT32 that is the data area.
    const SECTOR start = GetParam() == FAT32 ? builder.DataStart() : builder.RootDirStart();
    EXPECT_EQ(GetDirectoryStart(h), start);
    EXPECT_EQ(h->dirbegin, start);

    DirectoryPosition pos{};
    // A sector of 512 bytes holds 16 entries of 32 bytes, so index 15 is the last slot of the
    // first sector and index 16 the first slot of the next.
    ASSERT_EQ(GetRootDirPosition(h, 15, &pos), TRUE);
    EXPECT_EQ(pos.sector, start);
    EXPECT_EQ(pos.offset, 15);
    ASSERT_EQ(GetRootDirPosition(h, 16, &pos), TRUE);
    EXPECT_EQ(pos.sector, start + 1);
    EXPECT_EQ(pos.offset, 0);
}

TEST_P(RootDirTest, RootPositionsEndWithTheLastRootEntry) {
    ImageBuilder builder(DefaultGeometry(GetParam()));
    TestVolume volume(builder);
    RDWRHandle h = volume.Handle();
    if (GetParam() == FAT32) {
        // The root chain is a directory like any other: no position is a root position.
        for (const SECTOR s : {builder.DataStart(), builder.FirstSectorOfCluster(2), SECTOR{1}})
            for (const int offset : {0, 15}) {
                const DirectoryPosition pos{s, static_cast<std::int16_t>(offset)};
                EXPECT_EQ(IsRootDirPosition(h, &pos), FALSE);
            }
        return;
    }
    const std::uint16_t entries = builder.Geometry().rootEntries;
    DirectoryPosition first{};
    DirectoryPosition last{};
    DirectoryPosition beyond{};
    ASSERT_EQ(GetRootDirPosition(h, 0, &first), TRUE);
    ASSERT_EQ(GetRootDirPosition(h, static_cast<std::uint16_t>(entries - 1), &last), TRUE);
    // Turning an index into a position does not check it against the size of the root: the index
    // one past the end still gives TRUE and lands on the first data sector. Telling such a
    // position from a real root slot is left to IsRootDirPosition.
    ASSERT_EQ(GetRootDirPosition(h, entries, &beyond), TRUE);
    EXPECT_EQ(beyond.sector, builder.DataStart());
    EXPECT_EQ(beyond.offset, 0);
    EXPECT_EQ(IsRootDirPosition(h, &first), TRUE);
    EXPECT_EQ(IsRootDirPosition(h, &last), TRUE);
    EXPECT_EQ(IsRootDirPosition(h, &beyond), FALSE);
    const DirectoryPosition inFat{builder.FatStart(), 3};
    EXPECT_EQ(IsRootDirPosition(h, &inFat), FALSE);
}

TEST_P(RootDirTest, RootEntriesByIndex) {
    ImageBuilder builder(DefaultGeometry(GetParam()));
    DirectoryLayout layout(builder);
    layout.AddFile(0, "FIRST.TXT");
    TestVolume volume(builder);
    RDWRHandle h = volume.Handle();

    DirectoryEntry entry = EntryNamed("X");
    if (GetParam() == FAT32) {
        // FAT32 root entries have no index: nothing is read or written by one.
        ASSERT_EQ(GetFatLabelSize(h), FAT32);
        testing::CountingRoute route(h);
        EXPECT_EQ(ReadDirEntry(h, 0, &entry), FALSE);
        EXPECT_EQ(WriteDirEntry(h, 0, &entry), FALSE);
        EXPECT_EQ(route.Reads() + route.Writes(), 0u);
        return;
    }
    ASSERT_EQ(ReadDirEntry(h, 0, &entry), TRUE);
    EXPECT_EQ(std::string(entry.filename, 11), ShortName("FIRST.TXT"));

    const std::uint16_t last = static_cast<std::uint16_t>(builder.Geometry().rootEntries - 1);
    const DirectoryEntry written = EntryNamed("LAST.BIN");
    ASSERT_EQ(WriteDirEntry(h, last, &written), TRUE);
    // The sector is read back through the volume and not through ReadDirEntry, so a wrong position
    // shared by the read and write functions would show. The last root entry sits in slot 15 of
    // its sector, at byte 15 * 32 = 480.
    const auto bytes = volume.ReadSectorBytes(layout.Position(0, last).sector);
    EXPECT_EQ(0, std::memcmp(&bytes[15 * 32], &written, 32));
    DirectoryEntry back{};
    ASSERT_EQ(ReadDirEntry(h, last, &back), TRUE);
    EXPECT_EQ(0, std::memcmp(&back, &written, 32));

    // An index beyond the fixed root names the data area: refused, nothing touched.
    testing::CountingRoute route(h);
    EXPECT_EQ(ReadDirEntry(h, static_cast<std::uint16_t>(last + 1), &back), FALSE);
    EXPECT_EQ(WriteDirEntry(h, static_cast<std::uint16_t>(last + 1), &written), FALSE);
    EXPECT_EQ(route.Reads() + route.Writes(), 0u);
}

TEST_P(RootDirTest, ParentThroughTheDotDotEntry) {
    ImageBuilder builder(DefaultGeometry(GetParam()));
    DirectoryLayout layout(builder);
    const CLUSTER a = layout.AddDirectory(0, "A");
    const CLUSTER b = layout.AddDirectory(a, "B");
    // A directory whose second slot is an ordinary name.
    const CLUSTER odd = layout.AddFile(0, "ODD.DIR", 1, testing::ATTR_DIRECTORY);
    builder.SetDirectoryEntry(odd, 0, ShortEntry{ShortName("."), testing::ATTR_DIRECTORY, odd});
    builder.SetDirectoryEntry(odd, 1, ShortEntry{ShortName("PARENT"), testing::ATTR_DIRECTORY});
    TestVolume volume(builder);
    RDWRHandle h = volume.Handle();

    // 0 is a valid answer meaning the root, so failure needs a value of its own, 0xFFFFFFFF.
    // Testing the result for zero would mistake a directory in the root for an error.
    EXPECT_EQ(LocatePreviousDir(h, a), 0u);
    EXPECT_EQ(LocatePreviousDir(h, b), a);
    EXPECT_EQ(GetFTEerror(), FTE_NO_ERROR);
    EXPECT_EQ(LocatePreviousDir(h, odd), 0xFFFFFFFFu);
    EXPECT_EQ(GetFTEerror(), FTE_FILESYSTEM_BAD);

    // A cluster outside the volume is refused without a read.
    testing::ResetEngineState();
    testing::CountingRoute route(h);
    // Cluster numbers start at 2, so 1 lies just below the valid range and LabelsInFat() just
    // above it.
    for (const CLUSTER outside : {CLUSTER{1}, builder.LabelsInFat(), CLUSTER{0x0FFFFFF7}}) {
        EXPECT_EQ(LocatePreviousDir(h, outside), 0xFFFFFFFFu) << outside;
        EXPECT_EQ(GetFTEerror(), FTE_FILESYSTEM_BAD);
    }
    EXPECT_EQ(route.Reads(), 0u);
    // The same route is still at zero reads, as just checked, so read 1 is the first one made for
    // b. A failed read gives the same return value as a damaged directory.
    route.FailReadAt(1);
    EXPECT_EQ(LocatePreviousDir(h, b), 0xFFFFFFFFu);
}

}  // namespace
}  // namespace tidyfat
