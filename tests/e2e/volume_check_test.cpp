// The check before the first write, through the built tidyfat: volumes built
// with one fault each are refused with a message that names the fault, and not
// one byte of them is written; fsck.fat agrees that each is damaged. A sound
// volume of the same shape passes and is defragmented. Real volumes made by
// mkfs.fat and mtools, mutated one finding at a time, are refused or worked on
// as the table of findings decides, and fsck.fat says what it says of them.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cstdint>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "engine/fat/fat_layout.h"
#include "tests/support/image_builder.h"
#include "tests/support/image_compare.h"
#include "tests/support/mtools_image.h"
#include "tests/support/program_run.h"
#include "tests/support/scratch_files.h"
#include "tests/support/volume_snapshot.h"

namespace tidyfat {
namespace {

using testing::ATTR_DIRECTORY;
using testing::FileContents;
using testing::ImageBuilder;
using testing::ProgramRun;
using testing::ShellQuote;
using testing::ShortEntry;

// Names are the raw 11 bytes of a short entry, padded with blanks, without the separating dot. "."
// has to name the directory that holds it, so self is that directory's own first cluster.
ShortEntry Dot(CLUSTER self) {
    return {".          ", ATTR_DIRECTORY, self};
}
// A directory directly below the root gives its parent as cluster 0, so callers pass 0 there and
// the parent's first cluster at deeper levels.
ShortEntry DotDot(CLUSTER parent) {
    return {"..         ", ATTR_DIRECTORY, parent};
}

// A floppy: /FILE1.DAT in clusters 2, 3, 20 (fragmented), /DIR in 5 holding
// /DIR/FILE2.DAT in 6, 7, and /FILE3.DAT in 10, 11.
ImageBuilder SoundVolume() {
    // One sector per cluster here: a size of 3 * 512 fills a chain of three clusters exactly.
    // Chain lengths and file sizes agree, so the one fault a test adds later is not hidden behind
    // a size mismatch.
    ImageBuilder b(testing::DefaultGeometry(FAT12));
    b.SetChain({2, 3, 20});
    b.SetChain({5});
    b.SetChain({6, 7});
    b.SetChain({10, 11});
    b.SetDirectoryEntry(0, 0, ShortEntry{"FILE1   DAT", 0, 2, 3 * 512});
    b.SetDirectoryEntry(0, 1, ShortEntry{"DIR        ", ATTR_DIRECTORY, 5});
    b.SetDirectoryEntry(0, 2, ShortEntry{"FILE3   DAT", 0, 10, 2 * 512});
    // The first argument is the cluster of the directory that gets the entry, with 0 for the root.
    // "." and ".." take slots 0 and 1, so the first real file of /DIR goes into slot 2.
    b.SetDirectoryEntry(5, 0, Dot(5));
    b.SetDirectoryEntry(5, 1, DotDot(0));
    b.SetDirectoryEntry(5, 2, ShortEntry{"FILE2   DAT", 0, 6, 2 * 512});
    return b;
}

// FAT32: /FILE1.DAT in clusters 3, 4, 9 behind the root in 2.
ImageBuilder SoundFat32Volume() {
    ImageBuilder b(testing::DefaultGeometry(FAT32));
    b.SetChain({3, 4, 9});
    // Directory 0 means the root here too, although on FAT32 the root is itself a cluster chain.
    // The gap between 4 and 9 makes the file fragmented.
    b.SetDirectoryEntry(0, 0, ShortEntry{"FILE1   DAT", 0, 3, 3 * 512});
    return b;
}

// One fault and the sound volume it is applied to: the FAT32 one if fat32 is set, otherwise the
// floppy.
struct DamageCase {
    const char* name;
    std::function<void(ImageBuilder&)> damage;
    // The full text between the image path and the advice. It is compared whole, so a change of
    // wording in the program has to be repeated here.
    std::string what;
    bool fat32 = false;
};

TEST(VolumeCheck, RefusesDamagedVolumesAndWritesNothing) {
    const DamageCase cases[] = {
        {"chains joining", [](ImageBuilder& b) { b.SetLabel(10, 3); },
         "clusters 2 and 10 both lead to cluster 3 (cross-linked chains)"},
        {"two entries, one first cluster",
         [](ImageBuilder& b) {
             // Slot 2 held the entry of chain 10, 11, which now belongs to no file. The expected
             // message is still the cross-link, so this finding has to win over the lost chain.
             b.SetDirectoryEntry(0, 2, ShortEntry{"FILE3   DAT", 0, 2, 512});
         },
         "/FILE3.DAT starts at cluster 2, where another entry starts too (cross-linked)"},
        {"entry inside a chain",
         [](ImageBuilder& b) {
             // Cluster 3 is the middle of the chain 2, 3, 20, so no other entry starts there. That
             // sets this case apart from the one above, where both entries name cluster 2.
             b.SetDirectoryEntry(0, 2, ShortEntry{"FILE3   DAT", 0, 3, 512});
         },
         "/FILE3.DAT starts at cluster 3, inside another chain (cross-linked)"},
        {"looping chain", [](ImageBuilder& b) { b.SetLabel(20, 2); },
         "the chain through cluster 2 loops back on itself"},
        {"label out of range", [](ImageBuilder& b) { b.SetLabel(3, 0xF00); },
         "cluster 3 holds the FAT label 0xF00, which names no cluster of the volume"},
        {"chain into free space", [](ImageBuilder& b) { b.SetLabel(20, 30); },
         "the chain through cluster 20 runs into free cluster 30"},
        {"chain into a bad cluster",
         [](ImageBuilder& b) {
             // Cluster 20 was the end of FILE1.DAT's chain. Linking it to 30 lengthens the chain
             // by one cluster, and the mark on 30 turns the finding from a free cluster into a bad
             // one.
             b.SetLabel(20, 30);
             b.MarkBad(30);
         },
         "the chain through cluster 20 runs into bad cluster 30"},
        {"first cluster outside",
         [](ImageBuilder& b) {
             // The volume has 2847 clusters, numbered from 2, so 2848 is the last and 4000 lies
             // outside, though it still fits into a FAT12 label.
             b.SetDirectoryEntry(0, 2, ShortEntry{"FILE3   DAT", 0, 4000, 512});
         },
         "/FILE3.DAT names first cluster 4000, outside the volume"},
        {"no dot entry",
         [](ImageBuilder& b) {
             // An empty file takes the place of the "." entry. With first cluster 0 and size 0 it
             // brings no chain finding of its own.
             b.SetDirectoryEntry(5, 0, ShortEntry{"X       DAT", 0, 0, 0});
         },
         "directory /DIR has no \".\" entry"},
        {"dot names another cluster", [](ImageBuilder& b) { b.SetDirectoryEntry(5, 0, Dot(6)); },
         "the \".\" entry of directory /DIR names cluster 6 instead of 5"},
        {"dotdot names another cluster",
         [](ImageBuilder& b) { b.SetDirectoryEntry(5, 1, DotDot(10)); },
         "the \"..\" entry of directory /DIR names cluster 10 instead of its parent's 0"},
        {"directory without clusters",
         [](ImageBuilder& b) {
             // Slot 3 is the first one SoundVolume leaves unused. First cluster 0 is normal for an
             // empty file, but a directory needs a cluster for its "." and ".." entries.
             b.SetDirectoryEntry(0, 3, ShortEntry{"EMPTY      ", ATTR_DIRECTORY, 0});
         },
         "directory /EMPTY has no first cluster"},
        {"lost chain",
         [](ImageBuilder& b) {
             // No directory entry names cluster 40. The two clusters count as one lost chain,
             // named by its first cluster.
             b.SetChain({40, 41});
         },
         "1 cluster chain in use by no file (lost chains, the first at cluster 40)"},
        {"directory loop",
         [](ImageBuilder& b) {
             // UP names cluster 5, the cluster of the directory that holds it, so following it
             // would lead back into /DIR without end. The expected message reports the shared
             // first cluster instead.
             b.SetDirectoryEntry(5, 3, ShortEntry{"UP         ", ATTR_DIRECTORY, 5});
         },
         "/DIR/UP starts at cluster 5, where another entry starts too (cross-linked)"},
        {"sectors per cluster", [](ImageBuilder& b) { b.Patch(0, 13, {3}); },
         "the boot sector gives 3 sectors per cluster"},
        {"FAT too small", [](ImageBuilder& b) { b.PatchLE16(0, 22, 1); },
         "the FAT (1 sector) is too small for 2863 clusters of FAT12"},
        {"FAT32 layout, FAT12 cluster count",
         [](ImageBuilder& b) {
             // Offset 22 is the 16-bit FAT size, and zero there marks the FAT32 layout, which
             // keeps the size in 32 bits at offset 36. Writing 9 there keeps the FAT as large as
             // before, so the cluster count stays 2847, far below what FAT32 needs.
             b.PatchLE16(0, 22, 0);
             b.PatchLE32(0, 36, 9);
         },
         "FAT type does not fit the layout: 2847 clusters make FAT12, but the boot sector is "
         "laid out for FAT32"},
        {"no FSInfo sector", [](ImageBuilder& b) { b.PatchLE16(0, 48, 0xFFFF); },
         "the boot sector names sector 65535 as the FSInfo sector, outside the reserved sectors",
         true},
        {"FSInfo signature", [](ImageBuilder& b) { b.PatchLE32(1, 0, 0); },
         "sector 1 is no FSInfo sector", true},
        {"FAT32 root inside a chain", [](ImageBuilder& b) { b.SetLabel(9, 2); },
         "the root directory starts at cluster 2, inside another chain (cross-linked)", true},
    };
    for (const DamageCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from a newly built volume, so the faults do not add up.
        ImageBuilder builder = c.fat32 ? SoundFat32Volume() : SoundVolume();
        c.damage(builder);
        testing::TempFile image;
        builder.WriteTo(image.Path());
        const auto before = FileContents(image.Path());
        // The analysis makes the same check and is refused as a run is.
        const std::string problem = c.what + " \u2014 run fsck.fat first";
        // The same image serves the four modes in turn. Each mode ends in a blank because the
        // quoted path is appended directly to it.
        for (const char* mode : {"", "-n ", "-a ", "-a --json "}) {
            SCOPED_TRACE(mode);
            const ProgramRun run = testing::RunTidyfat(mode + ShellQuote(image.Path()));
            EXPECT_EQ(run.exitStatus, 1);
            // The conversion to std::string makes this a comparison of text; two const char
            // pointers would be compared by address. With --json the refusal goes to standard
            // output as an object, and standard error still carries the plain message.
            if (std::string(mode) == "-a --json ")
                EXPECT_EQ(nlohmann::json::parse(run.out),
                          (nlohmann::json{{"volume", image.Path()}, {"refused", problem}}));
            else
                EXPECT_EQ(run.out, "");
            EXPECT_EQ(run.err, "tidyfat: " + image.Path() + ": " + problem + "\n");
        }
        // One comparison after the four runs covers them all. The equality is inside EXPECT_TRUE
        // so that a failure does not print two whole images.
        EXPECT_TRUE(FileContents(image.Path()) == before) << "the image was written";
        EXPECT_NE(testing::FsckCheck(image.Path()).exitStatus, 0) << "fsck.fat finds no damage";
    }
}

TEST(VolumeCheck, PassesTheSoundVolumes) {
    // The braces hold copies of the two builders, and the loop variable is one more copy.
    for (ImageBuilder builder : {SoundVolume(), SoundFat32Volume()}) {
        SCOPED_TRACE(builder.FatType());
        testing::TempFile image;
        builder.WriteTo(image.Path());
        // An assertion, because the results below say nothing if the volume is already damaged
        // before the run.
        ASSERT_EQ(testing::FsckCheck(image.Path()).exitStatus, 0);
        const ProgramRun run = testing::RunTidyfat(ShellQuote(image.Path()));
        EXPECT_EQ(run.exitStatus, 0) << run.err;
        // Compared byte for byte, including the blank before the second line and the missing line
        // break after the final 1.
        EXPECT_EQ(run.out, "Defragmenting volume . . .\n Defragmenting volume . . .\n1");
        EXPECT_EQ(testing::FsckCheck(image.Path()).exitStatus, 0);
        // FILE1.DAT starts out fragmented on both volumes (2, 3, 20 and 3, 4, 9), so a consecutive
        // chain shows that the run moved clusters.
        EXPECT_TRUE(testing::IsConsecutive(testing::ClustersOf(image.Path(), "::/FILE1.DAT")));
    }
}

// What fsck.fat would not mend, tidyfat still cannot work on.
TEST(VolumeCheck, RefusesVolumesBeyondWhatItCanWorkOn) {
    // A chain of nested directories, `levels` deep below the root.
    const auto nested = [](unsigned levels) {
        // The nested directories are added to the sound floppy, whose own clusters end at 20.
        // Level n takes the single cluster 100 + n, so 129 levels use clusters 100 to 228 and meet
        // nothing already in place.
        ImageBuilder b = SoundVolume();
        CLUSTER parent = 0;
        for (unsigned level = 0; level < levels; level++) {
            const CLUSTER here = 100 + level;
            b.SetChain({here});
            // In the root, slots 0 to 2 are taken, so the first level goes into slot 3. In every
            // deeper directory slot 2 is the first one behind "." and "..".
            b.SetDirectoryEntry(parent, parent == 0 ? 3 : 2,
                                ShortEntry{"DEEP       ", ATTR_DIRECTORY, here});
            b.SetDirectoryEntry(here, 0, Dot(here));
            b.SetDirectoryEntry(here, 1, DotDot(parent));
            // The directory just made becomes the parent of the next level. The first pass used
            // parent 0, which is also the value ".." needs below the root.
            parent = here;
        }
        return b;
    };
    struct Case {
        const char* name;
        ImageBuilder builder;
        std::string what;  // empty: accepted
    };
    ImageBuilder longer = SoundVolume();
    // Offset 19 is the 16-bit count of all sectors. Only the claim is doubled, from 2880 to 5760;
    // the image file keeps its size.
    longer.PatchLE16(0, 19, 5760);
    // The full path of the first directory beyond the limit: 129 times "/DEEP", 645 characters.
    // The message has to name it without shortening.
    const std::string deepest = [] {
        std::string path;
        for (int i = 0; i < 129; i++) path += "/DEEP";
        return path;
    }();
    const Case cases[] = {
        {"128 levels", nested(128), ""},
        {"129 levels", nested(129),
         "the directory tree is deeper than 128 levels (at " + deepest +
             "), deeper than tidyfat can walk"},
        {"larger than its image", longer,
         "the file system (5760 sectors) is larger than what holds it (2880 sectors)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testing::TempFile image;
        c.builder.WriteTo(image.Path());
        const auto before = FileContents(image.Path());
        // The analysis first: it reads only, and is refused as the run is.
        for (const char* mode : {"-a ", ""}) {
            const ProgramRun run = testing::RunTidyfat(mode + ShellQuote(image.Path()));
            if (c.what.empty()) {
                EXPECT_EQ(run.exitStatus, 0) << mode << run.err;
                // An accepted volume is checked by its exit status alone. The run without -a may
                // rewrite the image, so the comparison with the bytes from before must not be
                // reached.
                continue;
            }
            EXPECT_EQ(run.exitStatus, 1) << mode;
            // These messages end without the advice to run fsck.fat, since a repair would not
            // change what they report. The whole of standard error is compared, so added advice
            // would fail the test.
            EXPECT_EQ(run.err, "tidyfat: " + image.Path() + ": " + c.what + "\n") << mode;
            EXPECT_TRUE(FileContents(image.Path()) == before) << mode;
        }
    }
}

// A volume made by mkfs.fat and filled by mtools: /A.DAT, /D.DAT fragmented
// around the hole of a deleted file, /DIR holding /DIR/C.DAT and a file with a
// long name, and the empty /EMPTY.TXT; with the few sums of its boot sector a
// mutation needs.
class RealVolume {
  public:
    // Makes the volume, reads its layout from the boot sector, then fills it. The layout fields
    // have to be set before the first Put, because the file sizes are given in clusters.
    RealVolume(int fatType, const std::string& image) : type_(fatType), image_(image) {
        // The sizes give each type a cluster count in its own range. 24576 KiB at 2 KiB per
        // cluster is about 12000 clusters, above the FAT12 limit of 4084; 40000 KiB at 512 bytes
        // is nearly 80000, above the 65524 of FAT16.
        const unsigned kib = fatType == FAT12 ? 1440 : fatType == FAT16 ? 24576 : 40000;
        const unsigned spc = fatType == FAT16 ? 4 : 1;
        testing::MakeFatImage(image, fatType, kib, spc, "-n TESTVOL");
        const auto boot = Bytes(0, 512);
        // Sectors are taken as 512 bytes throughout this class; the boot sector's own sector size
        // is not read.
        bytesPerCluster_ = boot[13] * 512u;
        reserved_ = LE(boot, 14, 2);
        fats_ = boot[16];
        const std::uint32_t rootEntries = LE(boot, 17, 2);
        // FAT32 leaves the 16-bit FAT size at zero and keeps the real one at offset 36.
        sectorsPerFat_ = LE(boot, 22, 2) != 0 ? LE(boot, 22, 2) : LE(boot, 36, 4);
        rootStart_ = reserved_ + fats_ * sectorsPerFat_;
        // The root's 32-byte entries are rounded up to whole sectors: 224 entries are 7168 bytes,
        // or 14 sectors. FAT32 has 0 root entries, so the data area starts directly behind the
        // FATs.
        dataStart_ = rootStart_ + (rootEntries * 32 + 511) / 512;
        rootCluster_ = fatType == FAT32 ? LE(boot, 44, 4) : 0;
        fsinfo_ = fatType == FAT32 ? LE(boot, 48, 2) : 0;
        media_ = boot[21];

        testing::TempDir scratch;
        // A fixed seed for each type gives the same file contents in every run of the test.
        std::mt19937 random(static_cast<unsigned>(fatType));
        // The sizes leave partly filled last clusters: A.DAT takes three clusters with 100 bytes
        // unused, and C.DAT needs a second cluster for a single byte.
        Put(scratch, "::/A.DAT", 3 * bytesPerCluster_ - 100, random);
        Put(scratch, "::/B.DAT", 2 * bytesPerCluster_, random);
        Mkdir("::/DIR");
        Put(scratch, "::/DIR/C.DAT", bytesPerCluster_ + 1, random);
        Put(scratch, "::/DIR/Long name.txt", 100, random);
        Put(scratch, "::/EMPTY.TXT", 0, random);
        // B.DAT is deleted only after other files lie behind it, which makes its two clusters a
        // hole. D.DAT needs five, so two go into the hole and three land further back.
        if (testing::Mtools("mdel", image, "::/B.DAT").exitStatus != 0)
            throw std::runtime_error("mdel failed");
        // mtools allocates from the FAT32 free-cluster hint; without one it
        // fills the hole first.
        if (fatType == FAT32) Patch(fsinfo_ * 512u + 492, {0xFF, 0xFF, 0xFF, 0xFF});
        Put(scratch, "::/D.DAT", 5 * bytesPerCluster_, random);
    }

    int Type() const { return type_; }
    const std::string& Image() const { return image_; }
    std::uint32_t ClusterBytes() const { return bytesPerCluster_; }
    std::uint8_t Media() const { return media_; }
    // Meaningful on FAT32 only: elsewhere fsinfo_ is 0 and this would be the offset of the boot
    // sector.
    std::uint64_t FSInfoOffset() const { return fsinfo_ * 512u; }
    // Sector 6 is the usual place of the FAT32 backup boot sector; it is assumed here, not read
    // from the volume.
    std::uint64_t BackupBootOffset() const { return 6 * 512u; }
    // Byte 37 (FAT12/16) or 65 (FAT32): the state flags, bit 0 the dirty mark.
    std::uint64_t StateOffset() const { return type_ == FAT32 ? 65 : 37; }

    // Reads the image file anew at each call, so it sees earlier patches and whatever a tool has
    // written since.
    std::vector<std::uint8_t> Bytes(std::uint64_t offset, std::size_t count) const {
        return testing::ReadFileBytes(image_, offset, count);
    }
    // Const because only the image file changes. The layout fields keep the values mkfs.fat wrote,
    // so offsets still point to the real structures after a mutation has changed the boot sector.
    void Patch(std::uint64_t offset, const std::vector<std::uint8_t>& bytes) const {
        if (!testing::WriteFileBytes(image_, offset, bytes))
            throw std::runtime_error("cannot patch " + image_);
    }
    // Writes the low byte first and drops what does not fit: 0x1234 with size 2 becomes the bytes
    // 34 12.
    void PatchLE(std::uint64_t offset, std::uint32_t value, unsigned size) const {
        std::vector<std::uint8_t> bytes(size);
        for (unsigned i = 0; i < size; i++) bytes[i] = static_cast<std::uint8_t>(value >> (8 * i));
        Patch(offset, bytes);
    }
    std::uint32_t ReadLE(std::uint64_t offset, unsigned size) const {
        return LE(Bytes(offset, size), 0, size);
    }

    // The byte offset of FAT copy `copy`'s label of `cluster`; FAT12 labels
    // start at that byte, at its low nibble for even clusters.
    std::uint64_t LabelOffset(unsigned copy, CLUSTER cluster) const {
        const std::uint64_t fat = (reserved_ + std::uint64_t{copy} * sectorsPerFat_) * 512;
        // The type is also the label width in bits. For cluster 101 FAT12 gives 101 * 12 / 8 =
        // 151, rounded down from 151.5, FAT16 gives 202 and FAT32 gives 404.
        return fat + std::uint64_t{cluster} * static_cast<unsigned>(type_) / 8;
    }
    std::uint32_t Label(unsigned copy, CLUSTER cluster) const {
        const std::uint32_t raw = ReadLE(LabelOffset(copy, cluster), type_ == FAT32 ? 4 : 2);
        // On FAT32 all 32 bits are returned, including the top four, which are not part of the
        // cluster number.
        if (type_ != FAT12) return raw;
        // Two bytes hold a 12-bit label and four bits of a neighbour. An odd cluster has its label
        // in the upper 12 bits, an even one in the lower 12.
        return cluster % 2 ? raw >> 4 : raw & 0xFFF;
    }
    // Sets the label in the copies of `copies` (bit k: FAT k + 1), the raw value.
    void SetLabel(CLUSTER cluster, std::uint32_t value, unsigned copies = ~0u) const {
        for (unsigned k = 0; k < fats_; k++) {
            // A copies value of 2 has only bit 1 set, so k = 0 is skipped and FAT 2 alone is
            // written. The default has every bit set and keeps the copies equal.
            if (!(copies >> k & 1)) continue;
            const std::uint64_t at = LabelOffset(k, cluster);
            if (type_ == FAT12) {
                std::uint32_t word = ReadLE(at, 2);
                // Keeps the four bits that belong to the neighbouring label. For cluster 101 a
                // word of 0x0003 and the value 0xFFF give 0xFFF3: the 3 is the top digit of
                // cluster 100's label.
                word = cluster % 2 ? (word & 0x000F) | (value << 4) : (word & 0xF000) | value;
                PatchLE(at, word & 0xFFFF, 2);
            } else {
                PatchLE(at, value, type_ == FAT32 ? 4 : 2);
            }
        }
    }
    std::uint32_t EndOfChain() const {
        // FAT32 labels use 28 bits, so the top four stay clear in its end mark.
        return type_ == FAT12 ? 0xFFF : type_ == FAT16 ? 0xFFFF : 0x0FFFFFFF;
    }
    // Clusters are numbered from 2, so the last number is the count plus one: 2847 clusters end at
    // 2848.
    CLUSTER LastCluster() const { return static_cast<CLUSTER>(ClustersInData() + 1); }

    // The byte offset of the entry named `name` (8.3, padded: "A       DAT")
    // in the root (dir "") or in /DIR, looked for in the first sector only.
    std::uint64_t Entry(const std::string& dir, const std::string& name) const {
        const std::uint64_t sector =
            dir.empty() ? RootSector() : ClusterSector(FirstCluster(Entry("", "DIR        ")));
        const auto slots = Bytes(sector * 512, 512);
        for (std::uint64_t i = 0; i < 16; i++)
            if (std::string(slots.begin() + static_cast<long>(i * 32),
                            slots.begin() + static_cast<long>(i * 32 + 11)) == name)
                return sector * 512 + i * 32;
        throw std::runtime_error("no entry " + name);
    }
    // The offset of slot `index` of /DIR's first cluster.
    std::uint64_t DirSlot(unsigned index) const {
        // Slots 0 and 1 are "." and "..". The index is not checked; 0 to 15 stay within the first
        // sector.
        return ClusterSector(FirstCluster(Entry("", "DIR        "))) * 512 + index * 32u;
    }
    // The first free slot of the root's first sector.
    std::uint64_t FreeRootSlot() const {
        const auto slots = Bytes(RootSector() * 512, 512);
        // A first byte of 0 is the end mark, so the slot found is where the directory ends. A
        // deleted entry, such as B.DAT's, starts with 0xE5 and is passed over.
        for (std::uint64_t i = 0; i < 16; i++)
            if (slots[i * 32] == 0) return RootSector() * 512 + i * 32;
        throw std::runtime_error("no free root slot");
    }
    CLUSTER FirstCluster(std::uint64_t entry) const {
        // Bytes 20 and 21 are the high half of the cluster number on FAT32 only. Ignoring them
        // elsewhere keeps DirSlot correct after a test has written values into the high word of
        // /DIR's entry.
        const CLUSTER high = type_ == FAT32 ? ReadLE(entry + 20, 2) : 0;
        return high << 16 | ReadLE(entry + 26, 2);
    }

  private:
    static std::uint32_t LE(const std::vector<std::uint8_t>& b, std::size_t at, unsigned size) {
        std::uint32_t v = 0;
        // Goes from the highest byte down, so the byte at the lowest offset ends up lowest. The
        // at() call throws if the field reaches beyond the bytes read.
        for (unsigned i = size; i-- > 0;) v = v << 8 | b.at(at + i);
        return v;
    }
    std::uint64_t ClustersInData() const {
        const auto boot = Bytes(0, 512);
        // The 16-bit sector count is zero when the volume is too large for it; the 32-bit count at
        // offset 32 holds the number then. The division below drops a last cluster that is not
        // complete.
        const std::uint64_t total = LE(boot, 19, 2) != 0 ? LE(boot, 19, 2) : LE(boot, 32, 4);
        return (total - dataStart_) / boot[13];
    }
    std::uint64_t ClusterSector(CLUSTER c) const {
        // Cluster 2 is the first of the data area, so c must be at least 2; 0 and 1 have no
        // sectors.
        return dataStart_ + std::uint64_t{c - 2} * (bytesPerCluster_ / 512);
    }
    std::uint64_t RootSector() const {
        return type_ == FAT32 ? ClusterSector(rootCluster_) : rootStart_;
    }
    void Put(const testing::TempDir& scratch, const std::string& path, std::size_t size,
             std::mt19937& random) const {
        const std::string host = scratch.FilePath("upload");
        {
            // The stream lives in a block of its own so that it is flushed and closed before mcopy
            // reads the file. Each upload reuses the same host file, which is why it is truncated
            // first.
            std::ofstream out(host, std::ios::binary | std::ios::trunc);
            for (std::size_t i = 0; i < size; i++) out.put(static_cast<char>(random()));
        }
        if (testing::Mtools("mcopy", image_, ShellQuote(host) + " " + ShellQuote(path))
                .exitStatus != 0)
            throw std::runtime_error("mcopy failed");
    }
    void Mkdir(const std::string& path) const {
        if (testing::Mtools("mmd", image_, ShellQuote(path)).exitStatus != 0)
            throw std::runtime_error("mmd failed");
    }

    int type_;
    std::string image_;
    std::uint32_t bytesPerCluster_ = 0;
    std::uint32_t reserved_ = 0;
    std::uint32_t fats_ = 0;
    std::uint32_t sectorsPerFat_ = 0;
    // Sector numbers counted from the start of the volume. On FAT32 this equals dataStart_, and
    // the root is found through rootCluster_ instead.
    std::uint32_t rootStart_ = 0;
    std::uint32_t dataStart_ = 0;
    CLUSTER rootCluster_ = 0;
    std::uint32_t fsinfo_ = 0;
    std::uint8_t media_ = 0;
};

// Bit masks for the copies argument of SetLabel, not FAT numbers: bit 0 is FAT 1 and bit 1 is FAT
// 2.
constexpr unsigned kFirstCopy = 1;
constexpr unsigned kSecondCopy = 2;
const std::vector<int> kAllTypes{FAT12, FAT16, FAT32};
const std::string kFsckFirst = "run fsck.fat first";

// One mutation, run on a new volume for each type listed. fsckClean records what fsck.fat reports,
// which may differ from tidyfat's verdict: some refused volumes pass fsck.fat.
struct FindingCase {
    const char* name;
    std::vector<int> types;
    std::function<void(const RealVolume&)> mutate;
    std::string what;    // a part of the message; empty: the volume is worked on
    std::string advice;  // for a refused volume
    bool fsckClean;      // what fsck.fat -n says of the mutated volume
};

// Volumes with a finding the table refuses: tidyfat says what and what to do,
// with -n and without, and writes nothing.
TEST(VolumeCheck, RefusesRealVolumesWithRefusedFindingsAndWritesNothing) {
    const FindingCase cases[] = {
        {"a stale second FAT", kAllTypes,
         [](const RealVolume& v) { v.SetLabel(100, v.EndOfChain(), kSecondCopy); },
         "FAT 2 differs from FAT 1 (first at the label of cluster 100)",
         "run fsck.fat first, then tidyfat", false},
        {"a damaged first FAT", kAllTypes,
         [](const RealVolume& v) { v.SetLabel(100, v.EndOfChain(), kFirstCopy); },
         "FAT 2 differs from FAT 1 (first at the label of cluster 100)",
         "run fsck.fat first, then tidyfat", false},
        // A FAT16 volume of 24 MiB whose reserved-sector count grew from 4 to
        // 41000 reads as a FAT12 volume whose FATs lie in the data area.
        {"FATs in the data area",
         {FAT16},
         [](const RealVolume& v) { v.PatchLE(14, 41000, 2); },
         "instead of 0xFF8 (the media byte 0xF8): the sectors at the FAT start hold no FAT",
         kFsckFirst,
         false},
        // fsck.fat 4.2 does not compare the low byte with the media byte.
        {"FAT[0] without the media byte", kAllTypes,
         [](const RealVolume& v) {
             // Flipping one bit turns a media byte of 0xF8 into 0xF0, or the reverse. Both FATs
             // get the same change, otherwise the finding would be that FAT 2 differs from FAT 1.
             for (unsigned k = 0; k < 2; k++)
                 v.Patch(v.LabelOffset(k, 0), {static_cast<std::uint8_t>(v.Media() ^ 0x08)});
         },
         "its first byte is not the media byte",
         "set the boot sector's media byte (offset 21) and the first byte of every FAT to the "
         "same value, then run tidyfat",
         true},
        {"no FSInfo sector named",
         {FAT32},
         [](const RealVolume& v) { v.PatchLE(48, 0, 2); },
         "the boot sector names no FSInfo sector",
         "let fsck.fat -r create the FSInfo sector, then run tidyfat",
         true},
        {"FAT[0] with a bit above the media byte clear",
         {FAT16, FAT32},
         [](const RealVolume& v) {
             // Clears bit 15 of the label. FAT12 is left out because the upper half of this byte
             // already belongs to the label of cluster 1.
             for (unsigned k = 0; k < 2; k++) v.Patch(v.LabelOffset(k, 0) + 1, {0x7F});
         },
         "the sectors at the FAT start hold no FAT",
         kFsckFirst,
         false},
        {"the boot sector's dirty mark", kAllTypes,
         [](const RealVolume& v) { v.Patch(v.StateOffset(), {0x01}); },
         "the volume was not cleanly unmounted (the boot sector is marked dirty)", kFsckFirst,
         false},
        {"FAT[1]'s dirty mark",
         {FAT16, FAT32},
         [](const RealVolume& v) {
             // Half of the end mark plus one is the highest label bit: 0x8000 on FAT16 and
             // 0x08000000 on FAT32. The bit is set while the volume is clean, so clearing it marks
             // the volume dirty.
             const std::uint32_t clean = (v.EndOfChain() + 1) >> 1;  // the label's top bit
             v.SetLabel(1, v.Label(0, 1) & ~clean);
         },
         "the volume was not cleanly unmounted (the FAT is marked dirty)",
         kFsckFirst,
         false},
        {"a damaged \".\" name", kAllTypes,
         [](const RealVolume& v) { v.Patch(v.DirSlot(0) + 5, {'X'}); },
         "directory /DIR has no \".\" entry", kFsckFirst, false},
        {"a damaged \"..\" name", kAllTypes,
         [](const RealVolume& v) { v.Patch(v.DirSlot(1) + 10, {'X'}); },
         "directory /DIR has no \"..\" entry", kFsckFirst, false},
        {"a \".\" entry in another slot", kAllTypes,
         [](const RealVolume& v) { v.Patch(v.DirSlot(2), v.Bytes(v.DirSlot(0), 32)); },
         "directory /DIR holds a \".\" entry in slot 2", kFsckFirst, false},
        {"an entry behind the end mark", kAllTypes,
         [](const RealVolume& v) {
             auto entry = v.Bytes(v.Entry("", "A       DAT"), 32);
             entry[0] = 'Z';
             // The free slot is the end mark, and 64 bytes further is two slots behind it. The
             // copied entry still names A.DAT's first cluster, yet the message expected is the one
             // about the end mark.
             v.Patch(v.FreeRootSlot() + 64, entry);
         },
         "/Z.DAT lies behind the end mark of its directory, where tidyfat does not look",
         "fsck.fat does not mend this; move the directory's files into a new directory, then run "
         "tidyfat",
         false},
        // fsck.fat reads the entries behind the end mark; it misses only the label.
        {"an end mark before the files", kAllTypes,
         [](const RealVolume& v) { v.Patch(v.Entry("", "TESTVOL    "), {0x00}); },
         "/A.DAT lies behind the end mark of its directory",
         "fsck.fat does not mend this; move the directory's files into a new directory, then run "
         "tidyfat",
         false},
        {"a hidden file with the volume-label bit", kAllTypes,
         [](const RealVolume& v) { v.Patch(v.Entry("", "A       DAT") + 11, {0x0A}); },
         "/A.DAT is hidden or system and carries the volume-label bit",
         "fsck.fat does not mend this; clear the entry's volume-label bit, then run tidyfat", true},
        {"a free-cluster hint beyond the volume",
         {FAT32},
         [](const RealVolume& v) { v.PatchLE(v.FSInfoOffset() + 492, v.LastCluster() + 100, 4); },
         "free-cluster hint",
         "set the hint (offset 492 of the FSInfo sector) to 0xFFFFFFFF, no hint, then run tidyfat",
         true},
    };
    for (const FindingCase& c : cases) {
        for (const int type : c.types) {
            SCOPED_TRACE(std::string(c.name) + ", FAT" + std::to_string(type));
            testing::TempFile image;
            const RealVolume volume(type, image.Path());
            c.mutate(volume);
            const auto before = FileContents(image.Path());
            // Runs on the mutated volume before tidyfat, so a wrong fsckClean shows up on its own
            // and not as an effect of the runs below.
            EXPECT_EQ(testing::FsckCheck(image.Path()).exitStatus == 0, c.fsckClean);
            for (const char* mode : {"", "-n "}) {
                const ProgramRun run = testing::RunTidyfat(mode + ShellQuote(image.Path()));
                EXPECT_EQ(run.exitStatus, 1);
                EXPECT_EQ(run.out, "");
                // rfind with position 0 tests whether the text starts with the prefix.
                EXPECT_EQ(run.err.rfind("tidyfat: " + image.Path() + ": ", 0), 0u) << run.err;
                EXPECT_NE(run.err.find(c.what), std::string::npos) << run.err;
                const std::string tail = " \u2014 " + c.advice + "\n";
                // The size is tested first because the subtraction would wrap around on a shorter
                // message, and compare would then throw. The strict comparison also demands some
                // text before the advice.
                EXPECT_TRUE(run.err.size() > tail.size() &&
                            run.err.compare(run.err.size() - tail.size(), tail.size(), tail) == 0)
                    << run.err;
            }
            EXPECT_TRUE(FileContents(image.Path()) == before) << "the image was written";
        }
    }
}

// Volumes with findings fsck.fat does not make or the table accepts: tidyfat
// defragments them, every file keeps its contents, and fsck.fat finds after the
// run what it found before.
TEST(VolumeCheck, WorksOnRealVolumesWhoseFindingsAreAccepted) {
    struct Accepted {
        const char* name;
        std::vector<int> types;
        std::function<void(const RealVolume&)> mutate;
        bool fsckClean;
    };
    const Accepted cases[] = {
        {"none", kAllTypes, [](const RealVolume&) {}, true},
        // FAT12/16 keep no cluster bits there; fsck.fat and Linux ignore them.
        {"high words of first clusters on FAT12/16",
         {FAT12, FAT16},
         [](const RealVolume& v) {
             // Put together with the low word as on FAT32, these values would name clusters far
             // outside the volume, such as 0x12340000 and above for D.DAT.
             v.PatchLE(v.Entry("", "D       DAT") + 20, 0x1234, 2);
             v.PatchLE(v.Entry("", "A       DAT") + 20, 0x0001, 2);
             v.PatchLE(v.Entry("", "DIR        ") + 20, 0x0002, 2);
             v.PatchLE(v.Entry("", "EMPTY   TXT") + 20, 0x0003, 2);
             v.PatchLE(v.DirSlot(1) + 20, 0x0004, 2);
         },
         true},
        // fsck.fat reads a file or a directory by the directory bit.
        {"the volume-label bit beside others", kAllTypes,
         [](const RealVolume& v) {
             // 0x28 is the archive bit 0x20 with the volume-label bit 0x08, and 0x18 is the
             // directory bit 0x10 with the same 0x08.
             v.Patch(v.Entry("", "D       DAT") + 11, {0x28});
             v.Patch(v.Entry("", "DIR        ") + 11, {0x18});
         },
         true},
        {"a chain longer than its file's size", kAllTypes,
         [](const RealVolume& v) {
             // Offset 28 of an entry is the file size. D.DAT fills five clusters, so the size now
             // covers four while the chain still has five.
             const std::uint64_t size = v.Entry("", "D       DAT") + 28;
             v.PatchLE(size, v.ReadLE(size, 4) - v.ClusterBytes(), 4);
         },
         false},
        {"a size beyond its chain", kAllTypes,
         [](const RealVolume& v) {
             const std::uint64_t size = v.Entry("", "D       DAT") + 28;
             // The size now asks for eight clusters, but the chain ends after five.
             v.PatchLE(size, v.ReadLE(size, 4) + 3 * v.ClusterBytes(), 4);
         },
         false},
        {"a short name fsck.fat calls bad", kAllTypes,
         [](const RealVolume& v) { v.Patch(v.Entry("", "A       DAT") + 1, {0x01}); }, false},
        {"a long name whose checksum is wrong", kAllTypes,
         [](const RealVolume& v) {
             // The parts of a long name lie directly before their short entry. "Long name.txt" has
             // 13 characters, which one part holds, so the slot 32 bytes earlier is the whole long
             // name. Byte 13 of it is the checksum of the short name.
             const std::uint64_t lastPart = v.Entry("DIR", "LONGNA~1TXT") - 32;
             v.Patch(lastPart + 13,
                     {static_cast<std::uint8_t>(v.Bytes(lastPart + 13, 1)[0] ^ 0x55)});
         },
         true},
        {"a directory with a size", kAllTypes,
         [](const RealVolume& v) { v.PatchLE(v.Entry("", "DIR        ") + 28, 512, 4); }, false},
        {"a wrong free-cluster count",
         {FAT32},
         [](const RealVolume& v) { v.PatchLE(v.FSInfoOffset() + 488, 12345, 4); },
         false},
        {"a backup boot sector that differs",
         {FAT32},
         [](const RealVolume& v) { v.Patch(v.BackupBootOffset() + 3, {'X'}); },
         true},
        {"a volume label unlike the boot sector's", kAllTypes,
         [](const RealVolume& v) { v.Patch(v.Entry("", "TESTVOL    "), {'X'}); }, false},
    };
    for (const Accepted& c : cases) {
        for (const int type : c.types) {
            SCOPED_TRACE(std::string(c.name) + ", FAT" + std::to_string(type));
            testing::TempFile image;
            const RealVolume volume(type, image.Path());
            // An assertion, because a D.DAT that is already consecutive would make the check after
            // the run prove nothing.
            ASSERT_FALSE(testing::IsConsecutive(testing::ClustersOf(image.Path(), "::/D.DAT")));
            // Both offsets and both attribute bytes are taken before the mutation, which may
            // change the attributes. The offsets are used again after the run, so they rely on the
            // root's first sector staying in place.
            const std::uint64_t d = volume.Entry("", "D       DAT");
            const std::uint64_t dir = volume.Entry("", "DIR        ");
            const auto dAttribute = volume.Bytes(d + 11, 1);
            const auto dirAttribute = volume.Bytes(dir + 11, 1);
            c.mutate(volume);
            // The whole root sector that holds D.DAT's entry, read after the mutation: the changed
            // bytes are part of what the run has to preserve.
            const auto entries = volume.Bytes(d - (d % 512), 512);
            // mtools reads by the label bit, fsck.fat by the directory bit: the
            // files are read with the attributes as they were.
            const auto readFiles = [&] {
                const auto dMutated = volume.Bytes(d + 11, 1);
                const auto dirMutated = volume.Bytes(dir + 11, 1);
                volume.Patch(d + 11, dAttribute);
                volume.Patch(dir + 11, dirAttribute);
                auto read = testing::ReadAllDosFiles(image.Path());
                const bool consecutive =
                    testing::IsConsecutive(testing::ClustersOf(image.Path(), "::/D.DAT"));
                volume.Patch(d + 11, dMutated);
                volume.Patch(dir + 11, dirMutated);
                return std::make_pair(read, consecutive);
            };
            // Read from the mutated volume, so a changed size of D.DAT affects this result and the
            // one after the run alike.
            const auto files = readFiles().first;
            const testing::CommandResult fsckBefore = testing::FsckCheck(image.Path());
            EXPECT_EQ(fsckBefore.exitStatus == 0, c.fsckClean) << fsckBefore.output;

            const ProgramRun run = testing::RunTidyfat(ShellQuote(image.Path()));
            EXPECT_EQ(run.exitStatus, 0) << run.err;
            // Damage that tidyfat accepts is neither repaired nor made worse: the exit status has
            // to be the same, not zero.
            EXPECT_EQ(testing::FsckCheck(image.Path()).exitStatus, fsckBefore.exitStatus);
            // Nothing of the entries changed but first clusters (bytes 26-27):
            // the high words of FAT12/16 stay as they were.
            const auto after = volume.Bytes(d - (d % 512), 512);
            for (std::size_t i = 0; i < 512; i++) {
                // The position within each 32-byte entry decides, so the low word of the first
                // cluster is skipped in all 16 slots. Bytes 20 and 21 are compared on FAT32 too,
                // where a first cluster has to keep its high word.
                if (i % 32 == 26 || i % 32 == 27) continue;
                EXPECT_EQ(after[i], entries[i]) << "byte " << i;
            }
            const auto [read, consecutive] = readFiles();
            EXPECT_TRUE(consecutive) << "D.DAT was not defragmented";
            EXPECT_TRUE(read == files);
        }
    }
}

}  // namespace
}  // namespace tidyfat
