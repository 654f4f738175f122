#pragma once
// Rearranging bytes inside one buffer: rotations, exchanges of equal ranges, and
// exchanges of two parts around an untouched middle. Each uses a temporary copy
// when memory allows and otherwise an in-place method that needs no memory, so
// none of them can fail. Spans are smaller than 64 KiB; `end` pointers point just
// past the last byte.

#include <cstdint>

namespace tidyfat {

// Rotates [begin, end) right by n bytes: the last n bytes move to the front.
void RotateBufRight(char* begin, char* end, std::uint16_t n);
// Rotates [begin, end) left by n bytes: the first n bytes move to the end.
void RotateBufLeft(char* begin, char* end, std::uint16_t n);
// Exchanges the len bytes at p1 with the len bytes at p2; the ranges must not overlap.
void SwapBuffer(char* p1, char* p2, std::uint16_t len);
// With begin1 <= end1 <= begin2 <= end2, turns [first][middle][second] into
// [second][middle][first], where first is [begin1, end1) and second is
// [begin2, end2); each keeps its own byte order.
void SwapBufferParts(char* begin1, char* end1, char* begin2, char* end2);

}  // namespace tidyfat
