/*
 * Builds small FAT images with mtools, records what a user would find on them, and checks that an
 * image still holds the same after fsck.fat has repaired it. A case starts from a pristine image:
 * its listing, attributes, contents and raw bytes are taken first, then the engine runs without a
 * fault on a copy. The transfer counts and log of that run feed the functions that pick where
 * later runs are broken off. File sizes and bytes come from generators with fixed seeds, so the
 * order of the building steps is part of the volume's layout.
 */
#include "tests/proof/proof_volume.h"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <random>
#include <sstream>
#include <stdexcept>

#include "engine/volume/rdwr_handle.h"
#include "tests/support/mtools_image.h"
#include "tests/support/scratch_files.h"
#include "tests/support/volume_snapshot.h"

namespace tidyfat::proof {
namespace {

using testing::CommandResult;
using testing::Mtools;
using testing::ShellQuote;

// Sizes in KiB that give each FAT type its minimum cluster count or a little
// more with one sector per cluster: a FAT type follows from the cluster count.
unsigned KibFor(int fatType) {
    // At one 512-byte sector per cluster, 2200 KiB is 4400 sectors, which stays above FAT16's
    // minimum of 4085 clusters once the FATs and the root directory are taken off. 34000 KiB is
    // 68000 sectors, above FAT32's minimum of 65525.
    switch (fatType) {
        case 12:
            return 512;
        case 16:
            return 2200;
        default:
            return 34000;
    }
}

// Turns a non-zero exit status into an exception, so that a half-built volume does not reach a
// test. The arguments go on as given: callers quote paths that need it.
void Run(const std::string& tool, const std::string& image, const std::string& args) {
    const CommandResult result = Mtools(tool, image, args);
    if (result.exitStatus != 0) throw std::runtime_error(tool + " failed: " + result.output);
}

// Each byte takes one draw from the shared generator, so adding, dropping or resizing a file
// changes the contents, and often the sizes, of those put after it.
void Put(const std::string& image, const std::string& dospath, std::mt19937& random,
         std::size_t size) {
    testing::TempDir scratch;
    std::vector<std::uint8_t> bytes(size);
    for (auto& b : bytes) b = static_cast<std::uint8_t>(random());
    WriteImage(scratch.FilePath("upload"), bytes);
    Run("mcopy", image, ShellQuote(scratch.FilePath("upload")) + " " + ShellQuote(dospath));
}

// Used on listing lines and on content paths alike. A test file whose line or path holds both FSCK
// and REC would drop out of the comparison, so names on the volumes must avoid that pair.
bool IsRecoveredChain(const std::string& line) {
    // mdir: "FSCK0000 REC      2048 ..."; mattrib: "  A   ::/FSCK0000.REC"
    return line.find("FSCK") != std::string::npos && line.find("REC") != std::string::npos;
}

// The listing without lines of recovered chains and without the totals, which
// count them.
std::vector<std::string> Entries(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        if (line.empty() || IsRecoveredChain(line)) continue;
        if (line.find(" files ") != std::string::npos ||
            line.find("bytes free") != std::string::npos)
            continue;
        lines.push_back(line);
    }
    return lines;
}

// Free clusters of the volume (512-byte clusters), from mdir's last line.
unsigned long FreeClusters(const std::string& image) {
    const CommandResult listed = Mtools("mdir", image, "::/");
    const std::size_t at = listed.output.rfind("bytes free");
    if (listed.exitStatus != 0 || at == std::string::npos)
        throw std::runtime_error("mdir failed: " + listed.output);
    std::size_t begin = listed.output.rfind('\n', at);
    begin = begin == std::string::npos ? 0 : begin + 1;
    // mdir groups the digits with spaces, so they are gathered one by one: "499 712 bytes free"
    // gives 499712, and 499712 / 512 is 976 clusters.
    std::string digits;
    for (std::size_t i = begin; i < at; i++)
        if (listed.output[i] >= '0' && listed.output[i] <= '9') digits += listed.output[i];
    return std::stoul(digits) / 512;
}

// Fills every free cluster with files in ::/FILL; returns their paths in the
// order written.
std::vector<std::string> FillUp(const std::string& image, std::mt19937& random) {
    Run("mmd", image, "::/FILL");
    unsigned long free = FreeClusters(image) - 1;  // the directory's first cluster
    // Must outlive the loop: the files are written here one at a time but copied by a single mcopy
    // at the end.
    testing::TempDir scratch;
    std::vector<std::string> fill;
    std::string names;
    // Each 16 entries of the directory take one more cluster.
    for (unsigned long used = 0; used + (fill.size() + 3) / 16 < free;) {
        // The 3 stands for "." and ".." and the file about to be added: with 13 files present, (13
        // + 3) / 16 sets one cluster aside for the directory. The loop condition keeps this
        // subtraction above zero.
        const unsigned long room = free - used - (fill.size() + 3) / 16;
        const unsigned long clusters = std::min<unsigned long>(room, 4 + random() % 9);
        const std::string name = "F" + std::to_string(fill.size()) + ".DAT";
        // At most 299 bytes are cut off, less than a cluster, so the file still takes the planned
        // number: 4 clusters give 1749 to 2048 bytes, and even a single cluster leaves 213.
        std::vector<std::uint8_t> bytes(clusters * 512 - random() % 300);
        for (auto& b : bytes) b = static_cast<std::uint8_t>(random());
        WriteImage(scratch.FilePath(name), bytes);
        names += " " + ShellQuote(scratch.FilePath(name));
        fill.push_back("::/FILL/" + name);
        used += clusters;
    }
    Run("mcopy", image, names + " ::/FILL/");
    return fill;
}

// Fills every free cluster, then frees a few files spread over the fill.
void FillUpWithHoles(const std::string& image, std::mt19937& random) {
    const std::vector<std::string> fill = FillUp(image, random);
    std::string gone;
    // Takes files 3, 9, 15 and so on, so five fill files stay between one hole and the next.
    for (std::size_t i = 3; i < fill.size(); i += 6) gone += " " + ShellQuote(fill[i]);
    Run("mdel", image, gone);
}

}  // namespace

