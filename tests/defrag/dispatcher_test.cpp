#include "engine/defrag/dispatcher.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "engine/relocation/fat_references.h"
#include "engine/support/error_trace.h"
#include "tests/defrag/defrag_fixture.h"
#include "tests/support/scratch_files.h"

namespace tidyfat::testing {
namespace {

constexpr const char* kHeadline = "Defragmenting volume . . .";
constexpr const char* kStatus = " Defragmenting volume . . .";
constexpr const char* kSuccess = "Volume successfully defragmented.\n";

class DefragFatTest : public DefragTest {
  protected:
    // Fragmented files and a directory around a hidden file and a bad
    // cluster; the second FAT differs from the first at a free cluster.
    void LayOut() {
        Make();
        File("H.SYS", {4}, ATTR_HIDDEN);
        File("A.TXT", {2, 7, 8});
        const CLUSTER dir = Dir("DIR", {3, 12});
        File("B.TXT", {9, 5}, ATTR_ARCHIVE, dir);
        File("C.TXT", {10, 11});
        Bad({14});
        File("D.TXT", {15, 13, 16});
        Builder().SetLabelInCopy(1, 30, 0x123);
    }

    // The calls of the host but drive-map marks, progress and polls.
    std::vector<std::string> Messages() {
        std::vector<std::string> texts;
        for (const HostCall& call : Host().Calls()) {
            if (call.kind == HostCall::kLargeMessage) texts.push_back("large: " + call.text);
            if (call.kind == HostCall::kSmallMessage && call.text == kStatus)
                texts.push_back("small: " + call.text);
            if (call.kind == HostCall::kLogMessage) texts.push_back("log: " + call.text);
            if (call.kind == HostCall::kCommitCache) texts.push_back("commit");
        }
        return texts;
    }

