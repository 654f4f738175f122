/*
 * Serves requests out of one preallocated block of memory, keeping all block headers inside that
 * memory and only the list heads in globals. A free block is on two lists at once, one ordered by
 * address and one by size, while a handed-out block is on the reserved list alone. BackupAlloc
 * takes the first fit from the size list, hands out its low end and returns the rest to the lists;
 * BackupFree looks the block up on the reserved list, relinks it as free and joins it with
 * touching neighbours. The globals are changed without any locking, so callers must not use the
 * pool from several threads at once.
 */
#include "engine/support/backup_pool.h"

#include <cstdint>

#include "engine/support/engine_alloc.h"
#include "engine/support/error_trace.h"
#include "engine/support/le_bytes.h"
#include "engine/support/types.h"

namespace tidyfat {
namespace {

// Blocks are named by their offset from the pool start; links inside the pool
// are 32-bit offsets, kNoBlock standing for none.
using Block = std::uint32_t;
// Offset 0 is a real block, so zero cannot mean none; this value lies beyond the largest pool.
constexpr Block kNoBlock = 0xFFFFFFFF;

// Free block header: size (16 bits), previous and next by address, next by size.
constexpr unsigned kSizeField = 0;
constexpr unsigned kPrevByAddressField = 2;
constexpr unsigned kNextByAddressField = 6;
constexpr unsigned kNextBySizeField = 10;
// Reserved block header: size (16 bits), next reserved block.
constexpr unsigned kNextReservedField = 2;

// The last link of each header ends exactly at the header size: 10 + 4 = 14 for a free block, 2 +
// 4 = 6 for a reserved one.
static_assert(kNextBySizeField + 4 == BACKUP_MIN_BLOCK);
static_assert(kNextReservedField + 4 == BACKUP_RESERVED_HEADER);

unsigned char* BackupMemory = nullptr;
std::uint16_t BackupSize = 0;
Block FreePositionHead = kNoBlock;
Block FreeSizeHead = kNoBlock;
Block ReservedHead = kNoBlock;

Block ReadLink(Block block, unsigned field) {
    return ReadLE32(BackupMemory + block + field);
}

void WriteLink(Block block, unsigned field, Block link) {
    WriteLE32(BackupMemory + block + field, link);
}

unsigned GetBlockSize(Block block) {
    return ReadLE16(BackupMemory + block + kSizeField);
}

void SetBlockSize(Block block, unsigned size) {
    // The cast loses nothing, because no block is larger than the pool, whose size fits 16 bits.
    WriteLE16(BackupMemory + block + kSizeField, static_cast<std::uint16_t>(size));
}

Block GetFirstBlock() {
    return FreePositionHead;
}

Block GetNextBlock(Block block) {
    return ReadLink(block, kNextByAddressField);
}

Block GetPreviousBlock(Block block) {
    return ReadLink(block, kPrevByAddressField);
}

Block GetSmallestBlock() {
    return FreeSizeHead;
}

Block GetLargerBlock(Block block) {
    return ReadLink(block, kNextBySizeField);
}

// The size list ascends, so the first block large enough is also the smallest one that is.
Block GetFittingBlock(unsigned size) {
    for (Block block = GetSmallestBlock(); block != kNoBlock; block = GetLargerBlock(block))
        if (GetBlockSize(block) >= size) return block;
    return kNoBlock;
}

bool IsFirstFreeBlock(Block block) {
    return block == GetFirstBlock();
}

// The links stored in the block itself stay as they were; only its neighbours or the head change.
void RemoveBlockFromPositionList(Block block) {
    const Block previous = GetPreviousBlock(block);
    const Block next = GetNextBlock(block);
    if (IsFirstFreeBlock(block))
        FreePositionHead = next;
    else
        WriteLink(previous, kNextByAddressField, next);
    if (next != kNoBlock) WriteLink(next, kPrevByAddressField, previous);
}

// Moves the free header of `block` `size` bytes up and shrinks the block by
// `size`, its address-list neighbours (or the head) following it. The block must
// already be off the size list.
void DecreaseFreeBlock(Block block, unsigned size) {
    const unsigned newSize = GetBlockSize(block) - size;
    const Block previous = GetPreviousBlock(block);
    const Block next = GetNextBlock(block);
    // Taking 20 bytes from a 100-byte block at offset 0 leaves an 80-byte free block at offset 20.
    // It still lies between the same neighbours, so the address list needs no new search.
    const Block moved = block + size;
    SetBlockSize(moved, newSize);
    WriteLink(moved, kPrevByAddressField, previous);
    WriteLink(moved, kNextByAddressField, next);
    // The moved block is on no size list until the caller inserts it with its new size.
    WriteLink(moved, kNextBySizeField, kNoBlock);
    if (IsFirstFreeBlock(block))
        FreePositionHead = moved;
    else
        WriteLink(previous, kNextByAddressField, moved);
    if (next != kNoBlock) WriteLink(next, kPrevByAddressField, moved);
}

void InsertBlockIntoPositionList(Block block) {
    Block previous = kNoBlock;
    Block next = GetFirstBlock();
    while (next != kNoBlock && next < block) {
        previous = next;
        next = GetNextBlock(next);
    }
    WriteLink(block, kPrevByAddressField, previous);
    WriteLink(block, kNextByAddressField, next);
    if (previous == kNoBlock)
        FreePositionHead = block;
    else
        WriteLink(previous, kNextByAddressField, block);
    if (next != kNoBlock) WriteLink(next, kPrevByAddressField, block);
}

// The size list has no backward links, so the predecessor is found by walking from the smallest
// block. A block that is not on the list changes nothing.
void RemoveFromSizeList(Block block) {
    if (FreeSizeHead == block) {
        FreeSizeHead = GetLargerBlock(block);
        return;
    }
    for (Block at = GetSmallestBlock(); at != kNoBlock; at = GetLargerBlock(at)) {
        if (GetLargerBlock(at) == block) {
            WriteLink(at, kNextBySizeField, GetLargerBlock(block));
            return;
        }
    }
}

// Links the block in front of the first block of equal or larger size.
void InsertIntoFreeList(Block block) {
    const unsigned size = GetBlockSize(block);
    Block previous = kNoBlock;
    Block next = GetSmallestBlock();
    while (next != kNoBlock && GetBlockSize(next) < size) {
        previous = next;
        next = GetLargerBlock(next);
    }
    WriteLink(block, kNextBySizeField, next);
    if (previous == kNoBlock)
        FreeSizeHead = block;
    else
        WriteLink(previous, kNextBySizeField, block);
}

// Joins a block just put on both free lists with the free blocks that touch it.
void MergeFreeBlock(Block block) {
    // Both neighbours come from the address list, so the block must already be linked there. The
    // follower stays valid if the first join happens, since the joined block then has the same
    // successor.
    const Block follower = GetNextBlock(block);
    const Block previous = GetPreviousBlock(block);
    // Free blocks at 0 (20 bytes), 20 (30 bytes) and 50 (14 bytes), with the middle one just
    // freed, become one of 50 bytes here and one of 64 bytes in the second step.
    if (previous != kNoBlock && previous + GetBlockSize(previous) == block) {
        // Both blocks leave the size list before the size changes, because the list is ordered by
        // the sizes in the headers. The grown block is then inserted at its new place.
        RemoveFromSizeList(previous);
        RemoveFromSizeList(block);
        RemoveBlockFromPositionList(block);
        SetBlockSize(previous, GetBlockSize(previous) + GetBlockSize(block));
        InsertIntoFreeList(previous);
        block = previous;
    }
    if (follower != kNoBlock && block + GetBlockSize(block) == follower) {
        RemoveFromSizeList(block);
        RemoveFromSizeList(follower);
        RemoveBlockFromPositionList(follower);
        SetBlockSize(block, GetBlockSize(block) + GetBlockSize(follower));
        InsertIntoFreeList(block);
    }
}

// The link overwrites bytes that hold the previous-by-address link of a free block, so the block
// must be off the address list before this call.
void MarkAsReserved(Block block) {
    WriteLink(block, kNextReservedField, ReservedHead);
    ReservedHead = block;
}

void UnmarkAsReserved(Block block) {
    if (ReservedHead == block) {
        ReservedHead = ReadLink(block, kNextReservedField);
        return;
    }
    for (Block at = ReservedHead; at != kNoBlock; at = ReadLink(at, kNextReservedField)) {
        if (ReadLink(at, kNextReservedField) == block) {
            WriteLink(at, kNextReservedField, ReadLink(block, kNextReservedField));
            return;
        }
    }
}

// Membership is decided by walking the list and not by reading a header at the offset, so a
// pointer into the middle of a block is not taken for a block.
bool IsReserved(Block block) {
    for (Block at = ReservedHead; at != kNoBlock; at = ReadLink(at, kNextReservedField))
        if (at == block) return true;
    return false;
}

// The block whose memory starts at `memory`, or kNoBlock when `memory` cannot be
// the memory of a block of the pool.
Block BlockOfMemory(const void* memory) {
    if (!InBackupMemoryRange(memory)) return kNoBlock;
    const auto offset = static_cast<Block>(reinterpret_cast<std::uintptr_t>(memory) -
                                           reinterpret_cast<std::uintptr_t>(BackupMemory));
    // An offset below the header size would wrap around in the subtraction.
    if (offset < BACKUP_RESERVED_HEADER) return kNoBlock;
    return offset - BACKUP_RESERVED_HEADER;
}

}  // namespace

int AllocateBackupMemory(unsigned size) {
    if (size < BACKUP_MIN_BLOCK) size = BACKUP_MIN_BLOCK;
    if (size > BACKUP_MAX_SIZE) return FALSE;
    auto* memory = static_cast<unsigned char*>(PlainAlloc(size));
    if (!memory) return FALSE;
    // The old pool is released only once the new memory is in hand, which is what lets a failed
    // call leave it usable.
    FreeBackupMemory();
    BackupMemory = memory;
    BackupSize = static_cast<std::uint16_t>(size);
    SetBlockSize(0, size);
    WriteLink(0, kPrevByAddressField, kNoBlock);
    WriteLink(0, kNextByAddressField, kNoBlock);
    WriteLink(0, kNextBySizeField, kNoBlock);
    FreePositionHead = 0;
    FreeSizeHead = 0;
    ReservedHead = kNoBlock;
    return TRUE;
}

void FreeBackupMemory() {
    PlainFree(BackupMemory);
    BackupMemory = nullptr;
    BackupSize = 0;
    // With the heads reset, a later BackupAlloc finds no block and returns null without touching
    // the released memory.
    FreePositionHead = kNoBlock;
    FreeSizeHead = kNoBlock;
    ReservedHead = kNoBlock;
}

void* BackupAlloc(unsigned size) {
    // Tested before the header is added, so the sum can neither wrap nor exceed the largest pool.
    if (size > BACKUP_MAX_SIZE - BACKUP_RESERVED_HEADER) return nullptr;
    unsigned need = size + BACKUP_RESERVED_HEADER;
    // A block must be able to hold a free header once it is given back, so a request of 3 bytes
    // takes 14 and not 9.
    if (need < BACKUP_MIN_BLOCK) need = BACKUP_MIN_BLOCK;
    const Block block = GetFittingBlock(need);
    if (block == kNoBlock) return nullptr;
    unsigned handedOut = GetBlockSize(block);
    // A request of 20 bytes needs 26. A 40-byte block is split, leaving 14; a 30-byte block would
    // leave 4, which no header fits into, so all 30 are handed out.
    if (handedOut - need < BACKUP_MIN_BLOCK) {
        // An exact fit, or a remainder too small for a free header: all of it.
        RemoveBlockFromPositionList(block);
        RemoveFromSizeList(block);
    } else {
        // The size list is left first, while the header is still at its old offset and holds the
        // link to the next larger block.
        RemoveFromSizeList(block);
        DecreaseFreeBlock(block, need);
        InsertIntoFreeList(block + need);
        handedOut = need;
    }
    MarkAsReserved(block);
    // After a split the header at the low end still shows the old full size, so the size handed
    // out is written here; BackupFree relies on it later.
    SetBlockSize(block, handedOut);
    return BackupMemory + block + BACKUP_RESERVED_HEADER;
}

void BackupFree(void* memory) {
    const Block block = BlockOfMemory(memory);
    if (block == kNoBlock || !IsReserved(block)) {
        SetFTEerror(FTE_NOT_RESERVED);
        return;
    }
    // The reserved link has to be read before the block goes on the address list, whose previous
    // link is stored in the same bytes. The size field is common to both headers and carries over.
    UnmarkAsReserved(block);
    InsertBlockIntoPositionList(block);
    InsertIntoFreeList(block);
    MergeFreeBlock(block);
}

int InBackupMemoryRange(const void* block) {
    if (!BackupMemory || !block) return FALSE;
    const auto at = reinterpret_cast<std::uintptr_t>(block);
    const auto start = reinterpret_cast<std::uintptr_t>(BackupMemory);
    // Subtracting the start before comparing avoids computing an end address that might overflow.
    // The byte just past the pool is already outside.
    return at >= start && at - start < BackupSize ? TRUE : FALSE;
}

const void* GetBackupMemory() {
    return BackupMemory;
}

unsigned GetBackupBlocks(BackupList list, BackupBlockInfo* blocks, unsigned capacity) {
    Block first = kNoBlock;
    Block (*next)(Block) = nullptr;
    switch (list) {
        case BackupList::FreeByAddress:
            first = GetFirstBlock();
            next = GetNextBlock;
            break;
        case BackupList::FreeBySize:
            first = GetSmallestBlock();
            next = GetLargerBlock;
            break;
        case BackupList::Reserved:
            first = ReservedHead;
            next = [](Block block) { return ReadLink(block, kNextReservedField); };
            break;
    }
    // No list can hold more blocks than the pool has room for.
    const unsigned most = BackupSize / BACKUP_MIN_BLOCK;
    unsigned count = 0;
    for (Block block = first; block != kNoBlock && count < most; block = next(block)) {
        // Counting goes on past `capacity`, so a call with capacity 0 writes nothing to `blocks`
        // and still gives the length of the list.
        if (count < capacity) blocks[count] = BackupBlockInfo{block, GetBlockSize(block)};
        count++;
    }
    return count;
}

}  // namespace tidyfat
