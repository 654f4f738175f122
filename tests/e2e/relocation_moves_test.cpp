// Random moves through the relocation operations on volumes that mkfs.fat made
// and mtools filled: single clusters, parts of chains, runs slid down over
// themselves and whole chains, into free space the engine finds. Throughout,
// fsck.fat finds nothing wrong, and at the end every file reads back through
// mcopy exactly as it was written.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "engine/directory/dir_entry.h"
#include "engine/directory/dir_traversal.h"
#include "engine/directory/tree_walk.h"
#include "engine/fat/fat_access.h"
#include "engine/fat/free_space.h"
#include "engine/relocation/relocate_chain.h"
#include "engine/relocation/relocate_cluster.h"
#include "engine/relocation/relocate_sequence.h"
#include "engine/vfs/keep_free.h"
#include "engine/volume/boot_sector.h"
#include "engine/volume/fat_backup.h"
#include "engine/volume/rdwr_handle.h"
#include "tests/support/engine_state.h"
#include "tests/support/mtools_image.h"
#include "tests/support/scratch_files.h"

namespace tidyfat::testing {
namespace {

// `kib` is the volume's size and `spc` its sectors per cluster. The seed drives both the fill and
// the choice of moves, so a failing case can be repeated.
struct MovesCase {
    const char* name;
    int fatType;
    unsigned kib;
    unsigned spc;
    unsigned seed;
};

void PrintTo(const MovesCase& c, std::ostream* out) {
    *out << c.name;
}

// kKinds is the number of kinds, not a kind: it sizes the arrays and bounds the random choice. A
// new kind goes before it and needs a name below and a case in both switches of Move.
enum Kind { kSingle, kSequence, kOverlapping, kChain, kKinds };
constexpr const char* kKindNames[kKinds] = {"single cluster", "sequence", "overlapping run",
                                            "whole chain"};
constexpr int kMoves = 48;
// With 48 moves, fsck.fat runs after moves 12, 24, 36 and 48, and once more after the volume is
// closed.
constexpr int kCheckEvery = 12;

// The FAT as the engine reads it, in generic form, with which clusters some
// label names.
struct FatView {
    // Indexed by cluster number. Entries 0 and 1 are never read from the FAT and look free, so
    // searches for a free cluster must start at 2.
    std::vector<CLUSTER> labels;
    // True for a cluster that another label points to; an allocated cluster for which this is
    // false starts a chain.
    std::vector<bool> named;
    CLUSTER root = 0;  // FAT32: the root directory's first cluster

