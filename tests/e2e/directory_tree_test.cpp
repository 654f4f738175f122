// The directory tree walk on volumes that mkfs.fat made and mtools filled: the
// walk visits exactly the entries that `mdir -/ -a` lists, each once.

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <ostream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "engine/directory/dir_traversal.h"
#include "engine/directory/root_dir.h"
#include "engine/directory/tree_walk.h"
#include "engine/fat/fat_access.h"
#include "engine/fat/fat_layout.h"
#include "tests/support/engine_state.h"
#include "tests/support/mtools_image.h"
#include "tests/support/scratch_files.h"

namespace tidyfat {
namespace {

using Names = std::multiset<std::string>;

// Short names are padded with blanks to 8 and 3 columns; a field of blanks alone becomes empty.
std::string Trimmed(std::string text) {
    while (!text.empty() && text.back() == ' ') text.pop_back();
    return text;
}

// Changes ASCII letters only. Both the mdir names and the walked names pass through here, so a
// difference in case cannot make them unequal.
std::string Upper(std::string text) {
    for (char& c : text)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return text;
}

// "NAME.EXT" of an 8 + 3 short name, upper case.
std::string NameOf(const std::string& name, const std::string& ext) {
    const std::string base = Upper(Trimmed(name));
    const std::string extension = Upper(Trimmed(ext));
    // A blank extension gives no dot: "DOCS" stays "DOCS", while "S1" with "TXT" becomes "S1.TXT".
    return extension.empty() ? base : base + "." + extension;
}

// The short names `mdir -/ -a` lists, by directory ("::/", "::/BIG", ...).
std::map<std::string, Names> MdirListing(const std::string& image) {
    // -/ descends into subdirectories and -a includes hidden entries, which the walk meets as
    // well.
    const testing::CommandResult listed = testing::Mtools("mdir", image, "-/ -a ::/");
    if (listed.exitStatus != 0) throw std::runtime_error("mdir failed: " + listed.output);
    std::map<std::string, Names> listing;
    std::istringstream lines(listed.output);
    std::string line;
    std::string directory;
    // The variable directory is the state of this loop: empty before the first heading and after
    // the closing total, so lines there are ignored. Under a heading, lines that start with a
    // blank are not entries.
    while (std::getline(lines, line)) {
        if (line.rfind("Directory for ", 0) == 0) {
            // The heading text is 14 characters long, so the rest is the path, such as "::/BIG".
            directory = line.substr(14);
            // Indexing creates the key, so a directory is recorded even if no name follows.
            listing[directory];
        } else if (line.rfind("Total files listed", 0) == 0) {
            directory.clear();
        } else if (!directory.empty() && !line.empty() && line[0] != ' ') {
            // "NAME     EXT  <DIR> ..." : eight name columns, a space, three extension columns.
            if (line.size() < 12) throw std::runtime_error("odd mdir line: " + line);
            listing[directory].insert(NameOf(line.substr(0, 8), line.substr(9, 3)));
        }
    }
    return listing;
}

// One slot as the walk met it. The position serves to detect repeated visits and to find the
// directory that owns the slot.
struct Seen {
    DirectoryPosition pos;
    DirectoryEntry entry;
};

// Callback for the walk. *structure is the vector's address, and the position is copied by value,
// so the record does not depend on the walk's own object. An unreadable slot returns FAIL.
int Collector(RDWRHandle handle, DirectoryPosition* pos, void** structure) {
    auto* seen = static_cast<std::vector<Seen>*>(*structure);
    Seen slot{*pos, {}};
    if (!GetDirectory(handle, pos, &slot.entry)) return FAIL;
    seen->push_back(slot);
    return TRUE;
}

void WriteHostFile(const std::string& path, const std::string& contents) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << contents;
}

// Throws because a fatal gtest assertion would leave just this helper, and the test would go on
// with an incomplete tree.
void MustRun(const std::string& tool, const std::string& image, const std::string& args) {
    const testing::CommandResult run = testing::Mtools(tool, image, args);
    if (run.exitStatus != 0) throw std::runtime_error(tool + " " + args + ": " + run.output);
}

// The tree: long names, a directory of 230 entries over several clusters with
// deleted ones among them, nesting 20 deep, a hidden directory and file, a label.
void MakeTree(const std::string& image) {
    testing::TempDir host;
    MustRun("mmd", image,
            "::/BIG ::/DOCS ::/HIDDEN " + testing::ShellQuote("::/Long Directory Name"));
    std::string deep = "::";
    std::string levels;
    // Builds " ::/D1 ::/D1/D2 ..." with parents before children, so a single mmd call can create
    // the 20 levels in order.
    for (int level = 1; level <= 20; level++) {
        deep += "/D" + std::to_string(level);
        levels += " " + deep;
    }
    MustRun("mmd", image, levels);

    std::string big;
    // Odd numbers give 8.3 names that fit one slot. Even ones have 28 to 30 characters, which at
    // 13 per long-name slot take three slots plus the short entry. That makes 115 + 115 * 4 = 575
    // slots of 32 bytes, or 18400 bytes, well over the three clusters the test asks for.
    for (int i = 0; i < 230; i++) {
        const std::string name = i % 2 ? "S" + std::to_string(i) + ".TXT"
                                       : "long file name number " + std::to_string(i) + ".text";
        WriteHostFile(host.FilePath(name), name);
        big += " " + testing::ShellQuote(host.FilePath(name));
    }
    MustRun("mcopy", image, big + " ::/BIG/");
    // Deletes ten files, 0, 23, ... 207, five of them long-named. The names must be built as in
    // the loop above, and nothing is copied into BIG afterwards that could reuse the freed slots.
    for (int i = 0; i < 230; i += 23) {
        const std::string name = i % 2 ? "S" + std::to_string(i) + ".TXT"
                                       : "long file name number " + std::to_string(i) + ".text";
        MustRun("mdel", image, testing::ShellQuote("::/BIG/" + name));
    }

    const std::string readme = host.FilePath("Read Me First.txt");
    WriteHostFile(readme, "hello\n");
    const std::string secret = host.FilePath("SECRET.TXT");
    WriteHostFile(secret, "hidden\n");
    const std::string bottom = host.FilePath("bottom.dat");
    // 3000 bytes need more than one cluster in each of the layouts below.
    WriteHostFile(bottom, std::string(3000, 'x'));
    MustRun("mcopy", image, testing::ShellQuote(readme) + " ::/");
    MustRun("mcopy", image, testing::ShellQuote(readme) + " ::/DOCS/");
    MustRun("mcopy", image,
            testing::ShellQuote(secret) + " " + testing::ShellQuote("::/Long Directory Name/"));
    MustRun("mcopy", image, testing::ShellQuote(secret) + " ::/HIDDEN/");
    MustRun("mcopy", image, testing::ShellQuote(secret) + " ::/");
    MustRun("mcopy", image, testing::ShellQuote(bottom) + " " + testing::ShellQuote(deep + "/"));
    MustRun("mattrib", image, "+h ::/HIDDEN");
    MustRun("mattrib", image, "+h ::/SECRET.TXT");
    MustRun("mlabel", image, "::TIDYTEST");
}

struct Layout {
    int fatType;
    unsigned kib;
    unsigned spc;
};

void PrintTo(const Layout& c, std::ostream* os) {
    *os << "FAT" << c.fatType << " " << c.kib << " KiB, " << c.spc << " sectors per cluster";
}

class DirectoryTreeEndToEnd : public testing::EngineTest,
                              public ::testing::WithParamInterface<Layout> {};

INSTANTIATE_TEST_SUITE_P(Volumes, DirectoryTreeEndToEnd,
                         ::testing::Values(Layout{FAT12, 1440, 1}, Layout{FAT16, 8192, 2},
                                           Layout{FAT32, 40000, 1}),
                         [](const auto& info) {
                             // gtest accepts only letters, digits and underscores here, and names
                             // must be unique, so there can be one layout for each FAT type.
                             return "FAT" + std::to_string(info.param.fatType);
                         });

TEST_P(DirectoryTreeEndToEnd, WalkVisitsWhatMdirListsEachOnce) {
    const Layout layout = GetParam();
    testing::TempFile image;
    testing::MakeFatImage(image.Path(), layout.fatType, layout.kib, layout.spc);
    MakeTree(image.Path());
    const std::map<std::string, Names> listed = MdirListing(image.Path());
    // 230 files less ten deleted leave 220. These checks make sure the tree is as large and deep
    // as intended before the walk is judged by it.
    ASSERT_GT(listed.at("::/BIG").size(), 200u);
    ASSERT_TRUE(
        listed.count("::/D1/D2/D3/D4/D5/D6/D7/D8/D9/D10/D11/D12/D13/D14/D15/D16/D17/D18/"
                     "D19/D20"));
    ASSERT_TRUE(listed.count("::/HIDDEN"));
    ASSERT_GE(testing::ClustersOf(image.Path(), "::/BIG").size(), 3u);

    // Which directory each cluster belongs to, as mshowfat tells.
    std::map<CLUSTER, std::string> owner;
    for (const auto& [directory, names] : listed)
        for (const CLUSTER c : testing::ClustersOf(image.Path(), directory)) owner[c] = directory;

    RDWRHandle h = nullptr;
    ASSERT_EQ(InitReadSectors(image.c_str(), &h), TRUE);
    ASSERT_EQ(GetFatLabelSize(h), layout.fatType);
    std::vector<Seen> seen;
    void* context = &seen;
    // Passing the address of context gives Collector the pointer to a pointer that it unpacks.
    ASSERT_EQ(WalkDirectoryTree(h, Collector, &context), TRUE);

    std::map<std::string, Names> walked;
    std::set<std::pair<SECTOR, int>> positions;
    std::vector<std::string> labels;
    int checksum = -1;  // of the long-name group just passed
    int checked = 0;
    int deleted = 0;
    for (const Seen& slot : seen) {
        EXPECT_TRUE(positions.insert({slot.pos.sector, slot.pos.offset}).second)
            << "slot visited twice: " << slot.pos.sector << "/" << slot.pos.offset;
        std::string directory = "::/";
        // The root comes first because on FAT12 and FAT16 it lies before the data area and has no
        // cluster to look up.
        if (IsRootDirPosition(h, &slot.pos) != TRUE) {
            const CLUSTER cluster = DataSectorToCluster(h, slot.pos.sector);
            ASSERT_TRUE(owner.count(cluster)) << "slot in cluster " << cluster;
            directory = owner[cluster];
        }
        const DirectoryEntry& e = slot.entry;
        // Deleted slots must be tested first: deletion overwrites the first name byte but leaves
        // the attribute, so a deleted long-name slot would still look like a live one. The pending
        // checksum is dropped too, as its group is broken.
        if (IsDeletedLabel(e)) {
            deleted++;
            checksum = -1;
            continue;
        }
        if (IsLFNEntry(e)) {
            // The slots of one group carry the same checksum, so keeping the latest is enough.
            checksum = e.MilisecondStamp;  // byte 13: in a long-name slot, the checksum
            continue;
        }
        if (checksum != -1) {
            // The 11 bytes run from filename on into extension, which follows it directly.
            EXPECT_EQ(CalculateSFNCheckSum(&e), checksum) << std::string(e.filename, 11);
            checked++;
            checksum = -1;
        }
        const std::string name = NameOf(std::string(e.filename, 8), std::string(e.extension, 3));
        // Long-name slots must be gone by now, since their attribute 0x0F includes the label bit.
        // A label is kept out of walked because mdir does not list it as a file.
        if (IsVolumeLabel(e)) {
            EXPECT_EQ(directory, "::/");
            labels.push_back(name);
            continue;
        }
        walked[directory].insert(name);
    }
    // Multisets keep duplicates, so a name met twice in a directory differs from one listed once.
    EXPECT_EQ(walked, listed);
    EXPECT_EQ(listed.size(), 25u) << "root, BIG, DOCS, HIDDEN, the long-named one and 20 levels";
    EXPECT_GE(deleted, 10) << "the deleted files' slots are passed too";
    EXPECT_EQ(labels, std::vector<std::string>{"TIDYTEST"});
    // BIG alone still holds 115 - 5 = 110 long-named files.
    EXPECT_GT(checked, 100) << "long names checked against their short entries";

    DirectoryPosition label{};
    EXPECT_EQ(GetRootDirVolumeLabel(h, &label), TRUE);
    DirectoryEntry entry{};
    ASSERT_EQ(GetDirectory(h, &label, &entry), TRUE);
    // This is the raw name, with the blank extension still in place, unlike the trimmed one in
    // labels.
    EXPECT_EQ(std::string(entry.filename, 11), "TIDYTEST   ");
    CloseReadWriteSectors(&h);
}

}  // namespace
}  // namespace tidyfat
