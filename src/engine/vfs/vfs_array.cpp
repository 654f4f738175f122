/*
 * Maps array units onto byte offsets of a virtual file, so storing or fetching a unit is one write
 * or read of unitSize bytes. CreateVFSArray must succeed before the other calls, since it fills in
 * the file entry and unit size they rely on.
 */
#include "engine/vfs/vfs_array.h"

#include "engine/support/error_trace.h"
#include "engine/vfs/virtual_file_io.h"

namespace tidyfat {

int CreateVFSArray(RDWRHandle handle, std::uint32_t size, std::uint16_t unitSize,
                   VFSArray* result) {
    VirtualDirectoryEntry* file = CreateVirtualFile(handle);
    if (file == nullptr) return FALSE;
    result->entry = file;
    result->unitSize = unitSize;
    // Byte positions are 32-bit: an array that does not fit is refused rather
    // than prepared too small.
    const std::uint64_t bytes = std::uint64_t{size} * unitSize;
    if (bytes > 0xFFFFFFFFU) {
        DeleteVirtualFile(file);
        return Traced(FALSE);
    }
    if (!PrepareVirtualFile(file, static_cast<std::uint32_t>(bytes))) {
        DeleteVirtualFile(file);
        return FALSE;
    }
    return TRUE;
}

void DestroyVFSArray(VFSArray* array) {
    DeleteVirtualFile(array->entry);
}

int SetVFSArray(VFSArray* array, std::uint32_t index, char* data) {
    // The 32-bit product cannot wrap for an index below the creation size, because CreateVFSArray
    // refuses larger totals.
    return WriteVirtualFile(array->entry, index * std::uint32_t{array->unitSize}, data,
                            array->unitSize);
}

int GetVFSArray(VFSArray* array, std::uint32_t index, char* data) {
    return ReadVirtualFile(array->entry, index * std::uint32_t{array->unitSize}, data,
                           array->unitSize);
}

}  // namespace tidyfat
