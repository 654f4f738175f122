/*
 * Packs flags eight to a byte in a virtual file. Setting, clearing and swapping go through
 * ChangeBit, which rewrites one byte, while the search reads larger pieces into a stack buffer. A
 * field comes from CreateVFSBitField and is usable until DestroyVFSBitfield deletes its file.
 */
#include "engine/vfs/vfs_bitfield.h"

#include "engine/support/bit_field.h"
#include "engine/support/engine_assert.h"
#include "engine/vfs/virtual_file_io.h"

namespace tidyfat {
namespace {

// A scan reads the field in pieces of this many bytes (at most to the end of a
// cache block).
constexpr std::uint32_t kScanBytes = 4096;

// Sets (value TRUE) or clears bit `index`.
int ChangeBit(VirtualDirectoryEntry* file, std::uint32_t index, bool value) {
    // The file is addressed by byte, so the old byte is read first to keep its other seven bits.
    // Index 13, for example, is byte 1 with mask 0x20.
    char byte = 0;
    if (!ReadVirtualFile(file, index / 8, &byte, 1)) return FALSE;
    const auto mask = static_cast<unsigned char>(1U << (index % 8));
    auto bits = static_cast<unsigned char>(byte);
    bits =
        value ? static_cast<unsigned char>(bits | mask) : static_cast<unsigned char>(bits & ~mask);
    byte = static_cast<char>(bits);
    if (!WriteVirtualFile(file, index / 8, &byte, 1)) return FALSE;
    return TRUE;
}

}  // namespace

VirtualDirectoryEntry* CreateVFSBitField(RDWRHandle handle, std::uint32_t size) {
    VirtualDirectoryEntry* file = CreateVirtualFile(handle);
    if (file == nullptr) return nullptr;
    // Rounds up without the wrap that adding 7 first would risk near the 32-bit limit: 16 bits
    // take 2 bytes, 17 take 3.
    const std::uint32_t bytes = size / 8 + (size % 8 != 0 ? 1 : 0);
    if (!PrepareVirtualFile(file, bytes)) {
        DeleteVirtualFile(file);
        return nullptr;
    }
    return file;
}

void DestroyVFSBitfield(VirtualDirectoryEntry* entry) {
    DeleteVirtualFile(entry);
}

int SetVFSBitfieldBit(VirtualDirectoryEntry* file, std::uint32_t index) {
    FTE_ASSERT(file != nullptr);
    return ChangeBit(file, index, true);
}

int ClearVFSBitfieldBit(VirtualDirectoryEntry* file, std::uint32_t index) {
    FTE_ASSERT(file != nullptr);
    return ChangeBit(file, index, false);
}

int GetVFSBitfieldBit(VirtualDirectoryEntry* file, std::uint32_t index, std::int16_t* value) {
    FTE_ASSERT(file != nullptr);
    char byte = 0;
    if (!ReadVirtualFile(file, index / 8, &byte, 1)) return FALSE;
    *value = static_cast<std::int16_t>((static_cast<unsigned char>(byte) >> (index % 8)) & 1);
    return TRUE;
}

int FindVFSBitfieldBit(VirtualDirectoryEntry* file, std::uint32_t from, std::uint32_t to,
                       std::int16_t wanted, std::uint32_t* found) {
    FTE_ASSERT(file != nullptr);
    *found = to;
    char bytes[kScanBytes];
    for (std::uint32_t index = from; index < to;) {
        // The bytes from here to the end of the range, of the cache block and of the buffer.
        const std::uint32_t first = index / 8;
        // The loop runs only while index is below to, so to is at least 1 and the subtraction
        // cannot wrap.
        const std::uint32_t last = (to - 1) / 8;
        const std::uint32_t blockend = (first / VFS_CACHE_BYTES + 1) * VFS_CACHE_BYTES;
        std::uint32_t count = last - first + 1;
        if (count > blockend - first) count = blockend - first;
        if (count > sizeof bytes) count = sizeof bytes;
        if (!ReadVirtualFile(file, first, bytes, count)) return FALSE;
        const std::uint32_t base = first * 8;
        // Positions in the buffer count from base. With base 0, to 20 and 3 bytes read, end is 20
        // rather than 24, so bits past the range are not reported.
        const std::uint32_t end = to - base < count * 8 ? to - base : count * 8;
        const std::uint32_t at = FindBitInBytes(bytes, index - base, end, wanted);
        if (at < end) {
            *found = base + at;
            return TRUE;
        }
        index = base + end;
    }
    return TRUE;
}

int SwapVFSBitfieldBits(VirtualDirectoryEntry* bitfield, std::uint32_t bitpos1,
                        std::uint32_t bitpos2) {
    FTE_ASSERT(bitfield != nullptr);
    std::int16_t bit1 = 0;
    std::int16_t bit2 = 0;
    // Writing starts only after both reads succeed. If the second write fails, bitpos2 has already
    // changed.
    if (!GetVFSBitfieldBit(bitfield, bitpos1, &bit1)) return FALSE;
    if (!GetVFSBitfieldBit(bitfield, bitpos2, &bit2)) return FALSE;
    if (!ChangeBit(bitfield, bitpos2, bit1 != 0)) return FALSE;
    if (!ChangeBit(bitfield, bitpos1, bit2 != 0)) return FALSE;
    return TRUE;
}

}  // namespace tidyfat
