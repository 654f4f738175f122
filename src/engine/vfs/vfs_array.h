#pragma once
// Arrays of fixed-size units kept in a virtual file: unit i occupies bytes
// i * unitSize .. i * unitSize + unitSize - 1. A new array reads as all zeros.
// Indices are not checked: callers stay below the size given at creation.

#include <cstdint>

#include "engine/vfs/virtual_file.h"
#include "engine/volume/rdwr_handle.h"

namespace tidyfat {

struct VFSArray {
    VirtualDirectoryEntry* entry;  // the virtual file holding the units
    std::uint16_t unitSize;        // bytes of one unit
};

// Fills `result` with a new array of `size` units of `unitSize` bytes. FALSE,
// leaving no virtual file behind, when no slot is free or the room cannot be prepared.
[[nodiscard]] int CreateVFSArray(RDWRHandle handle, std::uint32_t size, std::uint16_t unitSize,
                                 VFSArray* result);
// Deletes the array's virtual file; nothing is written back.
void DestroyVFSArray(VFSArray* array);
// Stores unit `index` from `data` (unitSize bytes).
[[nodiscard]] int SetVFSArray(VFSArray* array, std::uint32_t index, char* data);
// Copies unit `index` into `data` (unitSize bytes).
[[nodiscard]] int GetVFSArray(VFSArray* array, std::uint32_t index, char* data);

}  // namespace tidyfat
