// Moves that fail at each of their writes, once (a failing disk) or for good
// (a power cut), and at each read and allocation: whatever the point, every
// file still reads back its data through its chain, each chain is its old one
// with a leading part of the moved clusters already at their destination, and
// unless the power went the dot entries agree with where each directory starts.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "engine/fat/fat_access.h"
#include "engine/relocation/relocate_chain.h"
#include "engine/relocation/relocate_cluster.h"
#include "engine/relocation/relocate_sequence.h"
#include "engine/support/engine_alloc.h"
#include "tests/relocation/relocation_fixture.h"
#include "tests/support/counting_route.h"

namespace tidyfat::testing {
namespace {

enum class Fault { kWrite, kPowerCut, kRead, kAllocation };

const char* FaultName(Fault fault) {
    switch (fault) {
        case Fault::kWrite:
            return "failed write";
        case Fault::kPowerCut:
            return "power cut";
        case Fault::kRead:
            return "failed read";
        default:
            return "failed allocation";
    }
}

// The chains a move may leave: the old chain with its first m moved positions
// already at their new clusters, m = 0 ... all.
std::vector<std::vector<CLUSTER>> PartlyMoved(const std::vector<CLUSTER>& before,
                                              const std::vector<CLUSTER>& after) {
    std::vector<std::vector<CLUSTER>> states = {before};
    std::vector<CLUSTER> state = before;
    for (std::size_t i = 0; i < before.size() && i < after.size(); i++) {
        if (before[i] == after[i]) continue;
        state[i] = after[i];
        states.push_back(state);
    }
    return states;
}

struct FailureCase {
    const char* name;
    std::function<void()> layout;
    std::function<int(RDWRHandle)> move;
    // Also run on FAT32, whose volumes are large to build: the cases where
    // FAT32 differs (the FSInfo hint, directories beside a root in clusters).
    bool fat32 = false;
};

class RelocationFailureTest : public RelocationTest {
  protected:
    std::map<std::string, std::vector<CLUSTER>> Chains() const {
        std::map<std::string, std::vector<CLUSTER>> chains;
        for (const auto& [path, node] : ReadTree().nodes) chains[path] = node.clusters;
        return chains;
    }

    // The volume of a case, open, with the tables built and the FAT cache empty,
    // so that every attempt starts from the same state.
    void Prepare(const FailureCase& c) {
        NewVolume();
        c.layout();
        Open();
        BuildTables();
        InvalidateFatCache(Handle());
    }

    // Which transfers of the kind are failed: every one that reaches the
    // system area or a cluster of the files involved, and those of the
    // reference tables' virtual files too unless there are many (the write-back
    // of a whole cache block, all alike): then the first, the middle and the last.
    std::vector<unsigned long> TransfersToFail(const std::vector<Transfer>& log, bool writes,
                                               const std::set<CLUSTER>& involved) const {
        std::vector<unsigned long> chosen, tables;
        unsigned long k = 0;
        for (const Transfer& t : log) {
            if (t.write != writes) continue;
            k++;
            const bool system = t.lsect < Builder().DataStart();
            const CLUSTER cluster = system ? 0
                                           : (t.lsect - Builder().DataStart()) /
                                                     Builder().Geometry().sectorsPerCluster +
                                                 2;
            (system || involved.count(cluster) ? chosen : tables).push_back(k);
        }
        if (tables.size() <= 8) {
            chosen.insert(chosen.end(), tables.begin(), tables.end());
        } else {
            chosen.push_back(tables.front());
            chosen.push_back(tables[tables.size() / 2]);
            chosen.push_back(tables.back());
        }
        std::sort(chosen.begin(), chosen.end());
        chosen.erase(std::unique(chosen.begin(), chosen.end()), chosen.end());
        return chosen;
    }

    void RunCase(const FailureCase& c, Fault fault) {
        SCOPED_TRACE(std::string(c.name) + ", " + FaultName(fault));
        Prepare(c);
        const auto before = Chains();
        std::vector<Transfer> log;
        unsigned long allocations = GetAllocationCount();
        {
            CountingRoute route(Handle());
            ASSERT_EQ(c.move(Handle()), TRUE);
            log = route.Log();
        }
        allocations = GetAllocationCount() - allocations;
        const auto after = Chains();
        std::set<CLUSTER> involved;
        for (const auto* chains : {&before, &after})
            for (const auto& [path, chain] : *chains) involved.insert(chain.begin(), chain.end());
        std::vector<unsigned long> ks;
        if (fault == Fault::kAllocation) {
            for (unsigned long k = 1; k <= allocations; k++) ks.push_back(k);
        } else {
            ks = TransfersToFail(log, fault != Fault::kRead, involved);
        }
        ASSERT_FALSE(ks.empty());

        for (const unsigned long k : ks) {
            SCOPED_TRACE("transfer or allocation " + std::to_string(k));
            Prepare(c);
            int moved = FALSE;
            {
                CountingRoute route(Handle());
                if (fault == Fault::kWrite) route.FailWriteAt(k);
                if (fault == Fault::kPowerCut) route.CutPowerAtWrite(k);
                if (fault == Fault::kRead) route.FailReadAt(k);
                if (fault == Fault::kAllocation) SetAllocationFaultCountdown(k);
                moved = c.move(Handle());
                SetAllocationFaultCountdown(0);
            }
            // A copy without memory for its buffer goes on sector by sector.
            if (fault == Fault::kAllocation && moved == TRUE) {
                EXPECT_EQ(Chains(), after);
                ExpectIntact();
                continue;
            }
            EXPECT_EQ(moved, FALSE) << "a failure reported as success";
            if (fault == Fault::kPowerCut) Reboot();
            for (const auto& [path, chain] : Chains()) {
                const auto states = PartlyMoved(before.at(path), after.at(path));
                EXPECT_TRUE(std::find(states.begin(), states.end(), chain) != states.end())
                    << path << " is neither where it was nor partly moved in order";
            }
            ExpectFilesWhole(fault != Fault::kPowerCut);
            if (::testing::Test::HasFailure()) return;  // one report per case is enough
        }
    }

