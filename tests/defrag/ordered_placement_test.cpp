#include "engine/defrag/ordered_placement.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <memory>
#include <ostream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "engine/defrag/dispatcher.h"
#include "engine/defrag/fixed_cluster_map.h"
#include "engine/directory/dir_traversal.h"
#include "engine/support/error_trace.h"
#include "engine/support/memory_budget.h"
#include "tests/defrag/defrag_fixture.h"
#include "tests/support/fat_image_decoder.h"
#include "tests/support/mtools_image.h"
#include "tests/support/scratch_files.h"

namespace tidyfat::testing {
namespace {

class OrderedPlacementTest : public DefragTest {
  protected:
    // The status lines the selectors sent.
    std::vector<std::string> Status() { return Host().Messages(HostCall::kSmallMessage); }
};

// Files only in the root: the directories-first walk finds no directory, and
// the files are placed in the order of their entries, pushing aside what lies
// in the way.
TEST_F(OrderedPlacementTest, DirectoriesFirstOnAFlatRootPlacesFilesInEntryOrder) {
    Make();
    File("X.TXT", {10, 11});
    File("Y.TXT", {2, 3});
    File("Z", {6});
    Open();
    EXPECT_EQ(DirectoriesFirstDefrag(Handle()), TRUE);
    EXPECT_EQ(Status(), (std::vector<std::string>{" Defragmenting: X.TXT", " Defragmenting: Y.TXT",
                                                  " Defragmenting: Z"}));
    const VolumeCheck check = Check();
    EXPECT_EQ(check.ClustersOf("/X.TXT"), (std::vector<CLUSTER>{2, 3}));
    EXPECT_EQ(check.ClustersOf("/Y.TXT"), (std::vector<CLUSTER>{4, 5}));
    EXPECT_EQ(check.ClustersOf("/Z"), std::vector<CLUSTER>{6});
    ExpectIntact(check);
}

struct OrderCase {
    const char* name;
    int (*method)(RDWRHandle);
    std::vector<std::string> order;  // paths, in the order they are placed
};

void PrintTo(const OrderCase& c, std::ostream* os) {
    *os << c.name;
}

class PlacementOrder : public OrderedPlacementTest,
                       public ::testing::WithParamInterface<OrderCase> {};

// A tree laid out against every order, with a hidden file at 2 that stays, and
// slots no selector may take: a long-name slot, a deleted entry naming a free
// cluster, a volume label and an empty file. One status line per placement,
// and the placed entries packed from 3 on in that order.
TEST_P(PlacementOrder, PlacesTheTreeInItsOrder) {
    Make(60);
    File("H.SYS", {2}, ATTR_HIDDEN | ATTR_SYSTEM);
    Layout().AddSlot(0, LongNameSlot(1, true, "a file.txt", 0));
    File("A.TXT", {10, 11});
    const CLUSTER dir1 = Dir("DIR1", {8});
    File("B.TXT", {9});
    Layout().AddSlot(0, DeletedSlot({ShortName("GONE.TXT"), 0, 20, 512}));
    Layout().AddSlot(0, ShortEntry{"TIDYVOL    ", ATTR_VOLUME, 0});
    File("Z.TXT", {});
    File("C.TXT", {6, 7}, ATTR_ARCHIVE, dir1);
    const CLUSTER sub = Dir("SUB", {5}, ATTR_DIRECTORY, dir1);
    File("D.TXT", {3, 4}, ATTR_ARCHIVE, sub);
    Open();
    const VolumeCheck before = Check();

    EXPECT_EQ(GetParam().method(Handle()), TRUE);

    std::vector<std::string> status;
    std::map<std::string, std::vector<CLUSTER>> expected;
    CLUSTER next = 3;
    for (const std::string& path : GetParam().order) {
        const bool dir = path.back() == '/';
        const std::string stem = path.substr(0, path.size() - (dir ? 1 : 0));
        status.push_back(" Defragmenting: " + stem.substr(stem.rfind('/') + 1));
        const auto size = static_cast<CLUSTER>(before.ClustersOf(path).size());
        expected[path] = Clusters(next, size);
        next += size;
    }
    EXPECT_EQ(Status(), status);
    const VolumeCheck check = Check();
    for (const auto& [path, clusters] : expected)
        EXPECT_EQ(check.ClustersOf(path), clusters) << path;
    EXPECT_EQ(check.ClustersOf("/H.SYS"), std::vector<CLUSTER>{2});
    ExpectIntact(check);
}

INSTANTIATE_TEST_SUITE_P(
    Methods, PlacementOrder,
    ::testing::Values(
        OrderCase{"FilesFirst",
                  FilesFirstDefrag,
                  {"/A.TXT", "/B.TXT", "/DIR1/C.TXT", "/DIR1/SUB/D.TXT", "/DIR1/", "/DIR1/SUB/"}},
        OrderCase{"DirectoriesFirst",
                  DirectoriesFirstDefrag,
                  {"/DIR1/", "/DIR1/SUB/", "/A.TXT", "/B.TXT", "/DIR1/C.TXT", "/DIR1/SUB/D.TXT"}},
        OrderCase{"DirectoriesWithFiles",
                  DirectoriesWithFilesDefrag,
                  {"/A.TXT", "/DIR1/", "/B.TXT", "/DIR1/C.TXT", "/DIR1/SUB/", "/DIR1/SUB/D.TXT"}}),
    [](const auto& info) { return std::string(info.param.name); });

// A directory walk that cannot read its sectors fails the selection, and the
// method with it.
TEST_F(OrderedPlacementTest, FailedReadOrAllocationEndsTheMethodAndLeavesTheVolumeSound) {
    Make();
    File("A.TXT", {10, 11});
    const CLUSTER dir = Dir("DIR", {4, 8});
    File("B.TXT", {2, 5}, ATTR_ARCHIVE, dir);
    // The two-walk selectors share their callbacks; the third walks differently.
    for (int (*method)(RDWRHandle) : {FilesFirstDefrag, DirectoriesWithFilesDefrag}) {
        for (const Fault fault : {Fault::kRead, Fault::kAllocation}) {
            unsigned failed = 0;
            (void)ReplayFaults(
                fault, [&] { return method(Handle()); },
                [&](unsigned long, int result) {
                    EXPECT_TRUE(result == FALSE || fault == Fault::kAllocation);
                    failed += result == FALSE ? 1 : 0;
                    ExpectIntact(Check(), true);
                },
                true, 20);
            EXPECT_GT(failed, 0u);
        }
    }
}

// Every host call as one line, for comparing two runs.
std::vector<std::string> Lines(const std::vector<HostCall>& calls) {
    std::vector<std::string> lines;
    for (const HostCall& call : calls) {
        std::ostringstream line;
        line << call.kind << " " << call.text << " " << call.cluster << " " << call.symbol << " "
             << call.n;
        lines.push_back(line.str());
    }
    return lines;
}

std::vector<std::uint8_t> FileBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(in.tellg()));
    in.seekg(0);
    in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return bytes;
}

