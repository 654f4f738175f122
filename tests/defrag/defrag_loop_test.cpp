/*
 * Runs DefragmentVolume with a scripted selector and placer, so that the loop alone is tested:
 * when it polls the host, which positions it hands on, what progress it reports and how it ends.
 * Both scripted functions note each call together with the number of host calls made so far, and
 * Trace uses that number to merge the notes with the recording host's calls into one sequence.
 * They share the global script, having no parameter that could carry it. A test lays out the
 * volume, opens it and only then fills the script, which needs the host that Open installs.
 */
#include "engine/defrag/defrag_loop.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "engine/fat/fat_access.h"
#include "engine/support/error_trace.h"
#include "tests/defrag/defrag_fixture.h"

namespace tidyfat::testing {
namespace {

// A selector and a placer that follow a script and write what they are asked
// into the same trace as the host's calls.
struct Script {
    std::vector<int> selections;  // selector results in turn; FALSE once used up
    // Set to TRUE for a selector that never runs out of clusters.
    int selectionsAfter = FALSE;
    struct Placement {
        int result;
        CLUSTER advance;  // stop = start + advance
    };
    std::vector<Placement> placements;  // placer results in turn
    // Beyond the list a placement succeeds and moves the start on by one cluster, so a case that
    // does not care about placements can leave the list empty.
    Placement placementsAfter{TRUE, 1};
    unsigned selected = 0;
    unsigned placed = 0;
    RecordingHost* host = nullptr;
    // (position in the host's calls, text) of every selector and placer call.
    std::vector<std::pair<std::size_t, std::string>> events;
};

Script script;

int ScriptedSelector(RDWRHandle, CLUSTER startfrom, CLUSTER* clustertoplace) {
    script.events.emplace_back(script.host->Calls().size(), "select " + std::to_string(startfrom));
    const unsigned i = script.selected++;
    const int result = i < script.selections.size() ? script.selections[i] : script.selectionsAfter;
    // The volume ends at cluster 41, so 100 + i is no real cluster but a tag: "place 101" in a
    // trace shows that the second selection (i = 1) reached the placer. Without TRUE the output
    // stays unwritten.
    if (result == TRUE) *clustertoplace = 100 + i;
    return result;
}

int ScriptedPlacer(RDWRHandle, CLUSTER clustertoplace, CLUSTER clustertobereplaced, CLUSTER* stop) {
    script.events.emplace_back(
        script.host->Calls().size(),
        "place " + std::to_string(clustertoplace) + " at " + std::to_string(clustertobereplaced));
    const unsigned i = script.placed++;
    const Script::Placement p =
        i < script.placements.size() ? script.placements[i] : script.placementsAfter;
    *stop = clustertobereplaced + p.advance;
    return p.result;
}

class DefragLoopTest : public DefragTest {
  protected:
    // Unmovable clusters at 2 and 3, five movable used clusters elsewhere.
    void LayOutNine() {
        Make();
        File("H.SYS", {2, 3}, ATTR_HIDDEN | ATTR_SYSTEM);
        File("A.TXT", {10, 11, 12});
        File("B.TXT", {21, 20});
    }

    // Replaces the whole script, which resets the counters, the events and both fallback answers;
    // a test that needs other fallbacks fills the script itself and calls DefragmentVolume
    // directly.
    int Run(const std::vector<int>& selections, const std::vector<Script::Placement>& placements) {
        script = Script{};
        script.selections = selections;
        script.placements = placements;
        script.host = &Host();
        return DefragmentVolume(Handle(), ScriptedSelector, ScriptedPlacer);
    }

