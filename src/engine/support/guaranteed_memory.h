#pragma once
// The guaranteed-memory pool: up to 64 KB taken in advance, whose blocks are
// named by small integer handles instead of addresses.
//
// Blocks are cut from the free space at the end of the pool. Because callers
// hold handles, the pool closes the holes of freed blocks by moving the others
// (compaction) when the end has too little room. A caller that needs a block's
// address locks it, which pins the block until it is unlocked; an address stays
// valid only while its block is locked. A handle is 0 to CountGuaranteedBlocks()
// - 1; -1 stands for none. A handle whose block has size 0 counts as free.
// Nothing here adds a trace entry.

namespace tidyfat {

// Largest pool: its length is a 16-bit quantity.
inline constexpr unsigned GUARANTEED_MAX_SIZE = 0xFFFF;

// Obtains a pool of `guaranteed` bytes (at most GUARANTEED_MAX_SIZE) with
// `guaranteedblocks` handles, all free, replacing any pool held before. TRUE, or
// FALSE when the size is too large or memory runs out (a pool held before stays).
[[nodiscard]] int AllocateGuaranteedMemory(unsigned guaranteed, unsigned char guaranteedblocks);
// Gives back the pool and its handles; afterwards every handle is invalid.
void FreeGuaranteedMemory();
// A handle to a block of `length` bytes, compacting the pool once if the end
// has too little room; -1 with FTE_NO_FREE_HANDLE or FTE_MEM_INSUFFICIENT.
[[nodiscard]] int AllocateGuaranteedBlock(unsigned length);
// Frees the handle's block unless it is locked (then nothing happens).
void FreeGuaranteedBlock(int handle);
// Pins the handle's block and returns its address.
[[nodiscard]] void* LockGuaranteedBlock(int handle);
// Unpins every block in use that starts at `memory`.
void UnlockGuaranteedBlock(void* memory);
// The number of handles of the pool.
[[nodiscard]] unsigned char CountGuaranteedBlocks();
// The number of free handles.
[[nodiscard]] unsigned char CountFreeGuaranteedBlocks();

}  // namespace tidyfat
