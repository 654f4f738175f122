/*
 * These tests rearrange short byte spans and compare the outcome with one built by the standard
 * algorithms or by joining substrings. The data sits in a GuardedSpan, whose guard bytes expose a
 * write outside the range passed in. Engine calls whose allocations matter run through
 * AllocationsDuring, which can make the first allocation fail and reports how many were attempted.
 * Most cases therefore run twice, once with a temporary buffer and once forced to work in place,
 * and both runs must give the same bytes. The last test covers null pointers, which end the
 * process with an assertion.
 */
#include "engine/support/buffer_rotation.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <string>
#include <vector>

#include "engine/support/engine_alloc.h"
#include "tests/support/engine_state.h"

namespace tidyfat {
namespace {

using BufferRotationTest = testing::EngineTest;

// How a rearrangement gets its temporary: normally, or with the first
// allocation it attempts failing so that it has to work in place.
enum class Memory { Available, Refused };

const char* Name(Memory memory) {
    return memory == Memory::Available ? "with memory" : "without memory";
}

constexpr std::size_t kGuard = 4;
constexpr char kGuardByte = '#';

// A span of distinct bytes with guard bytes on both sides, so that a write
// outside the span shows.
struct GuardedSpan {
    // The string holds guard, span, guard: length 10 gives 4 + 10 + 4 = 18 bytes. It starts out
    // filled with the guard byte, so the loop needs to write the span alone.
    explicit GuardedSpan(std::size_t length) : bytes(length + 2 * kGuard, kGuardByte) {
        // The values run from 'A' (65) to 'z' (122) and repeat after 58 bytes, so a longer span
        // would no longer be distinct and could hide a misplaced byte. The guard '#' (35) lies
        // outside that range and cannot be mistaken for data.
        for (std::size_t i = 0; i < length; i++)
            bytes[kGuard + i] = static_cast<char>('A' + i % 58);  // letters and a few signs
    }
    char* begin() { return bytes.data() + kGuard; }
    char* end() { return bytes.data() + bytes.size() - kGuard; }
    // Returns a copy, so a result taken before a rearrangement keeps the original order and can
    // serve as the base for the expected value.
    std::string Span() const {
        return std::string(bytes.begin() + kGuard, bytes.end() - static_cast<long>(kGuard));
    }
    bool GuardsIntact() const {
        return std::all_of(bytes.begin(), bytes.begin() + kGuard,
                           [](char c) { return c == kGuardByte; }) &&
               std::all_of(bytes.end() - static_cast<long>(kGuard), bytes.end(),
                           [](char c) { return c == kGuardByte; });
    }
    std::string bytes;
};

// Counts attempts rather than successes: a refused allocation still adds one. With Refused, the
// countdown of 1 hits the first attempt inside the action, and later ones in the same action
// succeed again.
unsigned long AllocationsDuring(Memory memory, const auto& action) {
    if (memory == Memory::Refused) SetAllocationFaultCountdown(1);
    const unsigned long before = GetAllocationCount();
    action();
    const unsigned long attempted = GetAllocationCount() - before;
    // An action that allocates nothing leaves the countdown armed. Clearing it here keeps the
    // failure from striking an allocation of the next case.
    SetAllocationFaultCountdown(0);
    return attempted;
}

struct RotationCase {
    std::size_t length;
    unsigned n;
};

// Besides ordinary counts, the table has n equal to the length, n beyond it (13 on 10 bytes acts
// as 3, 5 on 1 byte as 0) and an empty span with a nonzero n.
const RotationCase kRotations[] = {
    {10, 0}, {10, 1}, {10, 2}, {10, 3}, {10, 9},  {10, 10}, {10, 13},
    {1, 1},  {1, 5},  {2, 1},  {7, 4},  {30, 17}, {0, 3},
};

TEST_F(BufferRotationTest, RotateRightMovesTheLastNBytesToTheFront) {
    for (Memory memory : {Memory::Available, Memory::Refused}) {
        for (const RotationCase& c : kRotations) {
            SCOPED_TRACE(std::string(Name(memory)) + ", length " + std::to_string(c.length) +
                         ", n " + std::to_string(c.n));
            GuardedSpan buffer(c.length);
            std::string expected = buffer.Span();
            // An empty span has to skip this step, since c.n % c.length would divide by zero.
            // Rotating through reverse iterators turns the left rotation of std::rotate into a
            // right one: ABCDEFGHIJ with n = 3 becomes HIJABCDEFG.
            if (!expected.empty())
                std::rotate(expected.rbegin(), expected.rbegin() + c.n % c.length, expected.rend());
            AllocationsDuring(memory, [&] {
                RotateBufRight(buffer.begin(), buffer.end(), static_cast<std::uint16_t>(c.n));
            });
            EXPECT_EQ(buffer.Span(), expected);
            EXPECT_TRUE(buffer.GuardsIntact());
        }
    }
}

TEST_F(BufferRotationTest, RotateLeftMovesTheFirstNBytesToTheEnd) {
    for (Memory memory : {Memory::Available, Memory::Refused}) {
        for (const RotationCase& c : kRotations) {
            SCOPED_TRACE(std::string(Name(memory)) + ", length " + std::to_string(c.length) +
                         ", n " + std::to_string(c.n));
            GuardedSpan buffer(c.length);
            std::string expected = buffer.Span();
            // The forward iterators give the left rotation directly: ABCDEFGHIJ with n = 3 becomes
            // DEFGHIJABC. The empty span is skipped again because of the modulo.
            if (!expected.empty())
                std::rotate(expected.begin(), expected.begin() + c.n % c.length, expected.end());
            AllocationsDuring(memory, [&] {
                RotateBufLeft(buffer.begin(), buffer.end(), static_cast<std::uint16_t>(c.n));
            });
            EXPECT_EQ(buffer.Span(), expected);
            EXPECT_TRUE(buffer.GuardsIntact());
        }
    }
}

TEST_F(BufferRotationTest, RotationTakesOneTemporaryExceptByOneOrNothing) {
    const struct {
        unsigned n;
        unsigned long allocations;
    } cases[] = {{0, 0}, {1, 0}, {10, 0}, {11, 0}, {2, 1}, {9, 1}};
    // On 10 bytes, n = 10 reduces to 0 and n = 11 to 1, so neither takes a temporary. A rotation
    // by 9 does take one, although it equals a rotation by one in the other direction.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.n);
        GuardedSpan buffer(10);
        const auto n = static_cast<std::uint16_t>(c.n);
        EXPECT_EQ(AllocationsDuring(Memory::Available,
                                    [&] { RotateBufRight(buffer.begin(), buffer.end(), n); }),
                  c.allocations);
        EXPECT_EQ(AllocationsDuring(Memory::Available,
                                    [&] { RotateBufLeft(buffer.begin(), buffer.end(), n); }),
                  c.allocations);
    }
}

TEST_F(BufferRotationTest, SwapBufferExchangesEqualRanges) {
    for (Memory memory : {Memory::Available, Memory::Refused}) {
        // The ranges start at offsets 1 and 7 of 12 bytes. Length 5 makes them 1 to 5 and 7 to 11,
        // so byte 6 between them must survive and the second range ends right at the guard. Length
        // 2 turns ABCDEFGHIJKL into AHIDEFGBCJKL.
        for (unsigned len : {0U, 1U, 2U, 5U}) {
            SCOPED_TRACE(std::string(Name(memory)) + ", len " + std::to_string(len));
            GuardedSpan buffer(12);
            std::string expected = buffer.Span();
            std::swap_ranges(expected.begin() + 1, expected.begin() + 1 + len,
                             expected.begin() + 7);
            const unsigned long attempted = AllocationsDuring(memory, [&] {
                SwapBuffer(buffer.begin() + 1, buffer.begin() + 7, static_cast<std::uint16_t>(len));
            });
            EXPECT_EQ(buffer.Span(), expected);
            EXPECT_TRUE(buffer.GuardsIntact());
            // Lengths 0 and 1 are handled without asking for memory. From 2 on there is one
            // attempt, and when it is refused the exchange still completes without a second one.
            EXPECT_EQ(attempted, len >= 2 ? 1U : 0U);
        }
    }
}

TEST_F(BufferRotationTest, SwapBufferPartsKeepsTheMiddleBetweenTheParts) {
    const struct {
        std::size_t before, part1, middle, part2, after;
    } cases[] = {
        {0, 2, 3, 5, 0},                   // second part longer
        {0, 5, 3, 2, 0},                   // first part longer
        {0, 4, 3, 4, 0},                   // equal parts
        {0, 3, 0, 5, 0},                   // no middle
        {0, 5, 0, 3, 0}, {0, 1, 3, 2, 0},  // differences of one need no memory inside
        {0, 2, 3, 1, 0}, {0, 0, 4, 3, 0},  // an empty part moves the other across
        {0, 3, 4, 0, 0}, {2, 6, 5, 9, 3},  // parts inside a larger buffer
        {0, 0, 0, 0, 0},
    };
    for (Memory memory : {Memory::Available, Memory::Refused}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(Name(memory)) + ", parts " + std::to_string(c.part1) + "/" +
                         std::to_string(c.middle) + "/" + std::to_string(c.part2));
            // The buffer is exactly as long as the five pieces together, so where before or after
            // is 0 the parts touch the guards.
            GuardedSpan buffer(c.before + c.part1 + c.middle + c.part2 + c.after);
            const std::string original = buffer.Span();
            const std::string head = original.substr(0, c.before);
            const std::string part1 = original.substr(c.before, c.part1);
            const std::string middle = original.substr(c.before + c.part1, c.middle);
            const std::string part2 = original.substr(c.before + c.part1 + c.middle, c.part2);
            const std::string tail = original.substr(original.size() - c.after);
            // The four pointers delimit half-open ranges. For 2/6/5/9/3 the first part covers
            // offsets 2 to 7, the middle 8 to 12 and the second part 13 to 21.
            char* begin1 = buffer.begin() + c.before;
            char* end1 = begin1 + c.part1;
            char* begin2 = end1 + c.middle;
            char* end2 = begin2 + c.part2;
            AllocationsDuring(memory, [&] { SwapBufferParts(begin1, end1, begin2, end2); });
            // When the parts differ in length the middle shifts too: AB CDE FGHIJ becomes FGHIJ
            // CDE AB, which moves CDE from offset 2 to offset 5.
            EXPECT_EQ(buffer.Span(), head + part2 + middle + part1 + tail);
            EXPECT_TRUE(buffer.GuardsIntact());
        }
    }
}

