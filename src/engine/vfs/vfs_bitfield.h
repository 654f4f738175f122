#pragma once
// Bit fields kept in a virtual file: bit i lies in byte i / 8 at mask 1 << i % 8.
// The field is named by the VirtualDirectoryEntry of its file. A new field reads
// as all zeros; indices are not checked against the size given at creation.

#include <cstdint>

#include "engine/vfs/virtual_file.h"
#include "engine/volume/rdwr_handle.h"

namespace tidyfat {

// A new field of `size` bits; null, leaving no virtual file behind, when no slot
// is free or the room cannot be prepared.
[[nodiscard]] VirtualDirectoryEntry* CreateVFSBitField(RDWRHandle handle, std::uint32_t size);
// Deletes the field's virtual file; nothing is written back.
void DestroyVFSBitfield(VirtualDirectoryEntry* entry);
// Sets bit `index` to 1 (one read-modify-write of its byte).
[[nodiscard]] int SetVFSBitfieldBit(VirtualDirectoryEntry* file, std::uint32_t index);
// Sets bit `index` to 0.
[[nodiscard]] int ClearVFSBitfieldBit(VirtualDirectoryEntry* file, std::uint32_t index);
// *value = bit `index` (0 or 1).
[[nodiscard]] int GetVFSBitfieldBit(VirtualDirectoryEntry* file, std::uint32_t index,
                                    std::int16_t* value);
// The first index in [from, to) whose bit is `wanted` (0 or 1); `to` when none.
// Reads the field in pieces of up to 4 KiB that never cross the end of a cache
// block, touching the blocks in the order single bit reads would, and looks at
// 64 bits at a time.
[[nodiscard]] int FindVFSBitfieldBit(VirtualDirectoryEntry* file, std::uint32_t from,
                                     std::uint32_t to, std::int16_t wanted, std::uint32_t* found);
// Exchanges two bits; both are read before either is written.
[[nodiscard]] int SwapVFSBitfieldBits(VirtualDirectoryEntry* bitfield, std::uint32_t bitpos1,
                                      std::uint32_t bitpos2);

}  // namespace tidyfat