    // The end sequence ran: the FAT copies agree, and of all virtual files
    // only the fixed-cluster map is left.
    void ExpectEndSequenceRan() {
        EXPECT_TRUE(Check().fatCopiesEqual);
        EXPECT_EQ(UsedVirtualFiles(), 1);
        EXPECT_EQ(GetFatReferedMap(), nullptr);
    }
};

// Consecutive but for steps over clusters that cannot hold the file's data.
bool ConsecutiveAround(const std::vector<CLUSTER>& clusters, const std::set<CLUSTER>& blocked) {
    for (std::size_t i = 1; i < clusters.size(); i++)
        for (CLUSTER c = clusters[i - 1] + 1; c != clusters[i]; c++)
            if (c > clusters[i] || !blocked.count(c)) return false;
    return true;
}

class DefragFatMethods : public DefragFatTest, public ::testing::WithParamInterface<int> {};

TEST_P(DefragFatMethods, SuccessfulRunEndsWithBackupCommitReleaseAndTheSuccessLine) {
    LayOut();
    Open();
    ASSERT_FALSE(Check().fatCopiesEqual);
    EXPECT_EQ(DefragFAT(GetParam()), TRUE);
    const std::vector<HostCall>& calls = Host().Calls();
    ASSERT_GE(calls.size(), 4u);
    EXPECT_EQ(calls[0].kind, HostCall::kLargeMessage);
    EXPECT_EQ(calls[1].kind, HostCall::kSmallMessage);
    EXPECT_EQ(calls[calls.size() - 2].kind, HostCall::kCommitCache);
    EXPECT_EQ(Messages(), (std::vector<std::string>{std::string("large: ") + kHeadline,
                                                    std::string("small: ") + kStatus, "commit",
                                                    std::string("log: ") + kSuccess}));
    ExpectEndSequenceRan();
    const VolumeCheck check = Check();
    ExpectIntact(check);
    if (GetParam() != METHOD_CRUNCH) {
        for (const auto& [path, entry] : check.entries)
            EXPECT_TRUE(ConsecutiveAround(entry.clusters, {4, 14})) << path;
    }
}

TEST_P(DefragFatMethods, StopAtTheFirstPollStillRunsTheEndSequenceAndSucceeds) {
    LayOut();
    Open();
    const VolumeCheck before = Check();
    Host().StopAtPoll(1);
    EXPECT_EQ(DefragFAT(GetParam()), TRUE);
    EXPECT_EQ(Host().Polls(), 1u);
    EXPECT_EQ(Progress(), (std::vector<std::pair<CLUSTER, CLUSTER>>{}));
    EXPECT_EQ(Messages(), (std::vector<std::string>{std::string("large: ") + kHeadline,
                                                    std::string("small: ") + kStatus, "commit",
                                                    std::string("log: ") + kSuccess}));
    ExpectEndSequenceRan();
    EXPECT_EQ(Check().labels, before.labels);
}

INSTANTIATE_TEST_SUITE_P(AllMethods, DefragFatMethods, ::testing::Range(1, 7),
                         [](const auto& info) { return "Method" + std::to_string(info.param); });

class DefragFatTypes : public DefragFatTest,
                       public ::testing::WithParamInterface<std::tuple<int, int>> {};

// The same layout on FAT16 and FAT32, where the root directory is a chain
// that must stay where it is (2 and 20).
TEST_P(DefragFatTypes, EveryMethodKeepsTheVolumeSoundOnEachFatType) {
    const auto [fatType, method] = GetParam();
    Make(fatType == FAT16 ? 4100 : 65600, fatType);
    if (fatType == FAT32) Builder().SetChain({2, 20});
    File("H.SYS", {4}, ATTR_HIDDEN);
    File("A.TXT", {6, 7, 8});
    const CLUSTER dir = Dir("DIR", {3, 12});
    File("B.TXT", {9, 5}, ATTR_ARCHIVE, dir);
    File("C.TXT", {10, 11});
    Bad({14});
    File("D.TXT", {15, 13, 16});
    Open();
    EXPECT_EQ(DefragFAT(method), TRUE);
    ExpectEndSequenceRan();
    const VolumeCheck check = Check();
    ExpectIntact(check);
    if (fatType == FAT32) {
        EXPECT_EQ(check.labels[2], 20u);
        EXPECT_EQ(check.labels[20], END_OF_CHAIN_LABEL);
    }
    if (method != METHOD_CRUNCH) {
        for (const auto& [path, entry] : check.entries)
            EXPECT_TRUE(ConsecutiveAround(entry.clusters, {2, 4, 14, 20})) << path;
    }
}

INSTANTIATE_TEST_SUITE_P(Fat16And32, DefragFatTypes,
                         ::testing::Combine(::testing::Values(FAT16, FAT32),
                                            ::testing::Range(1, 7)),
                         [](const auto& info) {
                             return "FAT" + std::to_string(std::get<0>(info.param)) + "Method" +
                                    std::to_string(std::get<1>(info.param));
                         });

// The first file is placed, the second one's chain loops: the method fails
// half-way. The FAT copies still agree with what was written.
TEST_F(DefragFatTest, FailingMethodStillRunsTheEndSequenceAndLogsNoSuccess) {
    Make();
    File("A.TXT", {2, 5});
    File("B.TXT", {3, 4});
    File("L.TXT", {10, 11});
    Builder().SetLabel(11, 10);
    Open();
    EXPECT_EQ(DefragFAT(METHOD_FULL), FALSE);
    EXPECT_EQ(Messages(), (std::vector<std::string>{std::string("large: ") + kHeadline,
                                                    std::string("small: ") + kStatus, "commit"}));
    ExpectEndSequenceRan();
    const VolumeCheck check = Check();
    EXPECT_EQ(check.ClustersOf("/A.TXT"), (std::vector<CLUSTER>{2, 3}));
    EXPECT_EQ(check.entries.at("/A.TXT").contents, Expected().at("/A.TXT"));
    EXPECT_EQ(check.entries.at("/B.TXT").contents, Expected().at("/B.TXT"));
}

class DefragFatQuiet : public DefragFatTest,
                       public ::testing::WithParamInterface<std::tuple<int, int>> {};

// Files packed from the start in the order of their entries: no method has
// anything to move, and none writes a sector (no tables, no mark, no copy of
// FATs that agree already).
TEST_P(DefragFatQuiet, RunWithNothingToMoveWritesNothing) {
    const auto [fatType, method] = GetParam();
    Make(fatType == FAT12 ? 40 : fatType == FAT16 ? 4100 : 65600, fatType);
    const CLUSTER first = fatType == FAT32 ? 3 : 2;  // the FAT32 root lies in cluster 2
    File("A.TXT", Clusters(first, 3));
    File("B.TXT", Clusters(first + 3, 2));
    File("C.TXT", Clusters(first + 5, 1));
    Open();
    CountingRoute route(Handle());
    EXPECT_EQ(DefragFAT(method), TRUE);
    EXPECT_EQ(route.Writes(), 0u);
    ExpectEndSequenceRan();
    ExpectIntact(Check());
}

INSTANTIATE_TEST_SUITE_P(AllTypesAndMethods, DefragFatQuiet,
                         ::testing::Combine(::testing::Values(FAT12, FAT16, FAT32),
                                            ::testing::Range(1, 7)),
                         [](const auto& info) {
                             return "FAT" + std::to_string(std::get<0>(info.param)) + "Method" +
                                    std::to_string(std::get<1>(info.param));
                         });

// The boot sector's dirty flag goes on before the first write of the run and
// comes off after the last; the volume ends with the boot sector as it was.
TEST_F(DefragFatTest, RunMarksTheVolumeDirtyWhileItWrites) {
    for (const int fatType : {FAT12, FAT16}) {
        SCOPED_TRACE(fatType);
        Make(fatType == FAT12 ? 40 : 4100, fatType);
        File("A.TXT", {2, 7, 8});
        File("B.TXT", {3, 5});
        Open();
        const SECTOR fat = Builder().FatStart(0);
        const auto boot = ReadFileBytes(VolumePath(), 0, 512);
        const auto fatHead = ReadFileBytes(VolumePath(), fat * 512, 512);
        CountingRoute route(Handle());
        EXPECT_EQ(DefragFAT(METHOD_FULL), TRUE);
        std::vector<SECTOR> written;
        for (const Transfer& t : route.Log())
            if (t.write) written.push_back(t.lsect);
        ASSERT_GT(written.size(), 2u);
        EXPECT_EQ(written.front(), 0u) << "the mark goes first";
        EXPECT_EQ(written.back(), 0u) << "the mark comes off last";
        EXPECT_EQ(ReadFileBytes(VolumePath(), 0, 512), boot);
        const auto fatHeadAfter = ReadFileBytes(VolumePath(), fat * 512, 512);
        // Entry 1 (and entry 0) as they were.
        const std::size_t head = fatType == FAT12 ? 3 : 4;
        EXPECT_TRUE(std::equal(fatHead.begin(), fatHead.begin() + head, fatHeadAfter.begin()));
        ExpectEndSequenceRan();
        ExpectIntact(Check());
    }
}

// FAT32 with mirroring off: the engine works on the first FAT and would copy
// it over the one in use. It refuses before a message or a write.
TEST_F(DefragFatTest, UnmirroredFat32IsRefusedBeforeAnyWrite) {
    Make(65600, FAT32);
    File("A.TXT", {3, 7, 8});
    Builder().PatchLE16(0, 40, 0x0081);  // only FAT 2 in use
    Open();
    CountingRoute route(Handle());
    ClearFTEerror();
    EXPECT_EQ(DefragFAT(METHOD_FULL), FALSE);
    EXPECT_EQ(GetFTEerror(), FTE_FILESYSTEM_BAD);
    EXPECT_EQ(route.Writes(), 0u);
    EXPECT_EQ(Messages(), std::vector<std::string>{});
}

TEST_F(DefragFatTest, NoCurrentVolumeGivesFalseAndNoMessage) {
    LayOut();
    Open();
    RecordingHost noVolume(nullptr);
    EXPECT_EQ(DefragFAT(METHOD_UNFRAGMENT), FALSE);
    EXPECT_EQ(noVolume.Calls().size(), 0u);
}

TEST_F(DefragFatTest, MethodOutsideOneToSixIsAProgrammingError) {
    LayOut();
    Open();
    EXPECT_DEATH((void)DefragFAT(7), "Assertion failed");
    EXPECT_DEATH((void)DefragFAT(0), "Assertion failed");
}

}  // namespace
}  // namespace tidyfat::testing