    bool Free(CLUSTER c) const { return labels[c] == FREE_CLUSTER_LABEL; }
    // Leaves out the first cluster of a FAT32 root directory but not the later ones of its chain.
    // On FAT12 and FAT16 root stays 0, which excludes nothing.
    bool Movable(CLUSTER c) const {
        return !Free(c) && labels[c] != BAD_CLUSTER_LABEL && c != root;
    }
    // Free, bad and end-of-chain labels are not cluster numbers; this must hold before a label is
    // used as an index.
    bool NamesNext(CLUSTER c) const {
        const CLUSTER l = labels[c];
        return l != FREE_CLUSTER_LABEL && l != BAD_CLUSTER_LABEL && l != END_OF_CHAIN_LABEL;
    }
    // Clusters of the chain from c to its end, c included.
    std::uint32_t Remaining(CLUSTER c) const {
        // For 5 -> 6 -> 9 -> end the result is 3. The bound on n ends the loop even if a damaged
        // chain runs in a circle.
        std::uint32_t n = 1;
        for (; NamesNext(c) && n < labels.size(); n++) c = labels[c];
        return n;
    }
    // Clusters of the run of consecutive clusters that starts at c.
    std::uint32_t RunLength(CLUSTER c) const {
        // Stops at the first label that is not the next number: for 5 -> 6 -> 7 -> 12 the result
        // is 3. It is at least 1, which Move relies on.
        std::uint32_t n = 1;
        for (; NamesNext(c) && labels[c] == c + 1; n++) c++;
        return n;
    }
    // Free clusters right below c.
    std::uint32_t GapBelow(CLUSTER c) const {
        // The test c - n > 2 keeps the cluster looked at from going below 2. For c = 4 with 2 and
        // 3 free the result is 2.
        std::uint32_t n = 0;
        while (c - n > 2 && Free(c - n - 1)) n++;
        return n;
    }
};

// A number in 0 ... n - 1.
std::uint32_t Below(std::mt19937& random, std::size_t n) {
    // n must not be 0. The standard fixes the output of mt19937 but not that of its distributions,
    // so the plain remainder gives the same moves with each library.
    return static_cast<std::uint32_t>(random() % n);
}

FatView ReadView(RDWRHandle handle) {
    FatView view;
    const CLUSTER labels = GetLabelsInFat(handle);
    view.labels.assign(labels, FREE_CLUSTER_LABEL);
    view.named.assign(labels, false);
    for (CLUSTER c = 2; c < labels; c++) {
        if (!GetNthCluster(handle, c, &view.labels[c])) ADD_FAILURE() << "label " << c;
        // The bound guards the vector against a label beyond the end of the FAT.
        if (view.NamesNext(c) && view.labels[c] < labels) view.named[view.labels[c]] = true;
    }
    if (GetFatLabelSize(handle) == FAT32) view.root = GetFAT32RootCluster(handle);
    return view;
}

// The clusters of every subdirectory, found through the engine's tree walk.
std::vector<bool> DirectoryClusters(RDWRHandle handle, const FatView& view) {
    std::vector<CLUSTER> firsts;
    void* context = &firsts;
    // Called by the walk with the address of `context`, so *structure is the pointer to `firsts`.
    // It captures nothing and reaches the vector through that pointer alone.
    const auto collect = [](RDWRHandle h, DirectoryPosition* pos, void** structure) {
        DirectoryEntry entry{};
        if (!GetDirectory(h, pos, &entry)) return FAIL;
        if (IsSubdirectoryEntry(entry))
            static_cast<std::vector<CLUSTER>*>(*structure)->push_back(GetFirstCluster(&entry));
        return TRUE;
    };
    EXPECT_TRUE(WalkDirectoryTree(handle, collect, &context));
    std::vector<bool> inDirectory(view.labels.size(), false);
    for (CLUSTER c : firsts) {
        // Follows each directory's chain and marks a cluster before looking at its label, so the
        // last one counts too. First clusters below 2 are skipped, and n ends the walk on a
        // circular chain.
        for (std::uint32_t n = 0; n < view.labels.size() && c >= 2 && c < view.labels.size(); n++) {
            inDirectory[c] = true;
            if (!view.NamesNext(c)) break;
            c = view.labels[c];
        }
    }
    return inDirectory;
}

// Small files of one cluster with long names in a directory of several
// clusters, two levels down, added in one mcopy.
std::map<std::string, std::vector<std::uint8_t>> AddManyFiles(const std::string& image,
                                                              unsigned clusterBytes) {
    TempDir scratch;
    std::map<std::string, std::vector<std::uint8_t>> files;
    std::string args;
    for (unsigned i = 0; i < 30; i++) {
        const std::string name = "small file number " + std::to_string(i) + ".txt";
        // With 512-byte clusters the sizes run from 256 to 285 bytes, so each file fits in one
        // cluster while its size still differs from the others.
        std::vector<std::uint8_t> bytes(clusterBytes / 2 + i);
        for (std::size_t j = 0; j < bytes.size(); j++)
            bytes[j] = static_cast<std::uint8_t>(i * 31 + j * 7);
        // The temporary stream is destroyed at the end of this statement, which flushes and closes
        // the file before mcopy reads it.
        std::ofstream(scratch.FilePath(name), std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()),
                   static_cast<std::streamsize>(bytes.size()));
        files["::/DEEP/INNER/" + name] = bytes;
        args += ShellQuote(scratch.FilePath(name)) + " ";
    }
    // LEAF puts a subdirectory inside INNER. Its \"..\" entry holds INNER's first cluster, so
    // moving that cluster means changing LEAF as well.
    if (Mtools("mmd", image, "::/DEEP ::/DEEP/INNER ::/DEEP/INNER/LEAF").exitStatus != 0)
        throw std::runtime_error("mmd failed");
    if (Mtools("mcopy", image, args + "::/DEEP/INNER/").exitStatus != 0)
        throw std::runtime_error("mcopy failed");
    return files;
}

std::string Listing(const std::string& image) {
    const CommandResult listed = Mtools("mdir", image, "-/ -a ::/");
    EXPECT_EQ(listed.exitStatus, 0) << listed.output;
    std::string listing;
    std::size_t from = 0;
    for (std::size_t at; (at = listed.output.find('\n', from)) != std::string::npos;
         from = at + 1) {
        const std::string line = listed.output.substr(from, at - from);
        // The line with the free space is dropped, so the comparison rests on the listed entries.
        if (line.find("bytes free") == std::string::npos) listing += line + "\n";
    }
    return listing;
}

class RelocationMoves : public EngineTest, public ::testing::WithParamInterface<MovesCase> {
  protected:
    // One random move of the given kind; false when the volume offers no
    // candidate or no room for it.
    bool Move(Kind kind, std::mt19937& random) {
        // Read anew for each move, because the move before it changed the FAT.
        const FatView view = ReadView(handle_);
        // Every other move takes a directory's cluster, whose moves have the most to adapt.
        const bool directories = Below(random, 2) == 0;
        const std::vector<bool> inDirectory = DirectoryClusters(handle_, view);
        const auto pick = [&](const std::vector<CLUSTER>& from) {
            return from[Below(random, from.size())];
        };
        // A length from 1 to the smaller of `most` and 12. `most` must be at least 1, or Below
        // would divide by zero.
        const auto cap = [&](std::uint32_t most) { return 1 + Below(random, std::min(most, 12u)); };
        std::vector<CLUSTER> candidates;
        for (CLUSTER c = 2; c < view.labels.size(); c++) {
            if (!view.Movable(c) || (directories && !inDirectory[c])) continue;
            // An overlapping run slides down, so it needs a free cluster right below it; a whole
            // chain must be taken from its first cluster, which no label names.
            if (kind == kOverlapping && view.GapBelow(c) == 0) continue;
            if (kind == kChain && view.named[c]) continue;
            candidates.push_back(c);
        }
        if (candidates.empty()) return false;
        const CLUSTER source = pick(candidates);
        CLUSTER destination = 0;
        std::uint32_t length = 1;
        switch (kind) {
            case kSingle: {
                // Half of the single moves go to the space the engine finds first, the others to a
                // free cluster picked at random. On a full volume destination stays 0 and the move
                // is given up below.
                if (Below(random, 2)) {
                    std::uint32_t run = 0;
                    EXPECT_TRUE(FindFirstFreeSpace(handle_, &destination, &run));
                } else {
                    std::vector<CLUSTER> free;
                    for (CLUSTER c = 2; c < view.labels.size(); c++)
                        if (view.Free(c)) free.push_back(c);
                    if (!free.empty()) destination = pick(free);
                }
                break;
            }
            case kSequence:
            case kChain:
                // A whole chain needs a free run for its full length, while a sequence is a part
                // of up to 12 clusters.
                length = kind == kChain ? view.Remaining(source) : cap(view.Remaining(source));
                if (FindFirstFittingFreeSpace(handle_, length, &destination) != TRUE) return false;
                break;
            case kOverlapping:
                length = cap(view.RunLength(source));
                // The distance is 1 to min(gap, 2 * length). With source 50, length 4 and a gap of
                // 20, the destination lies between 42 and 49: distances 1 to 3 overlap the source,
                // 4 just touches it, and larger ones leave space between.
                destination =
                    source - (1 + Below(random, std::min(view.GapBelow(source), 2 * length)));
                break;
            default:
                return false;
        }
        if (destination == 0) return false;
        SCOPED_TRACE(std::string(kKindNames[kind]) + " of " + std::to_string(length) + " from " +
                     std::to_string(source) + " to " + std::to_string(destination));
        // Comes before the relocation, for the whole target range. In an overlapping run the upper
        // part of that range can be source clusters still in use.
        EXPECT_TRUE(EnsureClustersFree(handle_, destination, length));
        int moved = FALSE;
        switch (kind) {
            case kSingle:
                moved = RelocateCluster(handle_, source, destination);
                break;
            case kSequence:
                moved = RelocateClusterSequence(handle_, source, destination, length);
                break;
            case kOverlapping:
                moved = RelocateOverlapping(handle_, source, destination, length);
                break;
            default:
                moved = RelocateClusterChain(handle_, source, destination);
                break;
        }
        EXPECT_EQ(moved, TRUE);
        // A failed move has already been recorded by the EXPECT, which ends the loop in the test
        // body through HasFailure.
        return moved == TRUE;
    }

