// Names as the reports show them: 8.3 names through a code page with the
// lower-case bits and the 0x05 first byte, long names from UTF-16 with their
// surrogates, labels, and the ASCII fallback of the picture's font.

#include <gtest/gtest.h>

#include <cstring>
#include <ostream>
#include <string>

#include "tidyfat/name_text.h"

namespace tidyfat {
namespace {

// The name of an entry with the 11 on-disk name bytes and byte 12 as given.
std::string Shown(const std::string& name11, std::uint8_t caseBits) {
    return cli::ShortNameText(std::string_view(name11).substr(0, 8),
                              std::string_view(name11).substr(8, 3), caseBits);
}

struct ShortNameCase {
    int codePage;
    const char* name11;
    std::uint8_t caseBits;
    const char* shown;
};

void PrintTo(const ShortNameCase& c, std::ostream* os) {
    *os << "code page " << c.codePage << ", case bits " << int{c.caseBits} << ": " << c.shown;
}

class ShortNames : public ::testing::TestWithParam<ShortNameCase> {
  protected:
    void TearDown() override { ASSERT_TRUE(cli::UseCodePage(cli::kDefaultCodePage)); }
};

TEST_P(ShortNames, ShownAsUsersSeeThem) {
    const ShortNameCase& c = GetParam();
    ASSERT_TRUE(cli::UseCodePage(c.codePage)) << c.codePage;
    EXPECT_EQ(Shown(c.name11, c.caseBits), c.shown);
}

INSTANTIATE_TEST_SUITE_P(
    CodePagesAndCaseBits, ShortNames,
    ::testing::Values(
        ShortNameCase{850, "README  TXT", 0x00, "README.TXT"},
        ShortNameCase{850, "README  TXT", 0x18, "readme.txt"},
        ShortNameCase{850, "README  TXT", 0x08, "readme.TXT"},
        ShortNameCase{850, "README  TXT", 0x10, "README.txt"},
        ShortNameCase{850, "MAKEFILE   ", 0x18, "makefile"},  // no extension, no dot
        ShortNameCase{850, "\x90T\x90     TXT", 0x00, "\u00C9T\u00C9.TXT"},
        ShortNameCase{850, "\x90T\x90     TXT", 0x18, "\u00E9t\u00E9.txt"},
        ShortNameCase{437, "\x9B       TXT", 0x00, "\u00A2.TXT"},           // 437 has the cent sign
        ShortNameCase{850, "\x9B       TXT", 0x00, "\u00F8.TXT"},           // where 850 has o-slash
        ShortNameCase{852, "\x9B       TXT", 0x00, "\u0164.TXT"},           // and 852 T-caron
        ShortNameCase{852, "\x9B\xA6      TXT", 0x08, "\u0165\u017E.TXT"},  // lower-cased
        ShortNameCase{858, "\xD5       TXT", 0x00, "\u20AC.TXT"},           // 858: the euro sign
        ShortNameCase{850, "\xD5       TXT", 0x00, "\u0131.TXT"},           // 850: dotless i
        ShortNameCase{1252, "\x80\xC9      TXT", 0x08, "\u20AC\u00E9.TXT"},
        ShortNameCase{1252, "A\x81      TXT", 0x00, "A\uFFFD.TXT"},         // 0x81 is undefined
        ShortNameCase{866, "\x8F\x90      TXT", 0x08, "\u043F\u0440.TXT"},  // Cyrillic
        ShortNameCase{737, "\x80\x81      TXT", 0x08, "\u03B1\u03B2.TXT"},  // Greek
        ShortNameCase{932, "\x82\xA0      TXT", 0x00, "\u3042.TXT"},  // a double-byte character
        // 0x05 stands for 0xE5, which would mark the entry deleted.
        ShortNameCase{850, "\x05XYZ    TXT", 0x00, "\u00D5XYZ.TXT"},
        ShortNameCase{437, "\x05XYZ    TXT", 0x00, "\u03C3XYZ.TXT"},
        // Control bytes do not reach a terminal.
        ShortNameCase{850, "A\x1B[2J   TXT", 0x00, "A\uFFFD[2J.TXT"}));

TEST(CodePages, KnownOnesOpenOthersAreRefused) {
    for (const int page : {437, 850, 852, 858, 1252, 866, 932, 1258})
        EXPECT_TRUE(cli::UseCodePage(page)) << page;
    EXPECT_NE(cli::KnownCodePages().find("437, "), std::string::npos);
    EXPECT_NE(cli::KnownCodePages().find("1252"), std::string::npos);
    ASSERT_TRUE(cli::UseCodePage(852));
    for (const int page : {0, 37, 500, 864, 65001, -850}) EXPECT_FALSE(cli::UseCodePage(page));
    // A refused choice leaves the one before.
    EXPECT_EQ(cli::OemToUtf8("\x9B"), "\u0164");
    ASSERT_TRUE(cli::UseCodePage(cli::kDefaultCodePage));
    EXPECT_EQ(cli::OemToUtf8("\x9B"), "\u00F8");
}

TEST(LongNames, Utf16WithSurrogates) {
    const struct {
        std::u16string utf16;
        const char* utf8;
    } cases[] = {
        {u"holiday picture 1.jpg", "holiday picture 1.jpg"},
        {u"\u00E9t\u00E9 \u017Elu\u0165.txt", "\u00E9t\u00E9 \u017Elu\u0165.txt"},
        {u"\u65E5\u672C", "\u65E5\u672C"},
        {u"a\xD83D\xDE00.png", "a\U0001F600.png"},  // a pair
        {u"a\xD83D.png", "a\uFFFD.png"},            // a high surrogate alone
        {u"a\xDE00\xD83D", "a\uFFFD\uFFFD"},        // a pair the wrong way round
        {u"x\x0007y", "x\uFFFDy"},                  // a control character
    };
    for (const auto& c : cases) EXPECT_EQ(cli::Utf16ToUtf8(c.utf16), c.utf8) << c.utf8;
}

TEST(Labels, BlanksCutAndReadThroughTheCodePage) {
    EXPECT_EQ(cli::LabelText("PHOTOS     "), "PHOTOS");
    EXPECT_EQ(cli::LabelText(std::string("\x90T\x90\0\0\0\0\0\0\0\0", 11)), "\u00C9T\u00C9");
    EXPECT_EQ(cli::LabelText("           "), "");
}

TEST(AsciiFallback, AccentsDroppedOtherCharactersOneQuestionMarkEach) {
    EXPECT_EQ(cli::AsciiFallback("disk.img"), "disk.img");
    EXPECT_EQ(cli::AsciiFallback("\u00C9t\u00E9 \u017Elu\u0165"), "Ete zlut");
    EXPECT_EQ(cli::AsciiFallback("\u65E5\u672C \U0001F600"), "?? ?");
    EXPECT_EQ(cli::AsciiFallback("bad\xFF\xC3"), "bad??");  // stray bytes too
}

TEST(ValidUtf8, StrayBytesReplacedValidTextKept) {
    EXPECT_EQ(cli::ValidUtf8("/tmp/\u00E9t\u00E9 \U0001F600.img"),
              "/tmp/\u00E9t\u00E9 \U0001F600.img");
    EXPECT_EQ(cli::ValidUtf8("a\xFF"
                             "b"),
              "a\uFFFDb");
    EXPECT_EQ(cli::ValidUtf8("\xC3"), "\uFFFD");                      // cut short
    EXPECT_EQ(cli::ValidUtf8("\xC0\xAF"), "\uFFFD\uFFFD");            // an overlong '/'
    EXPECT_EQ(cli::ValidUtf8("\xED\xA0\x80"), "\uFFFD\uFFFD\uFFFD");  // a surrogate
}

}  // namespace
}  // namespace tidyfat
