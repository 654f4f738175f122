#include "engine/support/guaranteed_memory.h"

#include <cstdint>
#include <cstring>
#include <memory>

#include "engine/support/engine_alloc.h"
#include "engine/support/engine_assert.h"
#include "engine/support/error_trace.h"
#include "engine/support/types.h"

namespace tidyfat {
namespace {

struct GuaranteedHandle {
    unsigned char locked : 1;  // the block is pinned and must not move
    std::uint16_t offset;      // start of the block from the pool start
    std::uint16_t size;        // length of the block; 0 means the handle is free
};

unsigned char* GMemory = nullptr;
std::uint16_t GMemoryLength = 0;
GuaranteedHandle* GHandles = nullptr;
unsigned char NumHandles = 0;
unsigned char* FreeStart = nullptr;

struct PlainFreeDeleter {
    void operator()(void* p) const { PlainFree(p); }
};

bool InUse(int handle) {
    return GHandles[handle].size != 0;
}

unsigned FreeAtEnd() {
    return static_cast<unsigned>(GMemoryLength - (FreeStart - GMemory));
}

void CheckHandle(int handle) {
    FTE_ASSERT(handle >= 0 && handle < NumHandles);
}

int FindFreeHandle() {
    for (int handle = 0; handle < NumHandles; handle++)
        if (!InUse(handle)) return handle;
    return -1;
}

// The handle in use with the lowest offset not below `floor`, on equal offsets
// the lower number, leaving out `except`; -1 when there is none.
int LowestHandleFrom(unsigned floor, int except) {
    int found = -1;
    for (int handle = 0; handle < NumHandles; handle++) {
        if (handle == except || !InUse(handle) || GHandles[handle].offset < floor) continue;
        if (found == -1 || GHandles[handle].offset < GHandles[found].offset) found = handle;
    }
    return found;
}

int GetFirstHandle() {
    return LowestHandleFrom(0, -1);
}

int GetNextHandle(int handle) {
    return LowestHandleFrom(GHandles[handle].offset, handle);
}

// Packs the blocks in use towards the pool start in offset order; a locked block
// stays where it is and the blocks behind it are packed against its end.
void CrunchMemory() {
    unsigned char* dest = GMemory;
    for (int handle = GetFirstHandle(); handle != -1; handle = GetNextHandle(handle)) {
        GuaranteedHandle& block = GHandles[handle];
        if (block.locked) {
            dest = GMemory + block.offset + block.size;
            continue;
        }
        if (GMemory + block.offset != dest) {
            std::memmove(dest, GMemory + block.offset, block.size);
            block.offset = static_cast<std::uint16_t>(dest - GMemory);
        }
        dest += block.size;
    }
    FreeStart = dest;
}

}  // namespace

int AllocateGuaranteedMemory(unsigned guaranteed, unsigned char guaranteedblocks) {
    if (guaranteed > GUARANTEED_MAX_SIZE) return FALSE;
    std::unique_ptr<unsigned char, PlainFreeDeleter> memory{
        static_cast<unsigned char*>(PlainAlloc(guaranteed))};
    if (!memory) return FALSE;
    std::unique_ptr<GuaranteedHandle, PlainFreeDeleter> handles{
        static_cast<GuaranteedHandle*>(PlainAlloc(guaranteedblocks * sizeof(GuaranteedHandle)))};
    if (!handles) return FALSE;
    FreeGuaranteedMemory();
    GMemory = memory.release();
    GMemoryLength = static_cast<std::uint16_t>(guaranteed);
    GHandles = handles.release();
    NumHandles = guaranteedblocks;
    for (int handle = 0; handle < NumHandles; handle++) {
        GHandles[handle].locked = 0;
        GHandles[handle].offset = 0;
        GHandles[handle].size = 0;
    }
    FreeStart = GMemory;
    return TRUE;
}

void FreeGuaranteedMemory() {
    PlainFree(GMemory);
    PlainFree(GHandles);
    GMemory = nullptr;
    GMemoryLength = 0;
    GHandles = nullptr;
    NumHandles = 0;
    FreeStart = nullptr;
}

int AllocateGuaranteedBlock(unsigned length) {
    const int handle = FindFreeHandle();
    if (handle == -1) {
        SetFTEerror(FTE_NO_FREE_HANDLE);
        return -1;
    }
    if (FreeAtEnd() < length) {
        CrunchMemory();
        if (FreeAtEnd() < length) {
            SetFTEerror(FTE_MEM_INSUFFICIENT);
            return -1;
        }
    }
    // A free handle can carry a lock (one taken while it was free, or on a
    // zero-length block, which an unlock of its address no longer finds): a new
    // block starts unlocked so that its owner can move and free it.
    GHandles[handle].locked = 0;
    GHandles[handle].offset = static_cast<std::uint16_t>(FreeStart - GMemory);
    GHandles[handle].size = static_cast<std::uint16_t>(length);
    FreeStart += length;
    return handle;
}

void FreeGuaranteedBlock(int handle) {
    CheckHandle(handle);
    if (GHandles[handle].locked) return;
    GHandles[handle].size = 0;
}

void* LockGuaranteedBlock(int handle) {
    CheckHandle(handle);
    GHandles[handle].locked = 1;
    return GMemory + GHandles[handle].offset;
}

void UnlockGuaranteedBlock(void* memory) {
    for (int handle = 0; handle < NumHandles; handle++)
        if (InUse(handle) && GMemory + GHandles[handle].offset == memory)
            GHandles[handle].locked = 0;
}

unsigned char CountGuaranteedBlocks() {
    return NumHandles;
}

unsigned char CountFreeGuaranteedBlocks() {
    int count = 0;
    for (int handle = 0; handle < NumHandles; handle++)
        if (!InUse(handle)) count++;
    return static_cast<unsigned char>(count);
}

}  // namespace tidyfat
