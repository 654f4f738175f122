#include "engine/support/buffer_rotation.h"

#include <cstddef>
#include <cstring>
#include <memory>

#include "engine/support/engine_alloc.h"
#include "engine/support/engine_assert.h"

namespace tidyfat {
namespace {

// The temporary copies come from the plain heap: running short of memory is no
// failure here, only a reason to take the in-place route.
struct PlainFreeDeleter {
    void operator()(char* p) const { PlainFree(p); }
};
using TemporaryBytes = std::unique_ptr<char[], PlainFreeDeleter>;

TemporaryBytes TryTemporary(std::size_t bytes) {
    return TemporaryBytes{static_cast<char*>(PlainAlloc(bytes))};
}

// Length of [begin, end), which must be a valid span below 64 KiB.
std::uint16_t SpanLength(const char* begin, const char* end) {
    FTE_ASSERT(begin <= end);
    const std::ptrdiff_t length = end - begin;
    FTE_ASSERT(length <= 0xFFFF);
    return static_cast<std::uint16_t>(length);
}

// The same result as SwapBufferParts without a temporary copy of the span: the
// longer part is split so that an equal-length exchange and two rotations by the
// length difference do the work.
void SlowSwapBufferParts(char* begin1, char* end1, char* begin2, char* end2) {
    const std::uint16_t len1 = SpanLength(begin1, end1);
    const std::uint16_t len2 = SpanLength(begin2, end2);
    if (len1 < len2) {
        const auto d = static_cast<std::uint16_t>(len2 - len1);
        RotateBufRight(end1, begin2 + d, d);
        SwapBuffer(begin1, begin2 + d, len1);
        RotateBufRight(begin1, end1 + d, d);
    } else if (len1 > len2) {
        const auto d = static_cast<std::uint16_t>(len1 - len2);
        RotateBufLeft(end1 - d, begin2, d);
        SwapBuffer(begin1, begin2, len2);
        RotateBufLeft(begin2 - d, end2, d);
    } else {
        SwapBuffer(begin1, begin2, len1);
    }
}

}  // namespace

void RotateBufRight(char* begin, char* end, std::uint16_t n) {
    FTE_ASSERT(begin && end);
    const std::uint16_t length = SpanLength(begin, end);
    if (length == 0) return;
    // A rotation by the whole length is no change; this also keeps the copies
    // below inside the span when n exceeds its length.
    n = static_cast<std::uint16_t>(n % length);
    if (n == 0) return;
    if (n != 1) {
        if (TemporaryBytes saved = TryTemporary(n)) {
            std::memcpy(saved.get(), end - n, n);
            std::memmove(begin + n, begin, static_cast<std::size_t>(length - n));
            std::memcpy(begin, saved.get(), n);
            return;
        }
    }
    for (std::uint16_t i = 0; i < n; i++) {
        const char last = end[-1];
        std::memmove(begin + 1, begin, static_cast<std::size_t>(length - 1));
        *begin = last;
    }
}

void RotateBufLeft(char* begin, char* end, std::uint16_t n) {
    FTE_ASSERT(begin && end);
    const std::uint16_t length = SpanLength(begin, end);
    if (length == 0) return;
    n = static_cast<std::uint16_t>(n % length);
    if (n == 0) return;
    if (n != 1) {
        if (TemporaryBytes saved = TryTemporary(n)) {
            std::memcpy(saved.get(), begin, n);
            std::memmove(begin, begin + n, static_cast<std::size_t>(length - n));
            std::memcpy(end - n, saved.get(), n);
            return;
        }
    }
    for (std::uint16_t i = 0; i < n; i++) {
        const char first = *begin;
        std::memmove(begin, begin + 1, static_cast<std::size_t>(length - 1));
        end[-1] = first;
    }
}

void SwapBuffer(char* p1, char* p2, std::uint16_t len) {
    FTE_ASSERT(p1 && p2);
    if (len == 0) return;
    FTE_ASSERT(p1 + len <= p2 || p2 + len <= p1);
    if (len != 1) {
        if (TemporaryBytes saved = TryTemporary(len)) {
            std::memcpy(saved.get(), p1, len);
            std::memcpy(p1, p2, len);
            std::memcpy(p2, saved.get(), len);
            return;
        }
    }
    for (std::uint16_t i = 0; i < len; i++) {
        const char byte = p1[i];
        p1[i] = p2[i];
        p2[i] = byte;
    }
}

void SwapBufferParts(char* begin1, char* end1, char* begin2, char* end2) {
    FTE_ASSERT(begin1 && end1 && begin2 && end2);
    FTE_ASSERT(begin1 <= end1 && end1 <= begin2 && begin2 <= end2);
    const std::uint16_t span = SpanLength(begin1, end2);
    if (span == 0) return;
    TemporaryBytes copy = TryTemporary(span);
    if (!copy) {
        SlowSwapBufferParts(begin1, end1, begin2, end2);
        return;
    }
    char* out = copy.get();
    const auto len2 = static_cast<std::size_t>(end2 - begin2);
    const auto middle = static_cast<std::size_t>(begin2 - end1);
    const auto len1 = static_cast<std::size_t>(end1 - begin1);
    std::memcpy(out, begin2, len2);
    std::memcpy(out + len2, end1, middle);
    std::memcpy(out + len2 + middle, begin1, len1);
    std::memcpy(begin1, copy.get(), span);
}

}  // namespace tidyfat
