/*
 * Checks the checksum on bytes in memory, on whole files and on single steps. SumOf hands a
 * string's bytes straight to ChecksumOf, while the file tests write bytes into a scratch directory
 * and go through ComputeFileChecksum. The file result is in stored form, where a sum of 0 becomes
 * 1, which leaves 0 to mean that the file could not be read.
 */
#include "docbind/help_checksum.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <span>
#include <string>

#include "tests/docbind/docbind_files.h"

namespace tidyfat::docbind {
namespace {

std::uint16_t SumOf(const std::string& text) {
    return ChecksumOf(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

struct SumCase {
    std::string bytes;
    std::uint16_t sum;
};

void PrintTo(const SumCase& c, std::ostream* os) {
    *os << ::testing::PrintToString(c.bytes);
}

class ChecksumVectors : public ::testing::TestWithParam<SumCase> {};

// "abc" tells this checksum from the common CRC-16 (0x1021, high byte), which gives 0x9DD6.
INSTANTIATE_TEST_SUITE_P(KnownSums, ChecksumVectors,
                         ::testing::Values(SumCase{"", 0x0000}, SumCase{"a", 0x7C87},
                                           SumCase{"abc", 0x7C26}));

TEST_P(ChecksumVectors, SumOfBytes) {
    EXPECT_EQ(SumOf(GetParam().bytes), GetParam().sum);
}

TEST_P(ChecksumVectors, WholeFileGivesStoredForm) {
    testing::ScratchDir dir;
    dir.Write("f", GetParam().bytes);
    // The empty file is the case that matters here: its raw sum is 0, so 1 is expected.
    const std::uint16_t expected = GetParam().sum == 0 ? 1 : GetParam().sum;
    EXPECT_EQ(ComputeFileChecksum((dir.path() / "f").c_str()), expected);
}

TEST(Checksum, OnlyLowByteOfRunningSumTakesPart) {
    // Two running sums that differ only in their high byte give the same next sum.
    EXPECT_EQ(ChecksumStep(0x1234, 0x56), ChecksumStep(0xAB34, 0x56));
    EXPECT_NE(ChecksumStep(0x1234, 0x56), ChecksumStep(0x1235, 0x56));
}

TEST(Checksum, ZeroIsStoredAsOne) {
    EXPECT_EQ(StoredChecksum(0), 1);
    EXPECT_EQ(StoredChecksum(0x7C26), 0x7C26);
}

TEST(Checksum, UnopenableFileGivesZero) {
    testing::ScratchDir dir;
    dir.MakeDirectory("sub");
    EXPECT_EQ(ComputeFileChecksum((dir.path() / "missing").c_str()), 0);
    // On Linux a directory can be opened for reading and fails at the first read, so this differs
    // from a missing path.
    EXPECT_EQ(ComputeFileChecksum((dir.path() / "sub").c_str()), 0);
}

}  // namespace
}  // namespace tidyfat::docbind