void BuildProofVolume(const std::string& image, int fatType, bool nearlyFull) {
    testing::MakeFatImage(image, fatType, KibFor(fatType), 1, "-n PROOF");
    std::mt19937 random(static_cast<unsigned>(fatType));
    // Fragmented files in the root and in SUB.
    (void)testing::FillFragmented(image, static_cast<unsigned>(fatType), 24, 512);
    // A file that never moves, among the others.
    Put(image, "::/PINNED.SYS", random, 1500);
    Run("mattrib", image, "+h +s ::/PINNED.SYS");
    // A directory below SUB, so that a move of SUB's first cluster rewrites a
    // "..", and enough entries that SUB needs a second cluster far from its first.
    Run("mmd", image, "::/SUB/INNER");
    for (int i = 0; i < 6; i++)
        Put(image, "::/SUB/INNER/IN" + std::to_string(i) + ".BIN", random, 300 + random() % 1800);
    // A 512-byte cluster holds 16 directory entries. ".", "..", INNER and these twelve files
    // already make 15, before the fragmented files in SUB are counted.
    for (int i = 0; i < 12; i++)
        Put(image, "::/SUB/LATE" + std::to_string(i) + ".TXT", random, 100 + random() % 900);
    // The name has 38 characters at 13 to a slot, so it takes three long-name slots and the short
    // entry, four entries in a row.
    Put(image, "::/SUB/INNER/a long name, so entries span slots.dat", random, 2600);
    // Holes among the data, for crunching and packing to close.
    for (const char* gone :
         {"::/FILE3.DAT", "::/FILE13.DAT", "::/SUB/FILE11.DAT", "::/SUB/LATE4.TXT"})
        Run("mdel", image, ShellQuote(gone));
    // Comes after the deletions, so the fill files can use those gaps too. Filling earlier would
    // leave the gaps open on a volume meant to be nearly full.
    if (nearlyFull) FillUpWithHoles(image, random);
}

// With `holeClusters` 8, FIRST takes clusters 2 to 21, HOLE 22 to 29, GAP 30 to 41 and SMALL 42 to
// 46. SPLIT needs 40 clusters: 12 in GAP's place, 30 to 41, and the other 28 from 47 to 74.
void BuildTightVolume(const std::string& image, unsigned holeClusters) {
    testing::MakeFatImage(image, 12, KibFor(12), 1, "-n TIGHT");
    std::mt19937 random(7);
    Put(image, "::/FIRST.DAT", random, 20 * 512);
    Put(image, "::/HOLE.DAT", random, holeClusters * 512);
    Put(image, "::/GAP.DAT", random, 12 * 512);
    Put(image, "::/SMALL.DAT", random, 5 * 512 - 100);
    Run("mdel", image, "::/GAP.DAT");
    Put(image, "::/SPLIT.DAT", random, 40 * 512 - 200);  // in GAP's place and on behind SMALL
    const std::vector<std::string> fill = FillUp(image, random);
    // HOLE goes last, because SPLIT or the fill files would take its clusters if it were freed
    // sooner.
    Run("mdel", image, "::/HOLE.DAT " + ShellQuote(fill.back()));
}

