#pragma once
// The backup memory pool: one block of up to 64 KB taken in advance, from which
// later requests are served without asking the system again.
//
// Every byte of the pool belongs to one block, and each block begins with a
// header inside the pool. Free blocks (14-byte header: size, previous and next by
// address, next by size) are kept on an address list, for merging neighbours, and
// on a size list, for taking the smallest block that fits; handed-out blocks
// (6-byte header: size, next) are kept on a reserved list so that a block given
// back is recognised. Handed-out memory is byte-aligned only. Nothing here sets
// a trace entry; the only error code is FTE_NOT_RESERVED.

namespace tidyfat {

// Smallest block of the pool: room for a free block's header.
inline constexpr unsigned BACKUP_MIN_BLOCK = 14;
// Header in front of the memory of a handed-out block.
inline constexpr unsigned BACKUP_RESERVED_HEADER = 6;
// Largest pool: its size is a 16-bit quantity.
inline constexpr unsigned BACKUP_MAX_SIZE = 0xFFFF;

// Obtains a pool of `size` bytes (raised to BACKUP_MIN_BLOCK, at most
// BACKUP_MAX_SIZE) as one free block, replacing any pool held before. TRUE, or
// FALSE when the size is too large or memory runs out (a pool held before stays).
[[nodiscard]] int AllocateBackupMemory(unsigned size);
// Returns the pool; blocks handed out from it become invalid.
void FreeBackupMemory();
// `size` bytes from the smallest free block that holds them and their header;
// null when none is large enough or there is no pool. Sets no error code.
[[nodiscard]] void* BackupAlloc(unsigned size);
// Gives back a block of BackupAlloc; anything else sets FTE_NOT_RESERVED and
// changes nothing. Free neighbours are merged with it.
void BackupFree(void* block);
// TRUE when `block` points into the pool, else FALSE.
[[nodiscard]] int InBackupMemoryRange(const void* block);

// Start of the pool, or null when there is none.
[[nodiscard]] const void* GetBackupMemory();

// The lists of the pool, for hosts that show it and for checks of its state.
enum class BackupList { FreeByAddress, FreeBySize, Reserved };
struct BackupBlockInfo {
    unsigned offset;  // start of the block, header included, from the pool start
    unsigned size;    // whole block, header included
};
// Walks one list in its own order, storing up to `capacity` blocks; the number of
// blocks on the list.
[[nodiscard]] unsigned GetBackupBlocks(BackupList list, BackupBlockInfo* blocks, unsigned capacity);

}  // namespace tidyfat
