/*
 * Builds small FAT images, sound ones and ones with a single kind of damage, and compares the
 * verdict, text and advice of CheckVolume with what each layout calls for. The cases are crossed
 * with the volume kinds, so their expected texts are computed from the image instead of being
 * fixed strings. Further tests narrow the memory budget to see where the cluster marks get their
 * bits, and set a name function to see how entries are named. That function and the budget are
 * shared state, which the tests set up for themselves.
 */
#include "engine/check/volume_check.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <ostream>
#include <string>
#include <tuple>

#include "engine/check/check_common.h"
#include "engine/fat/fat_access.h"
#include "engine/fat/fat_layout.h"
#include "engine/support/memory_budget.h"
#include "tests/support/budget_scope.h"
#include "tests/support/engine_state.h"
#include "tests/support/image_builder.h"

namespace tidyfat {
namespace {

using testing::BudgetScope;
using testing::DefaultGeometry;
using testing::ImageBuilder;
using testing::ShortEntry;
using testing::TestVolume;

std::string HexText(std::uint32_t value) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%X", value);
    return text;
}

// The volumes: each FAT type small, and a FAT32 volume whose FAT spans many of
// the chunks the check reads at a time.
struct VolumeKind {
    const char* name;
    testing::VolumeGeometry geometry;
};
const VolumeKind kVolumes[] = {
    {"FAT12", DefaultGeometry(FAT12)},
    {"FAT16", DefaultGeometry(FAT16)},
    {"FAT32", DefaultGeometry(FAT32)},
    {"FAT32Large", testing::WithClusterCount(DefaultGeometry(FAT32), 300000)},
};

// `at` clusters from the end of the first chunk of labels when the FAT is that
// large, else from cluster 100: chains that cross the chunks the check reads.
CLUSTER Near(const ImageBuilder& b, CLUSTER at) {
    constexpr CLUSTER kChunkLabels = 63 * 128;  // 63 sectors of FAT32 labels
    // The chunk has 8064 labels, so on a large FAT Near(b, 0) is 8060, Near(b, 3) is 8063, the
    // last label of the first chunk, and Near(b, 4) is 8064, the first of the second. A chain from
    // 0 to 9 therefore crosses the border. On a smaller FAT the same places are 100, 103 and 104.
    return (b.LabelsInFat() > 2 * kChunkLabels ? kChunkLabels - 4 : 100) + at;
}

// Directory 0 is the root. The name is the 11 bytes of a short entry, eight and three padded with
// blanks, so "A       TXT" turns up as /A.TXT in the expected texts.
void Entry(ImageBuilder& b, unsigned slot, const char* name, CLUSTER first) {
    b.SetDirectoryEntry(0, slot, ShortEntry{name, testing::ATTR_ARCHIVE, first, 512});
}

// One kind of layout and what the check must answer to it. `what` is handed the builder that
// `layOut` filled, because cluster numbers and the label count differ from volume to volume.
struct CheckCase {
    const char* name;
    std::function<void(ImageBuilder&)> layOut;
    CheckVerdict verdict;
    const char* advice;
    std::function<std::string(const ImageBuilder&)> what;
};

// GoogleTest finds PrintTo by argument-dependent lookup, so it must stay in the namespace of the
// type. Without it a failure would show the raw bytes of the parameter.
void PrintTo(const VolumeKind& kind, std::ostream* out) {
    *out << kind.name;
}
void PrintTo(const CheckCase& c, std::ostream* out) {
    *out << c.name;
}

std::string Num(CLUSTER c) {
    return std::to_string(c);
}

const CheckCase kCases[] = {
    {"Sound",
     [](ImageBuilder& b) {
         // Neither the jump from 1 to 9 nor a bad cluster that no chain uses is damage.
         b.SetChain({Near(b, 0), Near(b, 1), Near(b, 9)});
         Entry(b, 0, "A       TXT", Near(b, 0));
         b.SetChain({Near(b, 5)});
         Entry(b, 1, "B       TXT", Near(b, 5));
         b.MarkBad(Near(b, 7));
     },
     CheckVerdict::kSound, "", [](const ImageBuilder&) { return std::string(); }},
    {"CrossLinkedChains",
     [](ImageBuilder& b) {
         // Both chains end in Near 8, whose own label is a plain end of chain; the fault is only
         // that two labels lead to it. Each chain has an entry, so neither counts as lost.
         b.SetChain({Near(b, 0), Near(b, 1), Near(b, 8)});
         b.SetChain({Near(b, 10), Near(b, 8)});
         Entry(b, 0, "A       TXT", Near(b, 0));
         Entry(b, 1, "B       TXT", Near(b, 10));
     },
     CheckVerdict::kDamaged, "run fsck.fat first",
     [](const ImageBuilder& b) {
         return "clusters " + Num(Near(b, 1)) + " and " + Num(Near(b, 10)) +
                " both lead to cluster " + Num(Near(b, 8)) + " (cross-linked chains)";
     }},
    {"LabelOutOfRange",
     [](ImageBuilder& b) {
         b.SetChain({Near(b, 0), Near(b, 1)});
         // Labels are counted from 0, so LabelsInFat() is the lowest number past the last cluster,
         // the tightest case for the range test. It has to be set after SetChain, which writes the
         // label of this cluster too.
         b.SetLabel(Near(b, 1), b.LabelsInFat());
         Entry(b, 0, "A       TXT", Near(b, 0));
     },
     CheckVerdict::kDamaged, "run fsck.fat first",
     [](const ImageBuilder& b) {
         return "cluster " + Num(Near(b, 1)) + " holds the FAT label " + HexText(b.LabelsInFat()) +
                ", which names no cluster of the volume";
     }},
    {"ChainIntoFree",
     [](ImageBuilder& b) {
         b.SetChain({Near(b, 0), Near(b, 1)});
         // Nothing gives Near 20 a label, so it is still free when the chain runs into it.
         b.SetLabel(Near(b, 1), Near(b, 20));
         Entry(b, 0, "A       TXT", Near(b, 0));
     },
     CheckVerdict::kDamaged, "run fsck.fat first",
     [](const ImageBuilder& b) {
         return "the chain through cluster " + Num(Near(b, 1)) + " runs into free cluster " +
                Num(Near(b, 20));
     }},
    {"ChainIntoBad",
     [](ImageBuilder& b) {
         b.SetChain({Near(b, 0), Near(b, 1)});
         b.SetLabel(Near(b, 1), Near(b, 20));
         // The layout of ChainIntoFree but for this mark, which must change the word in the text
         // from free to bad.
         b.MarkBad(Near(b, 20));
         Entry(b, 0, "A       TXT", Near(b, 0));
     },
     CheckVerdict::kDamaged, "run fsck.fat first",
     [](const ImageBuilder& b) {
         return "the chain through cluster " + Num(Near(b, 1)) + " runs into bad cluster " +
                Num(Near(b, 20));
     }},
    {"Loop",
     [](ImageBuilder& b) {
         b.SetChain({Near(b, 0)});
         Entry(b, 0, "A       TXT", Near(b, 0));
         b.SetChain({Near(b, 3), Near(b, 12), Near(b, 6)});
         // Closes the ring 3, 12, 6, 3. Each of its clusters is led to exactly once, so there is
         // no cross-link to report and no first cluster either; the text names the lowest of the
         // three.
         b.SetLabel(Near(b, 6), Near(b, 3));
     },
     CheckVerdict::kDamaged, "run fsck.fat first",
     [](const ImageBuilder& b) {
         return "the chain through cluster " + Num(Near(b, 3)) + " loops back on itself";
     }},
    {"LostChains",
     [](ImageBuilder& b) {
         b.SetChain({Near(b, 0)});
         Entry(b, 0, "A       TXT", Near(b, 0));
         b.SetChain({Near(b, 6), Near(b, 7)});
         // With the pair at 6 and 7 this makes three lost clusters but two lost chains, and the
         // text counts chains.
         b.SetChain({Near(b, 9)});
     },
     CheckVerdict::kDamaged, "run fsck.fat first",
     [](const ImageBuilder& b) {
         return "2 cluster chains in use by no file (lost chains, the first at cluster " +
                Num(Near(b, 6)) + ")";
     }},
    {"EntryInsideAChain",
     [](ImageBuilder& b) {
         b.SetChain({Near(b, 0), Near(b, 5)});
         Entry(b, 0, "A       TXT", Near(b, 0));
         // The labels alone are faultless here: only the entry shows the damage, by starting at a
         // cluster that another one leads to.
         Entry(b, 1, "B       TXT", Near(b, 5));
     },
     CheckVerdict::kDamaged, "run fsck.fat first",
     [](const ImageBuilder& b) {
         return "/B.TXT starts at cluster " + Num(Near(b, 5)) +
                ", inside another chain (cross-linked)";
     }},
    {"TwoEntriesOneChain",
     [](ImageBuilder& b) {
         b.SetChain({Near(b, 0), Near(b, 5)});
         Entry(b, 0, "A       TXT", Near(b, 0));
         // The second entry in directory order gets the blame, as the first has already taken the
         // chain start.
         Entry(b, 1, "B       TXT", Near(b, 0));
     },
     CheckVerdict::kDamaged, "run fsck.fat first",
     [](const ImageBuilder& b) {
         return "/B.TXT starts at cluster " + Num(Near(b, 0)) +
                ", where another entry starts too (cross-linked)";
     }},
    {"EntryOnAFreeCluster", [](ImageBuilder& b) { Entry(b, 0, "A       TXT", Near(b, 4)); },
     CheckVerdict::kDamaged, "run fsck.fat first",
     [](const ImageBuilder& b) { return "/A.TXT starts at free cluster " + Num(Near(b, 4)); }},
    {"EntryOnABadCluster",
     [](ImageBuilder& b) {
         b.MarkBad(Near(b, 4));
         Entry(b, 0, "A       TXT", Near(b, 4));
     },
     CheckVerdict::kDamaged, "run fsck.fat first",
     [](const ImageBuilder& b) { return "/A.TXT starts at bad cluster " + Num(Near(b, 4)); }},
    {"FatCopiesDiffer", [](ImageBuilder& b) { b.SetLabelInCopy(1, Near(b, 30), b.EndOfChain()); },
     CheckVerdict::kDamaged, "run fsck.fat first, then tidyfat",
     [](const ImageBuilder& b) {
         // The first byte that differs holds a part of the label.
         const std::uint64_t bit = std::uint64_t{Near(b, 30)} * static_cast<unsigned>(b.FatType());
         // The difference is placed by byte, so the bit number is rounded down to a byte before it
         // is turned back into a cluster. For cluster 130 on FAT12 that is bit 1560, byte 195, and
         // 195 * 8 / 12 = 130 again. Copies are numbered from 0 in the builder but from 1 in the
         // text.
         return "FAT 2 differs from FAT 1 (first at the label of cluster " +
                std::to_string(bit / 8 * 8 / static_cast<unsigned>(b.FatType())) +
                "), as a run or a write that was cut short leaves them";
     }},
};

class CheckVolumeTest : public testing::EngineTest,
                        public ::testing::WithParamInterface<std::tuple<VolumeKind, CheckCase>> {
  protected:
    void SetUp() override {
        EngineTest::SetUp();
        // The name function outlives a test, and one left set would change the names in the
        // expected texts.
        SetCheckNameText(nullptr);
    }
};

TEST_P(CheckVolumeTest, FindsWhatTheLabelsAndEntriesSay) {
    const auto& [kind, c] = GetParam();
    ImageBuilder builder(kind.geometry);
    c.layOut(builder);
    {
        // The volume lives in its own block so that it is gone before the budget is looked at
        // below.
        TestVolume volume(builder, true);
        const CheckResult result = CheckVolume(volume.Handle(), kind.geometry.totalSectors);
        EXPECT_EQ(result.verdict, c.verdict) << result.what;
        EXPECT_EQ(result.what, c.what(builder));
        EXPECT_EQ(result.advice, c.advice);
    }
    EXPECT_EQ(GetMemoryBudgetInUse(), 0u) << "the marks give their budget back";
}

INSTANTIATE_TEST_SUITE_P(Cases, CheckVolumeTest,
                         ::testing::Combine(::testing::ValuesIn(kVolumes),
                                            ::testing::ValuesIn(kCases)),
                         [](const auto& info) {
                             // Gives names such as FAT12_Sound. GoogleTest wants them unique and
                             // made of letters, digits and underscores, which binds the name
                             // fields of both tables.
                             return std::string(std::get<0>(info.param).name) + "_" +
                                    std::get<1>(info.param).name;
                         });

class CheckVolumeBudgetTest : public testing::EngineTest,
                              public ::testing::WithParamInterface<VolumeKind> {};

// The bits per cluster come out of the budget when they fit it; a budget
// lowered below them (to 0: every read from the volume) still lets the check
// run, holding them outside it.
TEST_P(CheckVolumeBudgetTest, MarksTakeTheirBitsFromTheBudgetWhenTheyFit) {
    ImageBuilder builder(GetParam().geometry);
    builder.SetChain({10, 11});
    Entry(builder, 0, "A       TXT", 10);
    TestVolume volume(builder, true);
    const std::uint32_t labels = builder.LabelsInFat();
    const std::uint64_t needed = check::ClusterMarks::BytesFor(labels);
    // Two bits per label, taken in whole 64-bit words: 100 labels make (100 + 63) / 64 = 2 groups
    // of 16 bytes, so 32 bytes.
    EXPECT_EQ(needed, (std::uint64_t{labels} + 63) / 64 * 16);
    // Nothing, one byte short and an exact fit. The middle one shows that the marks never take a
    // part of what they need.
    for (const std::uint64_t budget : {std::uint64_t{0}, needed - 1, needed}) {
        BudgetScope scope(budget);
        {
            // With false, Reserve fails when the budget is too small; with true, below, it
            // succeeds but leaves the budget untouched. Each object has its own block, so the
            // first has returned its share before the second asks.
            check::ClusterMarks marks;
            EXPECT_EQ(marks.Reserve(labels, false), budget >= needed) << budget;
            EXPECT_EQ(GetMemoryBudgetInUse(), budget >= needed ? needed : 0) << budget;
        }
        {
            check::ClusterMarks marks;
            EXPECT_TRUE(marks.Reserve(labels, true)) << budget;
            EXPECT_EQ(GetMemoryBudgetInUse(), budget >= needed ? needed : 0) << budget;
        }
        EXPECT_EQ(GetMemoryBudgetInUse(), 0u);
        const CheckResult result = CheckVolume(volume.Handle(), GetParam().geometry.totalSectors);
        EXPECT_EQ(result.verdict, CheckVerdict::kSound) << budget << ": " << result.what;
    }
}

// Beyond the default budget the marks are not held whatever the budget is: no
// FAT volume needs them (the largest FAT32 volume needs the default, 64 MiB).
TEST(ClusterMarks, BeyondTheDefaultBudgetNothingIsHeld) {
    // This is 2^28 - 9 labels; adding 63 and dividing by 64 gives 2^22 groups, and 16 bytes for
    // each make 2^26 bytes, or 64 MiB.
    const std::uint32_t largest = 0x0FFFFFF7;  // clusters 2 to 0x0FFFFFF6
    EXPECT_EQ(check::ClusterMarks::BytesFor(largest), DEFAULT_MEMORY_BUDGET);
    BudgetScope scope(0);
    check::ClusterMarks marks;
    // This many labels would take 1 GiB, which is refused even though holding outside the budget
    // is allowed.
    EXPECT_FALSE(marks.Reserve(0xFFFFFFFF, true));
    EXPECT_EQ(GetMemoryBudgetInUse(), 0u);
}

// A FAT held in memory gives way to the marks: it only spares reads.
TEST_P(CheckVolumeBudgetTest, TheFatHeldInMemoryGivesWayToTheMarks) {
    ImageBuilder builder(GetParam().geometry);
    builder.SetChain({10, 11});
    Entry(builder, 0, "A       TXT", 10);
    TestVolume volume(builder, true);
    const std::uint64_t needed = check::ClusterMarks::BytesFor(builder.LabelsInFat());
    BudgetScope budget(std::uint64_t{64} << 20);
    CLUSTER label = 0;
    // Reading one label is enough to bring the FAT into memory. The assertion on `held` keeps the
    // test from passing with nothing there to give way.
    ASSERT_EQ(GetNthCluster(volume.Handle(), 10, &label), TRUE);
    const std::uint64_t held = GetMemoryBudgetInUse();
    ASSERT_GT(held, 0u) << "the FAT is held in memory";
    // One byte less than the FAT and the marks need together, so the marks fit only once the FAT
    // is let go.
    SetMemoryBudget(held + needed - 1);
    const CheckResult result = CheckVolume(volume.Handle(), GetParam().geometry.totalSectors);
    EXPECT_EQ(result.verdict, CheckVerdict::kSound) << result.what;
    EXPECT_EQ(GetMemoryBudgetInUse(), 0u) << "the FAT was let go for the marks";
}

// Serves both TEST_P bodies of this fixture, the one above the ClusterMarks test included.
INSTANTIATE_TEST_SUITE_P(Volumes, CheckVolumeBudgetTest, ::testing::ValuesIn(kVolumes),
                         [](const auto& info) { return std::string(info.param.name); });

// Keeps only the first byte, in brackets, so its result cannot be taken for the name the check
// makes itself.
std::string Bracketed(std::string_view name, std::string_view, std::uint8_t) {
    return "[" + std::string(name.substr(0, 1)) + "]";
}

// Entries are named by the host's text when it gives one, else by their bytes.
TEST(CheckNameText, TheHostNamesTheEntries) {
    ImageBuilder builder(DefaultGeometry(FAT16));
    // A first byte of 0x05 stands for 0xE5 in a FAT entry, since 0xE5 itself marks a deleted one.
    // The literal is split because A, B and C are hex digits and would be read as part of the
    // escape. Cluster 3000 is free, which makes the check name the entry.
    builder.SetDirectoryEntry(0, 0,
                              ShortEntry{"\x05"
                                         "ABC    TXT",
                                         testing::ATTR_ARCHIVE, 3000, 0});
    TestVolume volume(builder, true);
    SetCheckNameText(nullptr);
    EXPECT_EQ(CheckVolume(volume.Handle(), builder.Geometry().totalSectors).what,
              "/\xE5"
              "ABC.TXT starts at free cluster 3000");
    // The host's function is given the stored 0x05, while the check's own text above has it turned
    // into 0xE5.
    SetCheckNameText(Bracketed);
    EXPECT_EQ(CheckVolume(volume.Handle(), builder.Geometry().totalSectors).what,
              "/[\x05] starts at free cluster 3000");
    SetCheckNameText(nullptr);
}

}  // namespace
}  // namespace tidyfat