Reference TakeReference(const std::string& image) {
    Reference reference;
    // -a lists hidden files too; without it PINNED.SYS would be missing from the listing.
    const CommandResult listed = Mtools("mdir", image, "-/ -a ::/");
    const CommandResult attributes = Mtools("mattrib", image, "-/ ::/");
    if (listed.exitStatus != 0 || attributes.exitStatus != 0)
        throw std::runtime_error("mdir or mattrib failed: " + listed.output + attributes.output);
    reference.listing = Entries(listed.output);
    reference.attributes = Entries(attributes.output);
    reference.contents = testing::ReadAllFiles(image);
    // erase returns the next element, since the iterator to the erased one is no longer valid.
    for (auto it = reference.contents.begin(); it != reference.contents.end();)
        it = IsRecoveredChain(it->first) ? reference.contents.erase(it) : std::next(it);
    return reference;
}

std::string RepairAndCompare(const std::string& image, const Reference& before) {
    // fsck.fat -a: 0 nothing to do, 1 repaired; a second pass must find nothing.
    CommandResult repair{};
    // An exit status of 1 leads to another pass, so 1 followed by 0 counts as repaired, while 1
    // three times is reported as a failure.
    for (int pass = 0; pass < 3; pass++) {
        repair = testing::RunCommand("fsck.fat -a " + ShellQuote(image));
        if (repair.exitStatus == 0) break;
        if (repair.exitStatus != 1) return "fsck.fat -a failed:\n" + repair.output;
    }
    if (repair.exitStatus != 0) return "not repaired in three passes:\n" + repair.output;

    Reference after;
    // An exception here becomes part of the returned text, so the caller can report it with the
    // fault that caused it.
    try {
        after = TakeReference(image);
    } catch (const std::exception& error) {
        return std::string("unreadable after repair: ") + error.what() + "\n" + repair.output;
    }
    std::string wrong;
    // The lines are compared in order, so entries that swap places in a directory count as a
    // change too.
    if (after.listing != before.listing) wrong += "the listing changed\n";
    if (after.attributes != before.attributes) wrong += "the attributes changed\n";
    for (const auto& [path, contents] : before.contents) {
        const auto found = after.contents.find(path);
        if (found == after.contents.end())
            wrong += path + " is lost\n";
        else if (found->second != contents)
            wrong += path + " changed\n";
    }
    // The loop above finds lost and changed files; this one finds files that were not there
    // before. Recovered chains are already out of both maps.
    for (const auto& [path, contents] : after.contents)
        if (!before.contents.count(path)) wrong += path + " appeared\n";
    if (!wrong.empty()) wrong += "fsck.fat -a said:\n" + repair.output;
    return wrong;
}

// The picks rise without repeats. For total 100 and count 6 the first stretch is 2 to 17 with
// offset 7, the second 18 to 33 with offset 8, so the result starts 1, 9, 26 and ends with 100. A
// total of 0 gives an empty list.
std::vector<unsigned long> Spread(unsigned long total, unsigned long count) {
    std::vector<unsigned long> picks;
    // The first, the last and `count` others would cover such a small total anyway. Past this test
    // total - 2 exceeds `count`, so each stretch holds at least one number and the remainder below
    // does not divide by zero.
    if (total <= count + 2 || ExhaustiveSweep()) {
        for (unsigned long n = 1; n <= total; n++) picks.push_back(n);
        return picks;
    }
    picks.push_back(1);
    for (unsigned long i = 0; i < count; i++) {
        const unsigned long low = 2 + i * (total - 2) / count;
        const unsigned long high = 2 + (i + 1) * (total - 2) / count;  // exclusive
        const unsigned long offset = (i * 2654435761UL + 7) % (high - low);
        picks.push_back(low + offset);
    }
    picks.push_back(total);
    return picks;
}

