// Name and path text routines: the 8.3 conversions, case-blind comparison,
// wildcards and absolute paths.

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "engine/support/absolute_path.h"
#include "engine/support/error_trace.h"
#include "engine/support/path_convert.h"
#include "engine/support/text_compare.h"
#include "engine/support/types.h"
#include "engine/support/wildcard.h"
#include "tests/support/engine_state.h"

namespace tidyfat {
namespace {

using PathTextTest = testing::EngineTest;

// The 8 + 3 bytes ConvertUserPath writes, as one 11-character string.
std::string Converted(const char* path) {
    char name[8];
    char ext[3];
    // The '#' fill shows which bytes the call leaves alone: a path that converts to nothing comes
    // back as eleven '#'.
    std::memset(name, '#', sizeof name);
    std::memset(ext, '#', sizeof ext);
    ConvertUserPath(path, name, ext);
    return std::string(name, 8) + std::string(ext, 3);
}

bool TraceIsEmpty() {
    int line = 0;
    const char* file = nullptr;
    return GetFirstFTEError(&line, &file) == FALSE;
}

TEST_F(PathTextTest, UserPathComponentsBecomePaddedUpperCase) {
    struct Case {
        const char* path;
        const char* onDisk;
    };
    // Conversion stops at the first separator of either kind, so "dir/file.txt" gives only DIR.
    // The split is at the first dot, so "a.b.c" keeps "B.C" as its extension. A leading "." or
    // ".." component leaves both fields unwritten.
    for (const Case& c : {Case{"readme.txt\\rest", "README  TXT"}, Case{"makefile", "MAKEFILE   "},
                          Case{"a.b/c.d", "A       B  "}, Case{"abcdefgh.ijk", "ABCDEFGHIJK"},
                          Case{"x.", "X          "}, Case{"a.b.c", "A       B.C"},
                          Case{"dir/file.txt", "DIR        "}, Case{"..", "###########"},
                          Case{".\\file", "###########"}})
        EXPECT_EQ(Converted(c.path), c.onDisk) << c.path;
}

TEST_F(PathTextTest, OverlongComponentsMatchNoShortName) {
    // Cut to 8 + 3, these would name LONGNAME.TXT, ABC.TEX and ABCDEFGH.
    for (const char* path : {"longname1.txt", "abc.text", "abcdefghi", "abcdefghi.t\\x"}) {
        // A name part over 8 characters or an extension over 3 fills all 11 bytes with '/'. As a
        // path separator, '/' cannot occur in a stored name, so a search with this form finds
        // nothing instead of a different file.
        const std::string form = Converted(path);
        EXPECT_EQ(form, "///////////") << path;
    }
    EXPECT_NE(Converted("longname1.txt"), Converted("longname.txt"));
}

TEST_F(PathTextTest, EntryNamesBecomeReadableText) {
    struct Case {
        const char* name;
        const char* ext;
        const char* text;
    };
    for (const Case& c : {Case{"README  ", "TXT", "README.TXT"}, Case{"FOO     ", "   ", "FOO"},
                          Case{"A       ", "B  ", "A.B"}, Case{"ABCDEFGH", "IJK", "ABCDEFGH.IJK"},
                          Case{"A B     ", "C  ", "A B.C"}}) {
        // 8 name characters, a dot, 3 extension characters and the terminator make 13 bytes.
        char text[13];
        // The fill holds no zero byte, so the text compares equal only if the call writes its own
        // terminator.
        std::memset(text, '#', sizeof text);
        ConvertEntryPath(text, c.name, c.ext);
        EXPECT_STREQ(text, c.text);
    }
}

TEST_F(PathTextTest, CaseBlindComparison) {
    struct Case {
        const char* s1;
        const char* s2;
        unsigned n;
        int sign;  // -1, 0, 1
    };
    // A terminator ends the comparison before n does: "ab" equals "ab\0z" even with n = 8. With n
    // = 0 nothing is compared and any two strings are equal.
    for (const Case& c : {Case{"README", "readme", 6, 0}, Case{"abc", "abd", 3, -1},
                          Case{"abd", "ABC", 3, 1}, Case{"abc", "abd", 2, 0}, Case{"x", "y", 0, 0},
                          Case{"ab", "ab\0z", 8, 0}, Case{"ab", "abc", 3, -1}}) {
        const int result = strnicmp(c.s1, c.s2, c.n);
        EXPECT_EQ((result > 0) - (result < 0), c.sign) << c.s1 << " " << c.s2 << " " << c.n;
    }
    // The result is the distance between the first differing characters, not merely a sign.
    EXPECT_EQ(strnicmp("b", "a", 1), 'b' - 'a');
}

TEST_F(PathTextTest, WildcardsAgainstEntryNames) {
    struct Case {
        const char* joker;
        const char* name;
        const char* ext;
        int matches;
    };
    for (const Case& c :
         {Case{"*.*", "README  ", "TXT", TRUE}, Case{"*.*", "X       ", "   ", TRUE},
          Case{"*.txt", "README  ", "TXT", TRUE}, Case{"*.txt", "README  ", "DOC", FALSE},
          Case{"A?C", "ABC     ", "   ", TRUE}, Case{"A?C", "AXC     ", "TXT", TRUE},
          Case{"A?C", "ABCD    ", "   ", FALSE}, Case{"ABC.", "ABC     ", "   ", TRUE},
          Case{"ABC.", "ABC     ", "TXT", FALSE}, Case{"README", "README  ", "TXT", TRUE},
          Case{"README", "README  ", "DOC", TRUE}, Case{"read*.t?t", "README  ", "TXT", TRUE},
          Case{"R*ME.TXT", "RXYZ    ", "TXT", TRUE},  // '*' ends the name part
          Case{"ABCDEFGHI.*", "ABCDEFGH", "I  ", FALSE}, Case{"*.TXTX", "A       ", "TXT", FALSE}})
        EXPECT_EQ(MatchWildcard(c.joker, c.name, c.ext), c.matches)
            << c.joker << " " << c.name << "." << c.ext;
}

TEST_F(PathTextTest, EveryRefusedMatchIsTraced) {
    EXPECT_EQ(MatchFilePart("AB", "AB      ", 8), TRUE);
    EXPECT_TRUE(TraceIsEmpty());
    // The first three characters agree, so the refusal comes from the pattern being longer than
    // the 3-character field.
    EXPECT_EQ(MatchFilePart("ABCD", "ABC", 3), FALSE);
    EXPECT_FALSE(TraceIsEmpty());
    // Clears the trace of the refusal above, so that the next check can only see the one from
    // MatchWildcard.
    testing::ResetEngineState();
    EXPECT_EQ(MatchWildcard("X.", "X       ", "EXE"), FALSE);
    EXPECT_FALSE(TraceIsEmpty());
}

TEST_F(PathTextTest, PreviousDirectoryAndSkippedDots) {
    struct Up {
        const char* path;
        int answer;
        const char* after;
    };
    // The path is cut in place, with or without a trailing separator. FALSE does not mean the
    // buffer is unchanged: "C:\" loses its separator although there is no directory above it.
    for (const Up& c :
         {Up{"C:\\DIR\\SUB\\", TRUE, "C:\\DIR\\"}, Up{"C:\\DIR\\SUB", TRUE, "C:\\DIR\\"},
          Up{"C:/DIR/SUB/", TRUE, "C:/DIR/"}, Up{"C:\\", FALSE, "C:"}, Up{"NAME", FALSE, "NAME"}}) {
        char buffer[32];
        std::strcpy(buffer, c.path);
        EXPECT_EQ(GetPreviousDir(buffer), c.answer) << c.path;
        EXPECT_STREQ(buffer, c.after) << c.path;
    }

    struct Skip {
        const char* relative;
        int rest;  // offset of the answer, -1 for null
    };
    // Single dots are skipped on both sides of one "..", and only that one is consumed:
    // ".\.\..\.\A" gives 2 + 2 + 3 + 2 = 9, and "../.." stops at 3. Without a leading ".." the
    // answer is null, even for "./A".
    for (const Skip& c : {Skip{"..\\A", 3}, Skip{"./../A", 5}, Skip{".\\.\\..\\.\\A", 9},
                          Skip{"..", 2}, Skip{"../..", 3}, Skip{"./A", -1}, Skip{"A\\..", -1}}) {
        const char* at = SkipDots(c.relative);
        EXPECT_EQ(at ? at - c.relative : -1, c.rest) << c.relative;
    }
}

TEST_F(PathTextTest, AbsolutePaths) {
    struct Case {
        std::string workingdir;
        std::string relative;
        bool ok;
        std::string result;
    };
    const std::string eighty(80, 'D');
    // 79 characters: the separator that gets appended makes 80, the longest result that still
    // leaves room for the terminator in 81 bytes.
    const std::string seventynine = "\\" + std::string(78, 'D');
    const std::string fail;
    // A relative path that starts with a separator is returned as it stands, without the drive.
    // Climbing above the root fails. A "." is dropped only when a ".." follows, so ".\A" keeps its
    // dot. The last case is the longest that fits: 3 + 77 = 80 characters.
    const Case cases[] = {
        {"C:\\DIR\\SUB", "..\\FILE", true, "C:\\DIR\\FILE"},
        {"C:\\DIR\\SUB\\", "../../FILE", true, "C:\\FILE"},
        {"C:\\DIR", "..\\..\\FILE", false, fail},
        {"C:\\DIR", "\\X", true, "\\X"},
        {"C:\\DIR", "/X/Y", true, "/X/Y"},
        {"C:\\DIR", ".\\A", true, "C:\\DIR\\.\\A"},
        {"C:\\DIR\\SUB", ".\\..\\X", true, "C:\\DIR\\X"},
        {"", "A", false, fail},
        {seventynine, "A", false, fail},  // 79 + '\' + A is 81 characters
        {seventynine, "", true, seventynine + "\\"},
        {eighty, "", false, fail},
        {"C:\\", "\\" + eighty, false, fail},
        {"C:\\", eighty.substr(0, 77), true, "C:\\" + eighty.substr(0, 77)},
    };
    for (const Case& c : cases) {
        char result[81 + 16];
        std::memset(result, '#', sizeof result);
        const int answer = MakeAbsolutePath(c.workingdir.c_str(), c.relative.c_str(), result);
        EXPECT_EQ(answer, c.ok ? TRUE : FALSE) << c.workingdir << " + " << c.relative;
        if (c.ok) {
            EXPECT_STREQ(result, c.result.c_str());
        }
        // The result may use indexes 0 to 80. Index 81 must keep its fill on refused paths too, so
        // an overlong path has to be caught before it is copied out.
        EXPECT_EQ(result[81], '#') << "wrote past 81 bytes: " << c.workingdir;
    }
}

}  // namespace
}  // namespace tidyfat