TEST_F(BufferRotationTest, SwapBufferPartsNeedsNoMemoryForDifferencesOfOne) {
    // With the span's temporary refused, part lengths 1 and 2 leave only
    // rotations by one and a one-byte exchange: no further allocation is tried.
    GuardedSpan buffer(6);
    char* begin1 = buffer.begin();
    // The parts are A and EF with BCD between them. The single attempt counted is the refused one
    // for the whole span.
    const unsigned long attempted = AllocationsDuring(
        Memory::Refused, [&] { SwapBufferParts(begin1, begin1 + 1, begin1 + 4, begin1 + 6); });
    EXPECT_EQ(buffer.Span(), "EFBCDA");
    EXPECT_EQ(attempted, 1U);
}

// EXPECT_DEATH runs the call in a child process and matches its error output, so the abort does
// not end the test run. The null sits in a different argument position from call to call.
TEST_F(BufferRotationTest, NullPointersAreProgrammingErrors) {
    char byte = 0;
    EXPECT_DEATH(RotateBufRight(nullptr, &byte, 1), "Assertion failed: begin && end");
    EXPECT_DEATH(RotateBufLeft(&byte, nullptr, 1), "Assertion failed: begin && end");
    EXPECT_DEATH(SwapBuffer(nullptr, &byte, 1), "Assertion failed: p1 && p2");
    EXPECT_DEATH(SwapBufferParts(&byte, &byte, nullptr, &byte),
                 "Assertion failed: begin1 && end1 && begin2 && end2");
}

}  // namespace
}  // namespace tidyfat