    std::vector<FailureCase> Cases() {
        const auto run = RelocationTest::Run;
        return {
            {"middle cluster",
             [this] {
                 (void)AddFile(0, "A.DAT", {10, 11, 12});
             },
             [](RDWRHandle h) { return RelocateCluster(h, 11, 40); }},
            {"first cluster of a file",
             [this] {
                 const CLUSTER sub = AddDirectory(0, "SUB", {30});
                 (void)AddFile(sub, "F.DAT", {40, 41});
             },
             [](RDWRHandle h) { return RelocateCluster(h, 40, 60); }},
            {"first cluster of a directory",
             [this] {
                 const CLUSTER d = AddDirectory(0, "D", {20, 21});
                 (void)AddFile(d, "A.DAT", {40});
                 const CLUSTER e1 = AddDirectory(d, "E1", {22});
                 (void)AddDirectory(e1, "G", {24});
                 (void)AddDirectory(d, "E2", {23});
             },
             [](RDWRHandle h) { return RelocateCluster(h, 20, 70); }, true},
            {"free-cluster hint",
             [this] {
                 (void)AddFile(0, "Y.DAT", {100});
                 (void)AddFile(0, "Z.DAT", {61});
                 if (FatType() == FAT32) Builder().SetFSInfoHints(1000, 60);
             },
             [](RDWRHandle h) { return RelocateCluster(h, 100, 60); }, true},
            {"three fragments",
             [this] {
                 (void)AddFile(0, "A.DAT", {100, 101, 102, 300, 301, 500});
             },
             [](RDWRHandle h) { return RelocateClusterSequence(h, 100, 20, 6); }},
            {"fragmented directory in a sequence",
             [this] {
                 const CLUSTER d = AddDirectory(0, "D", {20, 21, 40});
                 (void)AddDirectory(d, "E", {30});
                 (void)AddFile(d, "A.DAT", {50, 51});
             },
             [](RDWRHandle h) { return RelocateClusterSequence(h, 20, 60, 3); }},
            {"overlapping file run",
             [this] {
                 (void)AddFile(0, "A.DAT", {10, 11, 12, 13, 14, 30});
             },
             [](RDWRHandle h) { return RelocateOverlapping(h, 10, 8, 5); }},
            {"overlapping directory run",
             [this, run] {
                 const CLUSTER d = AddDirectory(0, "D", run(20, 4));
                 (void)AddDirectory(d, "E", {30});
                 (void)AddFile(d, "A.DAT", {50, 51});
             },
             [](RDWRHandle h) { return RelocateOverlapping(h, 20, 18, 4); }, true},
            {"whole chain of a file",
             [this] {
                 (void)AddFile(0, "A.DAT", {100, 101, 102, 300, 301, 500});
             },
             [](RDWRHandle h) { return RelocateClusterChain(h, 100, 20); }},
            {"whole chain of a directory",
             [this] {
                 const CLUSTER d = AddDirectory(0, "D", {20, 40});
                 (void)AddDirectory(d, "E", {30});
                 (void)AddFile(d, "A.DAT", {50});
             },
             [](RDWRHandle h) { return RelocateClusterChain(h, 20, 60); }},
        };
    }
};

INSTANTIATE_TEST_SUITE_P(AllTypes, RelocationFailureTest, ::testing::Values(FAT12, FAT16, FAT32),
                         FatTypeName);

TEST_P(RelocationFailureTest, FailedWriteLeavesEveryFileWholeAndTheDotsRight) {
    for (const FailureCase& c : Cases())
        if (c.fat32 || FatType() != FAT32) RunCase(c, Fault::kWrite);
}

TEST_P(RelocationFailureTest, PowerCutLeavesEveryFileWhole) {
    for (const FailureCase& c : Cases())
        if (c.fat32 || FatType() != FAT32) RunCase(c, Fault::kPowerCut);
}

// Reads and allocations fail alike on every FAT type; one type is enough for them.
class RelocationOneTypeFailureTest : public RelocationFailureTest {};

INSTANTIATE_TEST_SUITE_P(OneType, RelocationOneTypeFailureTest, ::testing::Values(FAT12),
                         FatTypeName);

TEST_P(RelocationOneTypeFailureTest, FailedReadLeavesEveryFileWholeAndTheDotsRight) {
    for (const FailureCase& c : Cases()) RunCase(c, Fault::kRead);
}

TEST_P(RelocationOneTypeFailureTest, FailedAllocationLeavesEveryFileWholeAndTheDotsRight) {
    for (const FailureCase& c : Cases()) RunCase(c, Fault::kAllocation);
}

}  // namespace
}  // namespace tidyfat::testing