    // The host's calls and the script's events in the order they happened.
    std::vector<std::string> Trace() const {
        std::vector<std::string> trace;
        const std::vector<HostCall>& calls = script.host->Calls();
        auto event = script.events.begin();
        // An event's number counts the host calls made before it, so events numbered i go ahead of
        // call i. The loop runs one step past the last call to pick up the events that followed
        // it.
        for (std::size_t i = 0; i <= calls.size(); i++) {
            for (; event != script.events.end() && event->first == i; ++event)
                trace.push_back(event->second);
            if (i == calls.size()) break;
            if (calls[i].kind == HostCall::kQuerySaveState)
                trace.push_back("poll");
            else if (calls[i].kind == HostCall::kPercentage)
                trace.push_back("progress " + std::to_string(calls[i].cluster) + "/" +
                                std::to_string(calls[i].n));
            else
                trace.push_back("other host call");
        }
        return trace;
    }
};

// The start moves from 2 by 3 to 5 and by 2 to 7, each step beginning where the placer stopped.
// The third selection is past the script and gives FALSE; the loop then reports 7/7, replacing the
// estimated end of 9 with the position reached, so that progress closes at its full value.
TEST_F(DefragLoopTest, PollSelectReportAndPlaceUntilTheSelectorFindsNothing) {
    LayOutNine();
    Open();
    EXPECT_EQ(Run({TRUE, TRUE}, {{TRUE, 3}, {TRUE, 2}}), TRUE);
    EXPECT_EQ(Trace(),
              (std::vector<std::string>{"poll", "select 2", "progress 2/9", "place 100 at 2",  //
                                        "poll", "select 5", "progress 5/9", "place 101 at 5",  //
                                        "poll", "select 7", "progress 7/7"}));
}

struct EndingCase {
    const char* name;
    unsigned stopAtPoll;  // 0: never
    std::vector<int> selections;
    std::vector<Script::Placement> placements;
    int result;
    std::vector<std::string> trace;
};

// Lets a failing case print its name instead of its raw bytes.
void PrintTo(const EndingCase& c, std::ostream* os) {
    *os << c.name;
}

class DefragLoopEndings : public DefragLoopTest,
                          public ::testing::WithParamInterface<EndingCase> {};

// FAIL from either function makes the run fail, while a stop by the host or FALSE from the placer
// ends it early with success. None of these endings adds a closing progress report.
TEST_P(DefragLoopEndings, EndsAsTheHostSelectorOrPlacerSays) {
    LayOutNine();
    Open();
    Host().StopAtPoll(GetParam().stopAtPoll);
    EXPECT_EQ(Run(GetParam().selections, GetParam().placements), GetParam().result);
    EXPECT_EQ(Trace(), GetParam().trace);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DefragLoopEndings,
    ::testing::Values(EndingCase{"StopAtFirstPoll", 1, {TRUE}, {}, TRUE, {"poll"}},
                      EndingCase{"StopAtSecondPoll",
                                 2,
                                 {TRUE, TRUE},
                                 {},
                                 TRUE,
                                 {"poll", "select 2", "progress 2/9", "place 100 at 2", "poll"}},
                      EndingCase{"SelectorFails", 0, {FAIL}, {}, FALSE, {"poll", "select 2"}},
                      EndingCase{"PlacerFails",
                                 0,
                                 {TRUE},
                                 {{FAIL, 1}},
                                 FALSE,
                                 {"poll", "select 2", "progress 2/9", "place 100 at 2"}},
                      EndingCase{"PlacerEndsTheRun",
                                 0,
                                 {TRUE, TRUE},
                                 {{TRUE, 4}, {FALSE, 1}},
                                 TRUE,
                                 {"poll", "select 2", "progress 2/9", "place 100 at 2", "poll",
                                  "select 6", "progress 6/9", "place 101 at 6"}}),
    [](const auto& info) { return std::string(info.param.name); });

struct ProgressEndCase {
    const char* name;
    std::vector<CLUSTER> bad;
    std::vector<CLUSTER> hidden;  // besides 2 and 3
    bool movableData;             // the five movable clusters at 10-12 and 20-21
    // First cluster 2 plus the movable clusters, plus each unmovable or bad cluster that falls
    // below the end as it grows. Five movable ones give 7, and the unmovable 2 and 3 raise it to
    // 9; a bad cluster 9 is then already outside, but a bad 8 raises it to 10.
    CLUSTER end;
};

void PrintTo(const ProgressEndCase& c, std::ostream* os) {
    *os << c.name;
}

class ProgressEnd : public DefragLoopTest, public ::testing::WithParamInterface<ProgressEndCase> {};

// The end is reported with the first placement.
TEST_P(ProgressEnd, IsWhereMovableDataEndsWhenPackedAroundWhatCannotMove) {
    const ProgressEndCase& c = GetParam();
    Make();
    File("H.SYS", {2, 3}, ATTR_HIDDEN);
    if (!c.hidden.empty()) File("H2.SYS", c.hidden, ATTR_SYSTEM);
    if (c.movableData) {
        File("A.TXT", {10, 11, 12});
        File("B.TXT", {21, 20});
    }
    Bad(c.bad);
    Open();
    // The placer answers FALSE at once, so exactly one progress report is made. The selector says
    // TRUE even where nothing is movable, as otherwise no placement would come with the report.
    EXPECT_EQ(Run({TRUE}, {{FALSE, 1}}), TRUE);
    EXPECT_EQ(Progress(), (std::vector<std::pair<CLUSTER, CLUSTER>>{{2, c.end}}));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ProgressEnd,
    ::testing::Values(ProgressEndCase{"TwoUnmovableAndFiveMovable", {}, {}, true, 9},
                      ProgressEndCase{"BadBeyondThePackedRegion", {30}, {}, true, 9},
                      ProgressEndCase{"BadRightPastThePackedRegion", {9}, {}, true, 9},
                      ProgressEndCase{"BadInsideThePackedRegion", {8}, {}, true, 10},
                      // 8 pushes the end to 10, which takes in the unmovable 9.
                      ProgressEndCase{"GrowingRegionTakesInMore", {8}, {9}, true, 11},
                      ProgressEndCase{"NothingMovable", {4}, {}, false, 2}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(DefragLoopTest, UnreadableFatEndsTheLoopBeforeTheFirstPoll) {
    LayOutNine();
    Open();
    // With the cache emptied, the FAT has to be read through the route, where the first read
    // fails.
    InvalidateFatCache(Handle());
    CountingRoute route(Handle());
    route.FailReadAt(1);
    EXPECT_EQ(Run({TRUE}, {}), FALSE);
    EXPECT_EQ(Trace(), std::vector<std::string>{});
    EXPECT_EQ(GetFTEerror(), FTE_READ_ERR);
}

// Steps that leave the start position where it is take files out of the
// selection (the unfragmenting placer does so); more of them in a row than the
// volume has labels mean the selector and placer disagree, and the run ends.
TEST_F(DefragLoopTest, MoreStepsWithoutProgressThanLabelsEndTheRunAsABadFileSystem) {
    LayOutNine();
    Open();
    // Run would reset the fallbacks, which here make every selection succeed and every placement
    // stand still.
    script = Script{};
    script.host = &Host();
    script.selectionsAfter = TRUE;
    script.placementsAfter = {TRUE, 0};
    EXPECT_EQ(DefragmentVolume(Handle(), ScriptedSelector, ScriptedPlacer), FALSE);
    EXPECT_EQ(GetFTEerror(), FTE_FILESYSTEM_BAD);
    // Labels() standstills are tolerated; the one after them ends the run.
    EXPECT_EQ(script.placed, Labels() + 1);
}

TEST_F(DefragLoopTest, AsManyStepsWithoutProgressAsLabelsAreAllowed) {
    LayOutNine();
    Open();
    // Two full rows of standstills with one advance of 5 between them. The run succeeds only if
    // the advance starts the count afresh, since the rows together exceed the limit.
    std::vector<Script::Placement> standstill(Labels(), {TRUE, 0});
    standstill.push_back({TRUE, 5});
    standstill.insert(standstill.end(), Labels(), {TRUE, 0});
    const std::vector<int> selections(standstill.size(), TRUE);
    EXPECT_EQ(Run(selections, standstill), TRUE);
    EXPECT_EQ(script.placed, 2 * Labels() + 1);
    // The single advance took the start from 2 to 7, where the script ran out.
    EXPECT_EQ(Progress().back(), (std::pair<CLUSTER, CLUSTER>{7, 7}));
}

}  // namespace
}  // namespace tidyfat::testing
