// The check before the first write, through the built tidyfat: volumes built
// with one fault each are refused with a message that names the fault, and not
// one byte of them is written; fsck.fat agrees that each is damaged. A sound
// volume of the same shape passes and is defragmented.

#include <gtest/gtest.h>

#include <functional>
#include <string>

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

ProgramRun RunTidyfat(const std::string& args) {
    return testing::RunProgram(std::string(TIDYFAT_BINARY) + " " + args);
}

ShortEntry Dot(CLUSTER self) {
    return {".          ", ATTR_DIRECTORY, self};
}
ShortEntry DotDot(CLUSTER parent) {
    return {"..         ", ATTR_DIRECTORY, parent};
}

// A floppy: /FILE1.DAT in clusters 2, 3, 20 (fragmented), /DIR in 5 holding
// /DIR/FILE2.DAT in 6, 7, and /FILE3.DAT in 10, 11.
ImageBuilder SoundVolume() {
    ImageBuilder b(testing::DefaultGeometry(FAT12));
    b.SetChain({2, 3, 20});
    b.SetChain({5});
    b.SetChain({6, 7});
    b.SetChain({10, 11});
    b.SetDirectoryEntry(0, 0, ShortEntry{"FILE1   DAT", 0, 2, 3 * 512});
    b.SetDirectoryEntry(0, 1, ShortEntry{"DIR        ", ATTR_DIRECTORY, 5});
    b.SetDirectoryEntry(0, 2, ShortEntry{"FILE3   DAT", 0, 10, 2 * 512});
    b.SetDirectoryEntry(5, 0, Dot(5));
    b.SetDirectoryEntry(5, 1, DotDot(0));
    b.SetDirectoryEntry(5, 2, ShortEntry{"FILE2   DAT", 0, 6, 2 * 512});
    return b;
}

// FAT32: /FILE1.DAT in clusters 3, 4, 9 behind the root in 2.
ImageBuilder SoundFat32Volume() {
    ImageBuilder b(testing::DefaultGeometry(FAT32));
    b.SetChain({3, 4, 9});
    b.SetDirectoryEntry(0, 0, ShortEntry{"FILE1   DAT", 0, 3, 3 * 512});
    return b;
}

struct DamageCase {
    const char* name;
    std::function<void(ImageBuilder&)> damage;
    std::string what;
    bool fat32 = false;
};

TEST(VolumeCheck, RefusesDamagedVolumesAndWritesNothing) {
    const DamageCase cases[] = {
        {"chains joining", [](ImageBuilder& b) { b.SetLabel(10, 3); },
         "clusters 2 and 10 both lead to cluster 3 (cross-linked chains)"},
        {"two entries, one first cluster",
         [](ImageBuilder& b) {
             b.SetDirectoryEntry(0, 2, ShortEntry{"FILE3   DAT", 0, 2, 512});
         },
         "/FILE3.DAT starts at cluster 2, where another entry starts too (cross-linked)"},
        {"entry inside a chain",
         [](ImageBuilder& b) {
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
             b.SetLabel(20, 30);
             b.MarkBad(30);
         },
         "the chain through cluster 20 runs into bad cluster 30"},
        {"first cluster outside",
         [](ImageBuilder& b) {
             b.SetDirectoryEntry(0, 2, ShortEntry{"FILE3   DAT", 0, 4000, 512});
         },
         "/FILE3.DAT names first cluster 4000, outside the volume"},
        {"no dot entry",
         [](ImageBuilder& b) {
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
             b.SetDirectoryEntry(0, 3, ShortEntry{"EMPTY      ", ATTR_DIRECTORY, 0});
         },
         "directory /EMPTY has no first cluster"},
        {"lost chain",
         [](ImageBuilder& b) {
             b.SetChain({40, 41});
         },
         "1 cluster chain in use by no file (lost chains, the first at cluster 40)"},
        {"sectors per cluster", [](ImageBuilder& b) { b.Patch(0, 13, {3}); },
         "the boot sector gives 3 sectors per cluster"},
        {"FAT too small", [](ImageBuilder& b) { b.PatchLE16(0, 22, 1); },
         "the FAT (1 sector) is too small for 2863 clusters of FAT12"},
        {"FAT32 layout, FAT12 cluster count",
         [](ImageBuilder& b) {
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
        ImageBuilder builder = c.fat32 ? SoundFat32Volume() : SoundVolume();
        c.damage(builder);
        testing::TempFile image;
        builder.WriteTo(image.Path());
        const auto before = FileContents(image.Path());
        for (const char* mode : {"", "-n "}) {
            const ProgramRun run = RunTidyfat(mode + ShellQuote(image.Path()));
            EXPECT_EQ(run.exitStatus, 1);
            EXPECT_EQ(run.out, "");
            EXPECT_EQ(run.err,
                      "tidyfat: " + image.Path() + ": " + c.what + " \u2014 run fsck.fat first\n");
        }
        EXPECT_TRUE(FileContents(image.Path()) == before) << "the image was written";
        EXPECT_NE(testing::FsckCheck(image.Path()).exitStatus, 0) << "fsck.fat finds no damage";
    }
}

TEST(VolumeCheck, PassesTheSoundVolumes) {
    for (ImageBuilder builder : {SoundVolume(), SoundFat32Volume()}) {
        SCOPED_TRACE(builder.FatType());
        testing::TempFile image;
        builder.WriteTo(image.Path());
        ASSERT_EQ(testing::FsckCheck(image.Path()).exitStatus, 0);
        const ProgramRun run = RunTidyfat(ShellQuote(image.Path()));
        EXPECT_EQ(run.exitStatus, 0) << run.err;
        EXPECT_EQ(run.out, "Defragmenting volume . . .\n Defragmenting volume . . .\n1");
        EXPECT_EQ(testing::FsckCheck(image.Path()).exitStatus, 0);
        EXPECT_TRUE(testing::IsConsecutive(testing::ClustersOf(image.Path(), "::/FILE1.DAT")));
    }
}

// What fsck.fat would not mend, tidyfat still cannot work on.
TEST(VolumeCheck, RefusesVolumesBeyondWhatItCanWorkOn) {
    // A chain of nested directories, `levels` deep below the root.
    const auto nested = [](unsigned levels) {
        ImageBuilder b = SoundVolume();
        CLUSTER parent = 0;
        for (unsigned level = 0; level < levels; level++) {
            const CLUSTER here = 100 + level;
            b.SetChain({here});
            b.SetDirectoryEntry(parent, parent == 0 ? 3 : 2,
                                ShortEntry{"DEEP       ", ATTR_DIRECTORY, here});
            b.SetDirectoryEntry(here, 0, Dot(here));
            b.SetDirectoryEntry(here, 1, DotDot(parent));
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
    longer.PatchLE16(0, 19, 5760);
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
        const ProgramRun run = RunTidyfat(ShellQuote(image.Path()));
        if (c.what.empty()) {
            EXPECT_EQ(run.exitStatus, 0) << run.err;
            continue;
        }
        EXPECT_EQ(run.exitStatus, 1);
        EXPECT_EQ(run.err, "tidyfat: " + image.Path() + ": " + c.what + "\n");
        EXPECT_TRUE(FileContents(image.Path()) == before);
    }
}

}  // namespace
}  // namespace tidyfat