    void ExpectClean(const std::string& image, int step) {
        // fsck.fat compares the copies of the FAT, so they are brought into line first. A failed
        // ASSERT leaves just this helper; the caller's loop then stops on HasFailure.
        ASSERT_TRUE(BackupFat(handle_));
        const CommandResult fsck = FsckCheck(image);
        EXPECT_EQ(fsck.exitStatus, 0) << "after move " << step << ":\n" << fsck.output;
    }

    // Closes the handle when an ASSERT has ended the test body early. As in the body, the engine's
    // state is reset while the volume is still open.
    void TearDown() override {
        ResetEngineState();
        if (handle_) CloseReadWriteSectors(&handle_);
        EngineTest::TearDown();
    }

    RDWRHandle handle_ = nullptr;
};

TEST_P(RelocationMoves, KeepTheVolumeCleanAndEveryFileAsItWas) {
    const MovesCase& c = GetParam();
    TempFile image;
    MakeFatImage(image.Path(), c.fatType, c.kib, c.spc);
    std::map<std::string, std::vector<std::uint8_t>> expected =
        AddManyFiles(image.Path(), 512 * c.spc);
    // Fills the volume after the small files are in place and adds to the same map, so `expected`
    // covers both sets.
    for (DosFile& file : FillFragmented(image.Path(), c.seed, 12, 512 * c.spc))
        expected[file.path] = std::move(file.contents);
    // Confirms the starting point through mtools before the engine opens the volume, so a faulty
    // fill is not blamed on a move.
    ASSERT_EQ(ReadAllDosFiles(image.Path()), expected) << "the fill itself went wrong";
    const std::string listing = Listing(image.Path());

    ASSERT_TRUE(InitReadWriteSectors(image.c_str(), &handle_));
    std::mt19937 random(c.seed);
    std::array<int, kKinds> done{};
    for (int step = 1; step <= kMoves && !HasFailure(); step++) {
        const auto kind = static_cast<Kind>(Below(random, kKinds));
        // A move for which the volume had no candidate or no room is not counted and is no
        // failure, but its step is used up.
        if (Move(kind, random)) done[kind]++;
        if (step % kCheckEvery == 0) ExpectClean(image.Path(), step);
    }
    // The last moves may have come after the last check, so the FAT copies are updated once more
    // while the handle is open. The volume is closed before the outside tools read it.
    EXPECT_TRUE(BackupFat(handle_));
    ResetEngineState();
    CloseReadWriteSectors(&handle_);

    // Skipped moves pass silently, so this makes sure each kind really took place. Another seed or
    // a smaller kMoves can make it fail without any fault in a move.
    for (int kind = 0; kind < kKinds; kind++)
        EXPECT_GT(done[kind], 0) << "no " << kKindNames[kind] << " was moved";
    const CommandResult fsck = FsckCheck(image.Path());
    EXPECT_EQ(fsck.exitStatus, 0) << fsck.output;
    EXPECT_EQ(Listing(image.Path()), listing);
    const auto after = ReadAllDosFiles(image.Path());
    // Equal sizes, together with finding each expected path below, rule out extra files; the loop
    // then names the file that differs.
    EXPECT_EQ(after.size(), expected.size());
    for (const auto& [path, contents] : expected) {
        const auto found = after.find(path);
        if (found == after.end()) {
            ADD_FAILURE() << path << " is gone";
        } else {
            EXPECT_TRUE(found->second == contents) << path << " changed";
        }
    }
}

// The sizes fit the cluster counts that separate the FAT types: at most 2880 clusters for FAT12,
// about 8000 for FAT16, and more than 65524 for FAT32, which takes 40000 KiB with clusters of one
// sector.
INSTANTIATE_TEST_SUITE_P(Volumes, RelocationMoves,
                         ::testing::Values(MovesCase{"fat12", 12, 1440, 1, 11},
                                           MovesCase{"fat16", 16, 8192, 2, 12},
                                           MovesCase{"fat32", 32, 40000, 1, 13}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tidyfat::testing