std::vector<unsigned long> CutPoints(const std::string& image,
                                     const std::vector<testing::Transfer>& log,
                                     unsigned long count) {
    std::vector<unsigned long> cuts;
    unsigned long writes = 0;
    for (const testing::Transfer& t : log) writes += t.write;
    // Passing the total as the count too makes Spread return every write.
    if (count == 0 || ExhaustiveSweep()) return Spread(writes, writes);

    const std::vector<std::uint8_t> boot = testing::ReadFileBytes(image, 0, 512);
    if (boot.size() < 512) throw std::runtime_error("no boot sector in " + image);
    // Boot sector fields are little-endian: reserved sectors at 14, the FAT12/16 FAT size at 22,
    // and the FAT32 size at 36, which applies when the field at 22 is zero. The top byte is
    // widened before its shift because a value of 128 or more would not fit an int.
    const SECTOR fatStart = boot[14] | (boot[15] << 8);
    const SECTOR fat16Size = boot[22] | (boot[23] << 8);
    const SECTOR fatSize =
        fat16Size != 0 ? fat16Size
                       : boot[36] | (boot[37] << 8) | (boot[38] << 16) | (SECTOR{boot[39]} << 24);

    std::vector<unsigned long> telling;  // writes that change what a user sees, and their next
    unsigned long n = 0;
    for (const testing::Transfer& t : log) {
        if (!t.write) continue;
        n++;
        // With the FAT starting at sector 1 and 3 sectors long, sectors 1 to 3 are the first FAT,
        // and a FAT write from sector 4 on belongs to a further copy.
        const bool otherFat = t.area == WR_FAT && t.lsect >= fatStart + fatSize;
        if (t.area == WR_DATA || otherFat) continue;
        // The write may already be listed as the follower of the one before: if 5 and 6 both
        // qualify, 5 adds 5 and 6, then 6 adds just 7. The list so stays ascending without
        // repeats, and the next test keeps it within the last write.
        if (telling.empty() || telling.back() != n) telling.push_back(n);
        if (n < writes) telling.push_back(n + 1);
    }
    // Spread counts from 1, so its picks are positions in `telling`, not write numbers.
    for (const unsigned long i : Spread(telling.size(), count)) cuts.push_back(telling[i - 1]);
    // Brings in the first and the last write of the run whatever their area. These can repeat
    // picks from above, hence the sort and unique.
    for (const unsigned long w : Spread(writes, 4)) cuts.push_back(w);
    std::sort(cuts.begin(), cuts.end());
    cuts.erase(std::unique(cuts.begin(), cuts.end()), cuts.end());
    return cuts;
}

bool ExhaustiveSweep() {
    const char* value = std::getenv("TIDYFAT_PROOF_EXHAUSTIVE");
    // Just the value 1 turns the sweep on; unset, empty, "0" or "true" leave it off.
    return value != nullptr && std::string(value) == "1";
}

void WriteImage(const std::string& path, const std::vector<std::uint8_t>& bytes) {
    // Truncating matters when an image is reset: a longer old file would otherwise keep its tail.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
    if (!out) throw std::runtime_error("cannot write " + path);
}

std::vector<std::uint8_t> ReadImage(const std::string& path) {
    // Opened at its end, so that tellg gives the size. The check after the read catches a file
    // that yields fewer bytes than that.
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    if (!in) throw std::runtime_error("cannot read " + path);
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(in.tellg()));
    in.seekg(0);
    in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    if (!in) throw std::runtime_error("cannot read " + path);
    return bytes;
}

std::vector<ProofCase> ProofCases() {
    std::vector<ProofCase> cases;
    // Three types with six methods make 18 cases, and the nearly full FAT12 adds 6, so 24 in all.
    for (int fatType : {12, 16, 32})
        for (int method = 1; method <= 6; method++) cases.push_back({fatType, false, method});
    for (int method = 1; method <= 6; method++) cases.push_back({12, true, method});
    return cases;
}

// GoogleTest wants unique names of letters, digits and underscores; all three fields go in, so no
// two cases share one.
std::string ProofCaseName(const ::testing::TestParamInfo<ProofCase>& info) {
    return "fat" + std::to_string(info.param.fatType) + (info.param.nearlyFull ? "_full" : "") +
           "_m" + std::to_string(info.param.method);
}

// The engine works on `image` and leaves `pristine` as built, so callers can still read the boot
// sector there and reset `image` from `start`. The result in `whole` is not checked here, so
// callers must do that before they rely on its counts. Both paths lie in `scratch`, which has to
// outlive their use.
ProofStart StartProofCase(const testing::TempDir& scratch, const ProofCase& c) {
    ProofStart ready;
    ready.pristine = scratch.FilePath("pristine.img");
    ready.image = scratch.FilePath("run.img");
    BuildProofVolume(ready.pristine, c.fatType, c.nearlyFull);
    ready.before = TakeReference(ready.pristine);
    ready.start = ReadImage(ready.pristine);
    WriteImage(ready.image, ready.start);
    ready.whole = testing::RunEngine(ready.image, c.method);
    return ready;
}

}  // namespace tidyfat::proof
