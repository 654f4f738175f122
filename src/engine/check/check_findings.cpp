/*
 * Decides, for each kind of finding, whether the volume is refused and what the user is told to do
 * about it. Both decisions come from one constant table with a row per finding, and the numeric
 * value of the finding is the index of its row. A compile-time check ties the table to the enum,
 * so the lookup needs neither a search nor a bounds test at run time. Judge in check_common.h asks
 * Refuses first and fetches the advice only for a refused finding; an accepted one becomes a sound
 * result and the check goes on.
 */
#include "engine/check/check_findings.h"

#include <cstddef>
#include <iterator>

namespace tidyfat::check {
namespace {

// Shared by the rows whose whole advice is this text. Rows that need a further or different step
// spell out their own, so a change of wording here does not reach them.
constexpr const char* kFsckFirst = "run fsck.fat first";

// One row of the table. The rows are constant data, so the texts are string literals that live as
// long as the program.
struct FindingRule {
    // Repeats the row's index as a name; RulesInOrder compares the two.
    Finding finding;
    // Changing this to false does more than silence a message: Judge then returns sound and its
    // caller carries on. The walks in CheckChains, for instance, follow labels without a range
    // test of their own because kLabelOutOfRange has already ended the check.
    bool refuses;
    // Accepted rows hold an empty string, not a null pointer, because AdviceFor builds a
    // std::string from this field whatever the row says.
    const char* advice;  // for a refused finding
    // The grounds for the decision, kept beside it for whoever changes the row; neither Refuses
    // nor AdviceFor hands it out.
    const char* reason;
};

// Every kind of finding of fsck.fat -n (dosfstools 4.2), decided once. A finding
// refuses the volume when a run could change a file, stop half-way with the
// file system found damaged, or leave the volume worse for fsck.fat; it is
// accepted when the engine neither reads nor writes what is wrong, so that
// fsck.fat finds the same after a run as before.
constexpr FindingRule kRules[] = {
    {Finding::kBootLayout, true, kFsckFirst,
     "every sector the engine reads or writes is placed by these sizes; fsck.fat gives up on "
     "them or reads another layout"},
    {Finding::kFatHead, true, kFsckFirst,
     "the sectors at the FAT start are no FAT (a damaged reserved-sector count puts them in "
     "the data area): the engine would read file data as labels and, at the end, copy them "
     "over the other FATs. fsck.fat gives up when the bits above the media byte are not all "
     "set, and 4.2 does not compare the media byte itself"},
    {Finding::kMediaMismatch, true,
     "set the boot sector's media byte (offset 21) and the first byte of every FAT to the same "
     "value, then run tidyfat",
     "a FAT whose first byte is not the boot sector's media byte may belong to another layout "
     "than the one the boot sector describes; fsck.fat 4.2 does not compare them and does not "
     "mend it, mtools refuses such a volume"},
    {Finding::kFatCopiesDiffer, true, "run fsck.fat first, then tidyfat",
     "fsck.fat picks one copy and may take the second; the engine works on the first and "
     "copies it over the others at the end, which destroys the copy fsck.fat would trust. A "
     "run that was cut short leaves the copies so"},
    {Finding::kDirty, true, kFsckFirst,
     "the system that holds the volume marks it so while it is mounted, and leaves the mark "
     "after an unclean end: writes of that system would cross the engine's, and its FAT and "
     "directories may be half updated"},
    {Finding::kLabelOutOfRange, true, kFsckFirst,
     "the engine would follow the chain off the FAT; fsck.fat ends the file there"},
    {Finding::kChainIntoFree, true, kFsckFirst,
     "fsck.fat ends the file at the free cluster; the engine would stop with the file system "
     "damaged half-way, or move a free cluster as part of the file"},
    {Finding::kChainIntoBad, true, kFsckFirst,
     "fsck.fat stops on the chain; the engine would move the bad cluster as file data"},
    {Finding::kCrossLinked, true, kFsckFirst,
     "moving a shared cluster rewrites one of its referrers; the other is left naming a freed "
     "or foreign cluster, and fsck.fat truncates one of the files"},
    {Finding::kChainLoop, true, kFsckFirst, "the chain has no end for the engine to move"},
    {Finding::kLostChain, true, kFsckFirst,
     "no entry owns these clusters, so no move can keep an owner right; fsck.fat frees them"},
    {Finding::kFirstClusterOutside, true, kFsckFirst,
     "the entry names no cluster: the engine would fail on it or read outside the volume"},
    {Finding::kDirectoryWithoutChain, true, kFsckFirst,
     "a directory without clusters names the root for fsck.fat, which deletes it"},
    {Finding::kDotEntries, true, kFsckFirst,
     "a move of a directory rewrites its \".\" and its subdirectories' \"..\" found by their "
     "exact names; fsck.fat moves a damaged one down and makes a new one"},
    {Finding::kEntryBehindEndMark, true,
     "fsck.fat does not mend this; move the directory's files into a new directory, then run "
     "tidyfat",
     "fsck.fat reads entries behind a never-used slot, the engine's walks stop there: a move "
     "would leave the entry naming the old cluster"},
    {Finding::kHiddenLabelEntry, true,
     "fsck.fat does not mend this; clear the entry's volume-label bit, then run tidyfat",
     "fsck.fat reads a hidden or system file there, but the engine does not keep clusters of "
     "entries with the volume-label bit in place"},
    {Finding::kDirectoryTooLarge, true, kFsckFirst,
     "FAT allows a directory 65536 entries; the engine's walks fail on more"},
    {Finding::kFSInfoSignature, true, kFsckFirst,
     "the engine rewrites the free-cluster hint in this sector, which would overwrite whatever "
     "lies there"},
    {Finding::kNoFSInfoSector, true, "let fsck.fat -r create the FSInfo sector, then run tidyfat",
     "the engine rewrites the free-cluster hint in the sector the boot sector names as the "
     "FSInfo sector; without one it would write into a sector of the reserved area that holds "
     "something else. fsck.fat creates one only when asked interactively"},
    {Finding::kFreeHintOutside, true,
     "set the hint (offset 492 of the FSInfo sector) to 0xFFFFFFFF, no hint, then run tidyfat",
     "the engine starts its free-space searches at the hint; from beyond the last cluster they "
     "find no free space, and the run stops half-way with the file system found damaged. "
     "fsck.fat neither reports nor mends it"},
    {Finding::kFileSizeAboveChain, false, "",
     "the engine moves chains whole and never reads sizes; fsck.fat's truncation to the chain "
     "gives the same file after a run as before"},
    {Finding::kChainAboveFileSize, false, "",
     "the clusters beyond the size move with the chain; fsck.fat frees them after a run as it "
     "would before"},
    {Finding::kDirectorySize, false, "", "the engine neither reads nor writes directory sizes"},
    {Finding::kFreeCount, false, "",
     "the engine never reads the count, and a run fills as many clusters as it frees, so the "
     "count stays as right or as wrong as it was"},
    {Finding::kFreeHint, false, "",
     "a hint inside the volume only starts the engine's searches, which pass clusters in use"},
    {Finding::kBackupBootDiffers, false, "",
     "the engine reads sector 0 only and writes no boot sector; fsck.fat calls this mostly "
     "harmless and leaves it"},
    {Finding::kVolumeLabel, false, "", "the engine neither reads nor writes volume labels"},
    {Finding::kShortName, false, "",
     "a run never looks entries up by name, and writes only first clusters into entries"},
    {Finding::kLongName, false, "", "the engine leaves long-name entries where and as they are"},
};

// The rules stand in the order of the findings, one each.
constexpr bool RulesInOrder() {
    // Catches a row that is swapped, repeated or left out before the end. Without the kDirty row,
    // for example, kLabelOutOfRange (value 5) would stand at index 4 and the result would be
    // false.
    for (std::size_t i = 0; i < std::size(kRules); i++)
        if (static_cast<std::size_t>(kRules[i].finding) != i) return false;
    // Catches rows missing at the end, which the loop cannot see: without the kLongName row,
    // indexes 0 to 27 still match, but 28 rows are not 28 + 1. The count rests on kLongName being
    // the last enumerator, so a new finding goes before it, or this line must name the new last
    // one.
    return std::size(kRules) == static_cast<std::size_t>(Finding::kLongName) + 1;
}
// Stops the build on a mismatch; otherwise a finding could silently get its neighbour's verdict
// and advice.
static_assert(RulesInOrder(), "one rule per finding, in the order of the findings");

// Expects one of the named enumerators, since the value is used as an index unchecked. The
// reference points into the constant table and stays valid.
const FindingRule& RuleFor(Finding finding) {
    return kRules[static_cast<std::size_t>(finding)];
}

}  // namespace

// True makes Judge report damage, false makes it return a sound result.
bool Refuses(Finding finding) {
    return RuleFor(finding).refuses;
}

// Returns a copy the caller owns, empty for an accepted finding.
std::string AdviceFor(Finding finding) {
    return RuleFor(finding).advice;
}

}  // namespace tidyfat::check
