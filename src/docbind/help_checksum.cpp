/*
 * Runs a file through a bytewise polynomial checksum in blocks, mapping a final sum of 0 to 1 so
 * that 0 can only mean the file was not read.
 */
#include "docbind/help_checksum.h"

#include <array>
#include <cstddef>

#include "docbind/file_stream.h"

namespace tidyfat::docbind {

std::uint16_t ChecksumStep(std::uint16_t sum, std::uint8_t byte) {
    // Only the low byte of the running sum takes part.
    auto v = static_cast<std::uint16_t>(((sum ^ byte) & 0xFF) << 8);
    for (int round = 0; round < 8; round++) {
        // Taken before the shift, whose cast to 16 bits drops this bit. Byte 0x01 on sum 0 starts
        // as 0x0100 and meets the XOR only in round eight, giving 0x1021.
        const bool top = (v & 0x8000) != 0;
        v = static_cast<std::uint16_t>(v << 1);
        if (top) v = static_cast<std::uint16_t>(v ^ 0x1021);
    }
    return v;
}

std::uint16_t ChecksumOf(std::span<const std::uint8_t> bytes) {
    std::uint16_t sum = 0;
    for (const std::uint8_t byte : bytes) sum = ChecksumStep(sum, byte);
    return sum;
}

std::uint16_t StoredChecksum(std::uint16_t sum) {
    return sum == 0 ? 1 : sum;
}

std::uint16_t ComputeFileChecksum(const char* filename) {
    FileHandle file = OpenForReading(filename);
    if (!file) return 0;
    std::uint16_t sum = 0;
    std::array<std::uint8_t, 4096> buffer{};
    for (;;) {
        const std::size_t got = std::fread(buffer.data(), 1, buffer.size(), file.get());
        for (std::size_t i = 0; i < got; i++) sum = ChecksumStep(sum, buffer[i]);
        // A short read is either the end or an error; ferror below tells them apart.
        if (got < buffer.size()) break;
    }
    if (std::ferror(file.get())) return 0;
    return StoredChecksum(sum);
}

}  // namespace tidyfat::docbind
