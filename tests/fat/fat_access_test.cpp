/*
 * Tests how single FAT labels are located, read, translated and written. Reads come in two forms:
 * ReadFatLabel returns the raw entry, GetNthCluster the generic form shared by the three FAT
 * types. Writes take the generic form, encode it, go straight to the first FAT and update whatever
 * part of it is held. Most tests build an image, open it and let GetFatLabelSize load the boot
 * fields before a CountingRoute is attached, so that the counts and injected faults apply to FAT
 * transfers alone.
 */
#include "engine/fat/fat_access.h"

#include <gtest/gtest.h>

#include "engine/support/bit_field.h"
#include "engine/support/engine_alloc.h"
#include "engine/support/error_trace.h"
#include "engine/support/le_bytes.h"
#include "engine/support/memory_budget.h"
#include "engine/volume/boot_sector.h"
#include "tests/support/budget_scope.h"
#include "tests/support/counting_route.h"
#include "tests/support/engine_state.h"
#include "tests/support/image_builder.h"
#include "tests/support/raw_fat_labels.h"

namespace tidyfat {
namespace {

using testing::BudgetScope;
using testing::CountingRoute;
using testing::DefaultGeometry;
using testing::ImageBuilder;
using testing::TestVolume;

// One body per test, run over the same cluster map on FAT12, FAT16 and FAT32.
class FatAccessTest : public testing::EngineTest, public ::testing::WithParamInterface<int> {
  protected:
    // The parameter is also the width of a label in bits, which the size calculation below relies
    // on.
    int Type() const { return GetParam(); }
};

INSTANTIATE_TEST_SUITE_P(AllTypes, FatAccessTest, ::testing::Values(FAT12, FAT16, FAT32),
                         [](const auto& info) { return "FAT" + std::to_string(info.param); });

TEST_P(FatAccessTest, LayoutMatchesTheBuilder) {
    ImageBuilder builder(DefaultGeometry(Type()));
    TestVolume volume(builder);
    RDWRHandle h = volume.Handle();
    EXPECT_EQ(GetFatLabelSize(h), Type());
    EXPECT_EQ(GetFatStart(h), builder.FatStart());
    EXPECT_EQ(GetDataAreaStart(h), builder.DataStart());
    // Cluster numbers start at 2, so cluster 2 is the first one of the data area.
    EXPECT_EQ(ConvertToDataSector(h, 2), builder.DataStart());
    EXPECT_EQ(ConvertToDataSector(h, 7), builder.FirstSectorOfCluster(7));
    const std::uint32_t spc = builder.Geometry().sectorsPerCluster;
    EXPECT_EQ(DataSectorToCluster(h, builder.FirstSectorOfCluster(7)), 7u);
    // The last sector of a cluster must map to the same cluster as its first, so the division has
    // to round down.
    EXPECT_EQ(DataSectorToCluster(h, builder.FirstSectorOfCluster(7) + spc - 1), 7u);
    // Adding 7 rounds up to whole bytes, which matters on FAT12: 1301 labels take 15612 bits, or
    // 1951.5 bytes, and count as 1952.
    EXPECT_EQ(GetBytesInFat(h), (builder.LabelsInFat() * static_cast<unsigned>(Type()) + 7) / 8);
}

TEST_P(FatAccessTest, GenericFormOfEveryKindOfLabel) {
    ImageBuilder builder(DefaultGeometry(Type()));
    builder.SetChain({2, 3, 4});
    builder.MarkBad(5);
    for (unsigned k = 0; k < 8; k++) builder.SetLabel(10 + k, builder.EndOfChainVariant(k));
    // A reserved value below the end-of-chain range. It must come through unchanged; a test for
    // the end that starts too low would cut a chain here.
    const std::uint32_t reserved = Type() == FAT12 ? 0xFF0 : Type() == FAT16 ? 0xFFF0 : 0x0FFFFFF0;
    builder.SetLabel(20, reserved);
    TestVolume volume(builder);
    RDWRHandle h = volume.Handle();

    struct Case {
        CLUSTER n;
        CLUSTER generic;
    };
    const Case cases[] = {{2, 3},
                          {3, 4},
                          {4, END_OF_CHAIN_LABEL},
                          {5, BAD_CLUSTER_LABEL},
                          {6, FREE_CLUSTER_LABEL},
                          {20, reserved}};
    for (const Case& c : cases) {
        // 99 is none of the expected answers, so a call that returns TRUE without storing a label
        // is noticed.
        CLUSTER label = 99;
        ASSERT_EQ(GetNthCluster(h, c.n, &label), TRUE);
        EXPECT_EQ(label, c.generic) << "cluster " << c.n;
    }
    for (unsigned k = 0; k < 8; k++) {
        CLUSTER label = 0;
        ASSERT_EQ(GetNthCluster(h, 10 + k, &label), TRUE);
        EXPECT_EQ(label, END_OF_CHAIN_LABEL) << "variant " << k;
        ASSERT_EQ(ReadFatLabel(h, 10 + k, &label), TRUE);
        // LastFatLabel judges the raw entry, so it has to accept all eight end marks and not just
        // the one that writes use.
        EXPECT_EQ(LastFatLabel(h, label), TRUE);
    }
    CLUSTER raw = 0;
    ASSERT_EQ(ReadFatLabel(h, 20, &raw), TRUE);
    EXPECT_EQ(LastFatLabel(h, raw), FALSE);
}

TEST_P(FatAccessTest, WritesStoreTheOwnEncodingAndKeepNeighbours) {
    ImageBuilder builder(DefaultGeometry(Type()));
    builder.SetChain({2, 3, 4, 5, 6, 7});
    TestVolume volume(builder);
    RDWRHandle h = volume.Handle();

    ASSERT_EQ(WriteFatLabel(h, 4, END_OF_CHAIN_LABEL), TRUE);
    ASSERT_EQ(WriteFatLabel(h, 5, BAD_CLUSTER_LABEL), TRUE);
    // On FAT12 entry 6 starts at byte 9 and entry 7 at byte 10, so they share byte 10. Storing 42
    // may change only the half of it that belongs to entry 6.
    ASSERT_EQ(WriteFatLabel(h, 6, 42), TRUE);

    CLUSTER raw = 0;
    ASSERT_EQ(ReadFatLabel(h, 4, &raw), TRUE);
    // The generic marks are not stored as they are: the raw entry has to be the value this FAT
    // type uses.
    EXPECT_EQ(raw, builder.EndOfChain());
    ASSERT_EQ(ReadFatLabel(h, 5, &raw), TRUE);
    EXPECT_EQ(raw, builder.BadCluster());
    // The neighbours sharing bytes with the written entries are unchanged.
    for (auto [n, expected] :
         {std::pair<CLUSTER, CLUSTER>{3, 4}, {6, 42}, {7, END_OF_CHAIN_LABEL}}) {
        CLUSTER label = 0;
        ASSERT_EQ(GetNthCluster(h, n, &label), TRUE);
        EXPECT_EQ(label, expected) << n;
    }
    // The first FAT on disk holds what was written; the second is untouched.
    const auto fat = volume.ReadSectorBytes(builder.FatStart(), 1);
    const auto copy = volume.ReadSectorBytes(builder.FatStart(1), 1);
    EXPECT_NE(fat, copy);
}

// Labels are read from the FAT held in memory, or, without budget for it,
// through the one-block cache; either is read a block at a time and kept in
// step by the label writes, which need no read of their own.
TEST_P(FatAccessTest, ReadsComeFromMemoryOrOneBlockAndWritesKeepThemInStep) {
    struct Case {
        const char* what;
        std::uint64_t budget;
        unsigned long backToFirstBlock;  // reads to go back to block 0 after another block
    };
    const Case cases[] = {{"FAT held in memory", DEFAULT_MEMORY_BUDGET, 0},
                          {"one-block cache", 0, 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        BudgetScope budget(c.budget);
        ImageBuilder builder(DefaultGeometry(Type()));
        builder.SetChain({2, 3, 4});
        TestVolume volume(builder);
        RDWRHandle h = volume.Handle();
        ASSERT_EQ(GetFatLabelSize(h), Type());  // loads the boot fields first
        CountingRoute route(h);
        CLUSTER label = 0;
        ASSERT_EQ(GetNthCluster(h, 2, &label), TRUE);
        ASSERT_EQ(GetNthCluster(h, 3, &label), TRUE);
        // Both labels lie in block 0, so the second is answered from what the first one read.
        EXPECT_EQ(route.Reads(), 1u);
        ASSERT_EQ(WriteFatLabel(h, 9, END_OF_CHAIN_LABEL), TRUE);
        ASSERT_EQ(WriteFatLabel(h, 3, 7), TRUE);
        EXPECT_EQ(route.Reads(), 1u);
        EXPECT_EQ(route.Writes(), 2u);
        // Still without a read: the new value can only come from the held block, which the write
        // must therefore have updated along with the medium.
        ASSERT_EQ(GetNthCluster(h, 3, &label), TRUE);
        EXPECT_EQ(label, 7u);
        ASSERT_EQ(GetNthCluster(h, 9, &label), TRUE);
        EXPECT_EQ(label, END_OF_CHAIN_LABEL);
        EXPECT_EQ(route.Reads(), 1u);
        // A label of another block needs another read.
        const CLUSTER far = LabelsPerFatBlock(Type()) + 2;
        ASSERT_EQ(GetNthCluster(h, far, &label), TRUE);
        EXPECT_EQ(route.Reads(), 2u);
        ASSERT_EQ(GetNthCluster(h, 2, &label), TRUE);
        // With the FAT in memory, block 0 is still there and the count stays at 2. In the
        // one-block cache the far block has replaced it, which makes 3.
        EXPECT_EQ(route.Reads(), 2u + c.backToFirstBlock);
        EXPECT_EQ(GetMemoryBudgetInUse() != 0, c.budget != 0);
    }
    EXPECT_EQ(GetMemoryBudgetInUse(), 0u);  // the handles gave it back at close
}

TEST_P(FatAccessTest, FailedBlockReadLeavesCacheEmpty) {
    ImageBuilder builder(DefaultGeometry(Type()));
    builder.SetChain({2, 3});
    TestVolume volume(builder);
    RDWRHandle h = volume.Handle();
    ASSERT_EQ(GetFatLabelSize(h), Type());
    CountingRoute route(h);
    CLUSTER label = 0;
    ASSERT_EQ(GetNthCluster(h, 2, &label), TRUE);
    // The count starts at this call: 1 is the next read, although the route has already seen one.
    route.FailReadAt(1);
    EXPECT_EQ(GetNthCluster(h, LabelsPerFatBlock(Type()) + 2, &label), FALSE);
    EXPECT_EQ(GetFTEerror(), FTE_READ_ERR);
    // A failed read may leave part of a block behind. It must not be marked as valid, or later
    // lookups would take labels from it.
    EXPECT_EQ(h->FatCacheUsed, 0);
    ASSERT_EQ(GetNthCluster(h, 2, &label), TRUE);
    EXPECT_EQ(label, 3u);
}

TEST_P(FatAccessTest, ChangeFieldMarksExactlyTheWrittenBlock) {
    ImageBuilder builder(DefaultGeometry(Type()));
    TestVolume volume(builder);
    RDWRHandle h = volume.Handle();
    // The field does not exist until the first label write, so code that reads it has to allow for
    // null.
    EXPECT_EQ(h->FatChangeField, nullptr);
    const CLUSTER perblock = LabelsPerFatBlock(Type());
    ASSERT_EQ(WriteFatLabel(h, perblock + 5, END_OF_CHAIN_LABEL), TRUE);
    EXPECT_EQ(h->FatLabelsChanged, TRUE);
    ASSERT_NE(h->FatChangeField, nullptr);
    // Label perblock + 5 is in the second block, which starts 3 sectors into the FAT. All 3
    // sectors of that block are marked, although the write itself transfers only the sectors that
    // hold the label.
    const SECTOR block = builder.FatStart() + 3;
    for (SECTOR s = builder.FatStart(); s < builder.FatStart() + builder.SectorsPerFat(); s++) {
        const bool inBlock = s >= block && s < block + 3;
        EXPECT_EQ(GetBitfieldBit(h->FatChangeField, FatChangeBit(builder.SectorsPerFat(), s)),
                  inBlock ? 1 : 0)
            << "sector " << s;
    }
}

TEST_P(FatAccessTest, FailedWriteStillCountsAsChange) {
    ImageBuilder builder(DefaultGeometry(Type()));
    TestVolume volume(builder);
    RDWRHandle h = volume.Handle();
    ASSERT_EQ(GetFatLabelSize(h), Type());
    CountingRoute route(h);
    route.FailWriteAt(1);
    EXPECT_EQ(WriteFatLabel(h, 3, 4), FALSE);
    EXPECT_EQ(GetFTEerror(), FTE_WRITE_ERR);
    // The change is recorded whatever the outcome, because a failed transfer may already have
    // altered the sector on the medium.
    EXPECT_EQ(h->FatLabelsChanged, TRUE);
    ASSERT_NE(h->FatChangeField, nullptr);
    EXPECT_EQ(GetBitfieldBit(h->FatChangeField, builder.FatStart()), 1);
}

TEST_P(FatAccessTest, Validity) {
    ImageBuilder builder(DefaultGeometry(Type()));
    TestVolume volume(builder);
    RDWRHandle h = volume.Handle();
    // The count includes the two reserved entries 0 and 1, so the highest cluster number is labels
    // - 1.
    const CLUSTER labels = builder.LabelsInFat();
    EXPECT_EQ(IsLabelValid(h, 1), FALSE);
    EXPECT_EQ(IsLabelValid(h, labels), FALSE);
    EXPECT_EQ(IsLabelValid(h, labels - 1), TRUE);
    EXPECT_EQ(IsLabelValid(h, 2), TRUE);
    EXPECT_EQ(IsLabelValid(h, BAD_CLUSTER_LABEL), TRUE);
    EXPECT_EQ(IsLabelValid(h, FREE_CLUSTER_LABEL), TRUE);
    // Bad and free are proper contents of a FAT entry but not of one inside a chain, where only a
    // cluster number or the end mark may follow.
    EXPECT_EQ(IsLabelValidInFile(h, BAD_CLUSTER_LABEL), FALSE);
    EXPECT_EQ(IsLabelValidInFile(h, FREE_CLUSTER_LABEL), FALSE);
    EXPECT_EQ(IsLabelValidInFile(h, END_OF_CHAIN_LABEL), TRUE);
    EXPECT_EQ(IsLabelValidInFile(h, labels), FALSE);
}

TEST_P(FatAccessTest, AllocationFailureOfTheWriteBufferWritesNothing) {
    ImageBuilder builder(DefaultGeometry(Type()));
    builder.SetChain({2, 3});
    TestVolume volume(builder);
    RDWRHandle h = volume.Handle();
    ASSERT_EQ(GetFatLabelSize(h), Type());
    const auto before = volume.ReadSectorBytes(builder.FatStart(), 3);
    // Set last, so that the setup above cannot use up the fault and it strikes the next engine
    // allocation, the one inside WriteFatLabel.
    SetAllocationFaultCountdown(1);
    EXPECT_EQ(WriteFatLabel(h, 2, END_OF_CHAIN_LABEL), FALSE);
    EXPECT_EQ(GetFTEerror(), FTE_MEM_INSUFFICIENT);
    // The buffer has to be obtained before anything is sent to the medium, so that running out of
    // memory leaves the FAT as it was.
    EXPECT_EQ(volume.ReadSectorBytes(builder.FatStart(), 3), before);
}

// Write-through: each label is on the medium when the call returns, written
// alone with the sector that holds it (both sectors for a FAT12 label across a
// sector end), whether the FAT is held in memory or not; the FAT ends up byte
// for byte as a volume built with those labels.
TEST_P(FatAccessTest, EveryLabelReachesTheMediumAtOnceInAWriteOfItsSectors) {
    struct Write {
        CLUSTER n;
        CLUSTER label;
    };
    // A block is 3 sectors, or 1536 bytes, which is a whole number of labels for each type: 1024
    // on FAT12, 768 on FAT16 and 384 on FAT32. No label therefore crosses a block end, only sector
    // ends within a block.
    const CLUSTER perblock = LabelsPerFatBlock(Type());
    // Labels at the first and last bytes of sectors and blocks; on FAT12 341 and
    // 682 straddle sectors 0/1 and 1/2 of their block.
    const std::vector<Write> writes = {{2, 3},
                                       {3, END_OF_CHAIN_LABEL},
                                       {341, 900},
                                       {682, BAD_CLUSTER_LABEL},
                                       {perblock - 1, END_OF_CHAIN_LABEL},
                                       {perblock, 7},
                                       {341, FREE_CLUSTER_LABEL},
                                       {2 * perblock + 5, 2 * perblock + 6}};
    for (const std::uint64_t budgetBytes : {DEFAULT_MEMORY_BUDGET, std::uint64_t{0}}) {
        SCOPED_TRACE(budgetBytes == 0 ? "no budget" : "FAT held in memory");
        BudgetScope budget(budgetBytes);
        ImageBuilder builder(DefaultGeometry(Type()));
        builder.SetChain({10, 11, 12});
        // Copied before any write; it receives the same labels one by one and serves as the
        // reference for the whole FAT at the end.
        ImageBuilder expected = builder;
        TestVolume volume(builder);
        RDWRHandle h = volume.Handle();
        ASSERT_EQ(GetFatLabelSize(h), Type());
        CountingRoute route(h);
        const std::uint32_t spf = builder.SectorsPerFat();
        for (const Write& w : writes) {
            SCOPED_TRACE("label " + std::to_string(w.n));
            route.ResetCounts();
            ASSERT_EQ(WriteFatLabel(h, w.n, w.label), TRUE);
            const std::vector<std::uint8_t> fat = volume.ReadSectorBytes(builder.FatStart(), spf);
            EXPECT_EQ(testing::GenericFatLabel(testing::RawFatLabel(fat, Type(), w.n), Type()),
                      w.label);
            ASSERT_EQ(route.Writes(), 1u);
            const testing::Transfer& t = route.Log().back();
            std::uint32_t first = 0;
            std::uint32_t count = 0;
            FatLabelSectors(Type(), w.n, &first, &count);
            // 341 * 3 / 2 = 511 and 682 * 3 / 2 = 1023, so these two FAT12 labels occupy the last
            // byte of one sector and the first of the next. Writing a single sector would lose
            // half of the label.
            EXPECT_EQ(count, Type() == FAT12 && (w.n == 341 || w.n == 682) ? 2u : 1u);
            EXPECT_EQ(t.area, WR_FAT);
            // FatLabelSectors counts from the start of the FAT, so the FAT's own start has to be
            // added.
            EXPECT_EQ(t.lsect, builder.FatStart() + first);
            EXPECT_EQ(t.nsects, static_cast<std::int16_t>(count));
            // Takes over the raw entry, whose meaning was checked above. The comparison after the
            // loop then shows whether any other byte of the FAT was disturbed. Label 341 comes up
            // twice, first as 900 and then as free, so the second write must clear all bits of the
            // first.
            expected.SetLabelInCopy(0, w.n, testing::RawFatLabel(fat, Type(), w.n));
        }
        const auto built = expected.Sectors();
        for (SECTOR s = builder.FatStart(); s < builder.FatStart() + spf; s++) {
            const auto found = built.find(s);
            // A sector that the builder's map lacks is taken as 512 zero bytes.
            std::vector<std::uint8_t> want(512, 0);
            if (found != built.end()) want.assign(found->second.begin(), found->second.end());
            EXPECT_EQ(volume.ReadSectorBytes(s), want) << "FAT sector " << s;
        }
    }
}

class FatEncodingTest : public testing::EngineTest {};

TEST_F(FatEncodingTest, Fat12EntriesAcrossSectorAndBlockEnds) {
    ImageBuilder builder(DefaultGeometry(FAT12));
    // Index 341 of block 0 has its word at bytes 511-512: across sectors 0 and 1.
    builder.SetLabel(340, 0x123);
    builder.SetLabel(341, 0xABC);
    builder.SetLabel(342, 0x456);
    builder.SetLabel(1023, 0x789);  // the last two bytes of the block
    builder.SetLabel(1024, 0x321);  // the first entry of the next block
    TestVolume volume(builder);
    RDWRHandle h = volume.Handle();
    for (auto [n, v] : {std::pair<CLUSTER, CLUSTER>{340, 0x123},
                        {341, 0xABC},
                        {342, 0x456},
                        {1023, 0x789},
                        {1024, 0x321}}) {
        CLUSTER label = 0;
        ASSERT_EQ(GetNthCluster(h, n, &label), TRUE);
        EXPECT_EQ(label, v) << n;
    }
    ASSERT_EQ(WriteFatLabel(h, 341, 0x5A5), TRUE);
    ASSERT_EQ(WriteFatLabel(h, 1023, END_OF_CHAIN_LABEL), TRUE);
    const auto fat = volume.ReadSectorBytes(builder.FatStart(), 3);
    // An odd FAT12 entry is the upper 12 bits of its little-endian word, hence the shift by 4. The
    // lower 4 bits belong to the even entry before it.
    EXPECT_EQ(ReadLE16(&fat[511]) >> 4, 0x5A5);
    EXPECT_EQ(ReadLE16(&fat[1534]) >> 4, 0xFFF);
    // 340 and 1022 share a byte with the entries just written, while 342 and 1024 start on the
    // byte after them. 1022 was never set and has to stay 0.
    for (auto [n, v] :
         {std::pair<CLUSTER, CLUSTER>{340, 0x123}, {342, 0x456}, {1022, 0}, {1024, 0x321}}) {
        CLUSTER label = 0;
        ASSERT_EQ(GetNthCluster(h, n, &label), TRUE);
        EXPECT_EQ(label, v) << n;
    }
}

TEST_F(FatEncodingTest, Fat32TopBitsSurviveEveryWrite) {
    ImageBuilder builder(DefaultGeometry(FAT32));
    // A FAT32 label has 28 bits; the top 4 are not part of the cluster number. 0x30000005 reads as
    // cluster 5, and writing 6 must give 0x30000006.
    builder.SetLabel(5, 0x30000005);
    builder.SetLabel(6, 0xF0000000);
    TestVolume volume(builder);
    RDWRHandle h = volume.Handle();
    CLUSTER label = 0;
    ASSERT_EQ(GetNthCluster(h, 5, &label), TRUE);
    EXPECT_EQ(label, 5u);
    ASSERT_EQ(ReadFatLabel(h, 5, &label), TRUE);
    EXPECT_EQ(label, 0x30000005u);
    ASSERT_EQ(WriteFatLabel(h, 5, 6), TRUE);
    ASSERT_EQ(WriteFatLabel(h, 6, END_OF_CHAIN_LABEL), TRUE);
    ASSERT_EQ(ReadFatLabel(h, 5, &label), TRUE);
    EXPECT_EQ(label, 0x30000006u);
    ASSERT_EQ(ReadFatLabel(h, 6, &label), TRUE);
    // The preserved top bits 0xF0000000 joined with the end mark 0x0FFFFFFF. A raw value like this
    // has to be masked before it is compared with an end mark.
    EXPECT_EQ(label, 0xFFFFFFFFu);
    ASSERT_EQ(GetNthCluster(h, 6, &label), TRUE);
    EXPECT_EQ(label, END_OF_CHAIN_LABEL);
}

TEST_F(FatEncodingTest, LastBlockOfAFatNotAMultipleOfThreeSectors) {
    auto geometry = DefaultGeometry(FAT16);
    ImageBuilder probe(geometry);
    // Make the FAT one sector longer than a multiple of 3 when it is not already.
    while (probe.SectorsPerFat() % 3 == 0) {
        // One round is enough, since a multiple of 3 plus 1 no longer divides by 3.
        geometry.sectorsPerFat = probe.SectorsPerFat() + 1;
        probe = ImageBuilder(geometry);
    }
    ImageBuilder builder(geometry);
    const std::uint32_t spf = builder.SectorsPerFat();
    const SECTOR behind = builder.FatStart() + spf;  // the second FAT's first sector
    TestVolume volume(builder);
    RDWRHandle h = volume.Handle();
    const CLUSTER last = builder.LabelsInFat() - 1;
    // With 1 or 2 sectors in the last block, a write of 3 whole sectors would run up to 2 sectors
    // into the second FAT. These two are compared after the write to show that it ended with the
    // first FAT.
    const auto behindBefore = volume.ReadSectorBytes(behind, 2);
    ASSERT_EQ(WriteFatLabel(h, last, END_OF_CHAIN_LABEL), TRUE);
    CLUSTER label = 0;
    ASSERT_EQ(GetNthCluster(h, last, &label), TRUE);
    EXPECT_EQ(label, END_OF_CHAIN_LABEL);
    EXPECT_EQ(volume.ReadSectorBytes(behind, 2), behindBefore);
}

}  // namespace
}  // namespace tidyfat
