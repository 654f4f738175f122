/*
 * These tests cover the two separate records of an error: a single current code, and a trace of
 * line and file entries that is walked from newest to oldest. Entries are added directly with
 * TrackFTEError or through Traced and TracedError, which take the position from the place of the
 * call. GetFirstFTEError has to start a walk before GetNextFTEError continues it.
 */
#include "engine/support/error_trace.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/support/types.h"
#include "tests/support/engine_state.h"

namespace tidyfat {
namespace {

using ErrorTraceTest = testing::EngineTest;

// Collects the line numbers in walk order, newest first. An empty trace gives an empty vector.
std::vector<int> WalkLines() {
    std::vector<int> lines;
    int line = 0;
    const char* file = nullptr;
    for (int more = GetFirstFTEError(&line, &file); more == TRUE;
         more = GetNextFTEError(&line, &file))
        lines.push_back(line);
    return lines;
}

// The outputs start with recognisable values, so the test can tell "not written" from "written
// with zero or null".
TEST_F(ErrorTraceTest, EmptyTraceLeavesOutputsUntouched) {
    int line = 77;
    const char* file = "untouched";
    EXPECT_EQ(GetFirstFTEError(&line, &file), FALSE);
    EXPECT_EQ(line, 77);
    EXPECT_STREQ(file, "untouched");
}

TEST_F(ErrorTraceTest, WalkYieldsNewestFirstThenStaysFalse) {
    TrackFTEError(10, "a.cpp");
    TrackFTEError(20, "b.cpp");
    TrackFTEError(30, "c.cpp");
    int line = 0;
    const char* file = nullptr;
    ASSERT_EQ(GetFirstFTEError(&line, &file), TRUE);
    EXPECT_EQ(line, 30);
    EXPECT_STREQ(file, "c.cpp");
    ASSERT_EQ(GetNextFTEError(&line, &file), TRUE);
    EXPECT_EQ(line, 20);
    ASSERT_EQ(GetNextFTEError(&line, &file), TRUE);
    EXPECT_EQ(line, 10);
    EXPECT_STREQ(file, "a.cpp");
    EXPECT_EQ(GetNextFTEError(&line, &file), FALSE);
    // Asking again past the end neither restarts the walk nor touches the outputs, which still
    // hold the oldest entry.
    EXPECT_EQ(GetNextFTEError(&line, &file), FALSE);
    EXPECT_EQ(line, 10);
}

// Emptying the trace must not lose the code, since a caller may still need to ask what went wrong.
// The entry added afterwards shows that the trace stays usable and that old entries do not return.
TEST_F(ErrorTraceTest, UntrackEmptiesTraceButKeepsCode) {
    SetFTEerror(FTE_WRITE_ERR);
    TrackFTEError(1, "x");
    TrackFTEError(2, "y");
    UntrackFTEErrors();
    EXPECT_TRUE(WalkLines().empty());
    EXPECT_EQ(GetFTEerror(), FTE_WRITE_ERR);
    TrackFTEError(3, "z");
    EXPECT_EQ(WalkLines(), std::vector<int>{3});
}

TEST_F(ErrorTraceTest, NameIsCopied) {
    std::string name = "original.cpp";
    TrackFTEError(5, name.c_str());
    // A trace that kept just the pointer would now refer to changed or released characters, so the
    // old name can come only from a copy.
    name.assign("changed-and-much-longer-than-before.cpp");
    int line = 0;
    const char* file = nullptr;
    ASSERT_EQ(GetFirstFTEError(&line, &file), TRUE);
    EXPECT_STREQ(file, "original.cpp");
}

TEST_F(ErrorTraceTest, CodeStaysUntilClearedOrOverwritten) {
    EXPECT_EQ(GetFTEerror(), FTE_NO_ERROR);
    SetFTEerror(2);
    EXPECT_EQ(GetFTEerror(), 2);
    ClearFTEerror();
    EXPECT_EQ(GetFTEerror(), FTE_NO_ERROR);
}

TEST_F(ErrorTraceTest, TracedRecordsCallerLineAndBaseName) {
    // This has to stay directly above the Traced call: the + 1 names the following line, and a
    // line inserted between them breaks the comparison.
    const int expected_line = __LINE__ + 1;
    int result = Traced(FALSE);
    EXPECT_EQ(result, FALSE);
    int line = 0;
    const char* file = nullptr;
    ASSERT_EQ(GetFirstFTEError(&line, &file), TRUE);
    EXPECT_EQ(line, expected_line);
    EXPECT_STREQ(file, "error_trace_test.cpp");
}

TEST_F(ErrorTraceTest, TracedErrorSetsCode) {
    // The second argument comes back unchanged, which lets a function record the error and return
    // its failure value in one expression.
    EXPECT_EQ(TracedError(FTE_FILESYSTEM_BAD, FAIL), FAIL);
    EXPECT_EQ(GetFTEerror(), FTE_FILESYSTEM_BAD);
    EXPECT_EQ(WalkLines().size(), 1u);
}

// Both slash and backslash separate components, and a name with neither is kept whole. No fixture
// is used because the result depends on the argument alone.
TEST(TraceFileName, KeepsLastComponent) {
    EXPECT_STREQ(TraceFileName("src/engine/fat/fat_access.cpp"), "fat_access.cpp");
    EXPECT_STREQ(TraceFileName("C:\\ENGINE\\LOW\\FTEERR.C"), "FTEERR.C");
    EXPECT_STREQ(TraceFileName("plain.cpp"), "plain.cpp");
}

}  // namespace
}  // namespace tidyfat