// Runs with a memory budget of nothing: the entry list does not fit, and the
// methods walk the directory tree for every file they place.
class WalkPerFile {
  public:
    WalkPerFile() : budget_(GetMemoryBudget()) { SetMemoryBudget(0); }
    ~WalkPerFile() { SetMemoryBudget(budget_); }
    WalkPerFile(const WalkPerFile&) = delete;
    WalkPerFile& operator=(const WalkPerFile&) = delete;

  private:
    std::uint64_t budget_;
};

int (*const kOrderedMethods[])(RDWRHandle) = {FilesFirstDefrag, DirectoriesFirstDefrag,
                                              DirectoriesWithFilesDefrag};

enum class Tree { kDeep, kWide, kNearlyFullWithBadClusters, kDamagedDeepDown };

struct ListCase {
    const char* name;
    Tree tree;
    int fatType;
};

void PrintTo(const ListCase& c, std::ostream* os) {
    *os << c.name;
}

// What one run left: the method's result and error code, every host call, the
// image byte for byte, and the reads it took.
struct Outcome {
    int result = 0;
    int error = 0;
    std::vector<std::string> calls;
    std::vector<std::uint8_t> image;
    unsigned long reads = 0;
};

// The same volume placed from the entry list and by a walk per file: the
// selection from the list must choose what the walks choose, step by step, so
// both runs make the same calls and leave the same image.
class ListAgainstWalk : public OrderedPlacementTest,
                        public ::testing::WithParamInterface<ListCase> {
  protected:
    // Clusters in a fixed shuffled order, so that files and directories are
    // fragmented and lie in each other's way, directories in front of files.
    CLUSTER Take() {
        const CLUSTER c = pool_.back();
        pool_.pop_back();
        return c;
    }
    std::vector<CLUSTER> Take(unsigned n) {
        std::vector<CLUSTER> clusters;
        for (unsigned i = 0; i < n; i++) clusters.push_back(Take());
        return clusters;
    }
    std::string FileName(unsigned n) const { return "F" + std::to_string(n) + ".DAT"; }

    void Lay(Tree tree, int fatType) {
        // FAT16 and FAT32 need volumes of more clusters; the tree takes the
        // first few hundred of them, and only on FAT12 is that nearly all.
        const bool full = tree == Tree::kNearlyFullWithBadClusters;
        Make(fatType == FAT12 ? (full ? 260 : 420) : fatType == FAT16 ? 4200 : 65600, fatType);
        if (fatType == FAT32) Layout().Grow(0, 3);
        const CLUSTER first = Layout().NextFreeCluster();
        for (CLUSTER c = first; c < Labels() && c < first + (full ? 250 : 410); c++)
            pool_.push_back(c);
        std::mt19937 random(7);
        std::shuffle(pool_.begin(), pool_.end(), random);
        if (full) {
            std::vector<CLUSTER> bad = Take(6);
            Bad(bad);
        }
        unsigned files = 0;
        auto some = [&](CLUSTER dir, unsigned count) {
            for (unsigned i = 0; i < count && pool_.size() > 8; i++)
                File(FileName(files++), Take(1 + random() % 4), ATTR_ARCHIVE, dir);
        };
        // A chain of nested directories, each with files, two clusters each.
        const unsigned depth = tree == Tree::kWide ? 3 : 18;
        CLUSTER parent = 0;
        std::vector<CLUSTER> dirs;
        some(0, 3);
        for (unsigned level = 0; level < depth; level++) {
            parent = Dir("LEVEL" + std::to_string(level), Take(2), ATTR_DIRECTORY, parent);
            dirs.push_back(parent);
            some(parent, 2);
        }
        if (tree == Tree::kWide) {
            for (unsigned d = 0; d < 8; d++) {
                const CLUSTER dir = Dir("WIDE" + std::to_string(d), Take(2), ATTR_DIRECTORY,
                                        d % 2 ? dirs[d % dirs.size()] : 0);
                if (d % 3 == 0) continue;  // stays empty
                dirs.push_back(dir);
                Layout().AddSlot(dir, LongNameSlot(1, true, "long name " + std::to_string(d), 0));
                some(dir, 4);
                File("EMPTY" + std::to_string(d), {}, ATTR_ARCHIVE, dir);
            }
            // Entries no selection may take, between those it takes.
            File("HIDDEN.SYS", Take(2), ATTR_HIDDEN | ATTR_SYSTEM, dirs[1]);
            File("SYSTEM.BIN", Take(1), ATTR_SYSTEM, 0);
            Dir("SECRET", Take(2), ATTR_DIRECTORY | ATTR_HIDDEN, dirs[2]);
            Layout().AddSlot(0, ShortEntry{"TIDYVOL    ", ATTR_VOLUME, 0});
            Layout().AddSlot(dirs[0], DeletedSlot({ShortName("GONE.TXT"), 0, Take(), 512}));
        }
        some(0, 3);
        if (full) {
            for (CLUSTER dir : dirs) some(dir, 3);
        } else {
            for (CLUSTER dir : dirs) some(dir, 1);
        }
        if (tree == Tree::kDamagedDeepDown) {
            Layout().AddSlot(dirs[depth / 2], ShortEntry{"DAMAGED TXT", 0x20, Labels() + 50, 100});
            some(dirs.back(), 2);
        }
    }

    Outcome Run(int (*method)(RDWRHandle)) {
        Open();
        Outcome outcome;
        CountingRoute route(Handle());
        ClearFTEerror();
        outcome.result = method(Handle());
        outcome.error = GetFTEerror();
        outcome.reads = route.Reads();
        outcome.calls = Lines(Host().Calls());
        outcome.image = ImageWithoutFreeClusters(VolumePath());
        return outcome;
    }

    std::vector<CLUSTER> pool_;
};

TEST_P(ListAgainstWalk, PlacesWhatAWalkPerFilePlaces) {
    Lay(GetParam().tree, GetParam().fatType);
    const bool damaged = GetParam().tree == Tree::kDamagedDeepDown;
    for (int (*method)(RDWRHandle) : kOrderedMethods) {
        SCOPED_TRACE(method == FilesFirstDefrag         ? "files first"
                     : method == DirectoriesFirstDefrag ? "directories first"
                                                        : "directories with files");
        Outcome walked;
        {
            WalkPerFile walk;
            walked = Run(method);
        }
        const Outcome listed = Run(method);
        EXPECT_EQ(listed.result, walked.result) << listed.error;
        EXPECT_EQ(listed.error, walked.error);
        EXPECT_EQ(listed.calls, walked.calls);
        EXPECT_GT(Status().size(), 3u);
        EXPECT_TRUE(listed.image == walked.image) << "the images differ";
        EXPECT_LT(listed.reads, walked.reads);
        if (damaged) {
            EXPECT_EQ(listed.result, FALSE);
            EXPECT_EQ(listed.error, FTE_FILESYSTEM_BAD);
        } else {
            EXPECT_EQ(listed.result, TRUE);
            ExpectIntact(Check());
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Trees, ListAgainstWalk,
    ::testing::Values(
        ListCase{"DeepFAT12", Tree::kDeep, FAT12}, ListCase{"DeepFAT16", Tree::kDeep, FAT16},
        ListCase{"DeepFAT32", Tree::kDeep, FAT32}, ListCase{"WideFAT12", Tree::kWide, FAT12},
        ListCase{"WideFAT16", Tree::kWide, FAT16}, ListCase{"WideFAT32", Tree::kWide, FAT32},
        ListCase{"NearlyFullFAT12", Tree::kNearlyFullWithBadClusters, FAT12},
        ListCase{"BadClustersFAT16", Tree::kNearlyFullWithBadClusters, FAT16},
        ListCase{"DamagedFAT16", Tree::kDamagedDeepDown, FAT16},
        ListCase{"DamagedFAT32", Tree::kDamagedDeepDown, FAT32}),
    [](const auto& info) { return std::string(info.param.name); });

// A read that fails while the list is made fails the selection that made it;
// the volume stays sound.
TEST_F(OrderedPlacementTest, AFailedReadWhileListingEndsTheMethod) {
    Make();
    File("A.TXT", {10, 11});
    const CLUSTER dir = Dir("DIR", {4, 8});
    File("B.TXT", {2, 5}, ATTR_ARCHIVE, dir);
    for (int (*method)(RDWRHandle) : kOrderedMethods) {
        Open();
        CountingRoute route(Handle());
        route.FailReadAt(1);
        EXPECT_EQ(method(Handle()), FALSE);
        EXPECT_EQ(GetFTEerror(), FTE_READ_ERR);
        EXPECT_EQ(Status(), std::vector<std::string>{});
        ExpectIntact(Check());
    }
}

// A host that, at the n-th poll between two placements, deletes a file that
// is not placed yet: a directory write no move makes. The file must not be
// placed after that, whether the selection walks or lists.
class DeletingHost : public Host {
  public:
    DeletingHost(RDWRHandle handle, DirectoryPosition file, unsigned poll)
        : handle_(handle), file_(file), poll_(poll) {
        InstallHost(this);
    }
    ~DeletingHost() override { InstallHost(nullptr); }
    DeletingHost(const DeletingHost&) = delete;
    DeletingHost& operator=(const DeletingHost&) = delete;

    void SmallMessage(const char* buffer) override { status.emplace_back(buffer); }
    RDWRHandle GetCurrentVolumeHandle() override { return handle_; }
    int QuerySaveState() override {
        if (++polls_ == poll_) {
            DirectoryEntry entry{};
            EXPECT_EQ(GetDirectory(handle_, &file_, &entry), TRUE);
            entry.filename[0] = '\xE5';
            EXPECT_EQ(WriteDirectory(handle_, &file_, &entry), TRUE);
        }
        return 0;
    }

    std::vector<std::string> status;

  private:
    RDWRHandle handle_;
    DirectoryPosition file_;
    unsigned poll_;
    unsigned polls_ = 0;
};

TEST_F(OrderedPlacementTest, AWriteTheListCannotFollowIsSeenByTheNextSelection) {
    Make(60);
    for (unsigned i = 0; i < 6; i++)
        File("F" + std::to_string(i) + ".TXT", {40 - 3 * i, 41 - 3 * i});
    const CLUSTER dir = Dir("DIR", {50});
    File("G.TXT", {52, 53}, ATTR_ARCHIVE, dir);
    const DirectoryPosition deleted = Layout().Position(0, 4);  // F4.TXT
    for (int (*method)(RDWRHandle) : kOrderedMethods) {
        std::vector<std::string> statuses[2];
        std::vector<std::uint8_t> images[2];
        for (int listed = 0; listed < 2; listed++) {
            Open();
            std::unique_ptr<WalkPerFile> walk;
            if (!listed) walk = std::make_unique<WalkPerFile>();
            DeletingHost host(Handle(), deleted, 3);
            EXPECT_EQ(method(Handle()), TRUE);
            statuses[listed] = host.status;
            images[listed] = ImageWithoutFreeClusters(VolumePath());
        }
        EXPECT_EQ(statuses[1], statuses[0]);
        EXPECT_TRUE(images[1] == images[0]) << "the images differ";
        EXPECT_EQ(std::count(statuses[1].begin(), statuses[1].end(), " Defragmenting: F4.TXT"), 0);
        EXPECT_EQ(std::count(statuses[1].begin(), statuses[1].end(), " Defragmenting: F5.TXT"), 1);
    }
}

struct RealCase {
    const char* name;
    SampleOptions sample;
};

void PrintTo(const RealCase& c, std::ostream* os) {
    *os << c.name;
}

class OrderedOnRealVolumes : public EngineTest, public ::testing::WithParamInterface<RealCase> {
  protected:
    // Opens the image as tidyfat does and runs the method through DefragFAT.
    static Outcome RunOn(const std::string& image, int method) {
        ResetEngineState();
        Outcome outcome;
        RDWRHandle handle = nullptr;
        if (!InitReadWriteSectors(image.c_str(), &handle)) {
            ADD_FAILURE() << "cannot open " << image;
            return outcome;
        }
        {
            RecordingHost host(handle);
            CountingRoute route(handle);
            if (CreateFixedClusterMap(handle) == TRUE) outcome.result = DefragFAT(method);
            outcome.error = GetFTEerror();
            outcome.reads = route.Reads();
            outcome.calls = Lines(host.Calls());
            ResetEngineState();
        }
        CloseReadWriteSectors(&handle);
        outcome.image = ImageWithoutFreeClusters(image);
        return outcome;
    }
};

// Volumes made by mkfs.fat and filled by mtools (a deep tree, long names, a
// directory of several clusters, hidden and system files, empty files,
// fragmented files): from the entry list every ordered method leaves what a
// walk per file leaves, fsck.fat finds nothing and every file reads back the same.
TEST_P(OrderedOnRealVolumes, LeaveWhatAWalkPerFileLeaves) {
    TempFile sample("sample.img");
    (void)BuildSampleVolume(sample.Path(), GetParam().sample);
    const auto before = ReadAllDosFiles(sample.Path());
    for (const int method : {METHOD_FILES_FIRST, METHOD_DIRS_FIRST, METHOD_DIRS_WITH_FILES}) {
        SCOPED_TRACE("method " + std::to_string(method));
        TempFile walked("walked.img");
        TempFile listed("listed.img");
        const std::vector<std::uint8_t> bytes = FileBytes(sample.Path());
        for (const TempFile* image : {&walked, &listed}) {
            std::ofstream out(image->Path(), std::ios::binary);
            out.write(reinterpret_cast<const char*>(bytes.data()),
                      static_cast<std::streamsize>(bytes.size()));
        }
        Outcome walkRun;
        {
            WalkPerFile walk;
            walkRun = RunOn(walked.Path(), method);
        }
        const Outcome listRun = RunOn(listed.Path(), method);
        EXPECT_EQ(listRun.result, TRUE);
        EXPECT_EQ(walkRun.result, TRUE);
        EXPECT_EQ(listRun.calls, walkRun.calls);
        EXPECT_TRUE(listRun.image == walkRun.image) << "the images differ";
        EXPECT_LT(listRun.reads, walkRun.reads);
        const CommandResult fsck = FsckCheck(listed.Path());
        EXPECT_EQ(fsck.exitStatus, 0) << fsck.output;
        EXPECT_TRUE(ReadAllDosFiles(listed.Path()) == before) << "file contents changed";
    }
}

SampleOptions Sample(int fatType, unsigned kib, unsigned spc, bool nearlyFull = false,
                     std::vector<unsigned> badBlocks = {}) {
    SampleOptions options;
    options.fatType = fatType;
    options.kib = kib;
    options.spc = spc;
    options.nearlyFull = nearlyFull;
    options.badBlocks = std::move(badBlocks);
    return options;
}

INSTANTIATE_TEST_SUITE_P(Geometries, OrderedOnRealVolumes,
                         ::testing::Values(RealCase{"Fat12Floppy", Sample(12, 1440, 1)},
                                           RealCase{"Fat12NearlyFull", Sample(12, 1440, 2, true)},
                                           RealCase{"Fat12Clusters64K", Sample(12, 32768, 128)},
                                           RealCase{"Fat16BadClusters",
                                                    Sample(16, 16384, 4, false, {3000, 7001})},
                                           RealCase{"Fat32ManyClusters", Sample(32, 40960, 1)}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tidyfat::testing
