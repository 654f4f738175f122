/*
 * Serves reads of the first FAT from a copy that is filled block by block. HoldFatInMemory
 * reserves budget and memory, HeldFatBlock fills a block on first use, and ReadFatSectors puts
 * sector ranges together from such blocks. A filled block is not read again until its flag is
 * cleared, so later writes have to pass through MirrorFatWrite. Forgetting, a changed route and a
 * failed write all work by clearing flags; the memory itself stays until ReleaseHeldFat.
 */
#include "engine/volume/fat_memory.h"

#include <cstring>

#include "engine/support/engine_alloc.h"
#include "engine/support/engine_assert.h"
#include "engine/support/error_trace.h"
#include "engine/support/memory_budget.h"

namespace tidyfat {
namespace {

// The handles that hold a FAT, so that emptying the read caches reaches them.
constexpr int kMaxHolders = 8;
// These are plain pointers, so a handle has to leave the table before its record goes away.
RDWRHandle holders[kMaxHolders] = {};

bool Register(RDWRHandle handle) {
    for (RDWRHandle& slot : holders) {
        if (slot == nullptr) {
            slot = handle;
            return true;
        }
    }
    return false;
}

void Unregister(RDWRHandle handle) {
    for (RDWRHandle& slot : holders)
        if (slot == handle) slot = nullptr;
}

// The budget share of a copy of `blocks` blocks: the bytes and one flag per block.
std::uint64_t HeldFatShare(std::uint32_t blocks) {
    // Widened before multiplying, so that a large block count cannot overflow 32 bits.
    return std::uint64_t{blocks} * (FAT_CACHE_BYTES + 1);
}

// Blocks read through another route than the current one may not be what the
// volume reads like now.
void FollowRoute(RDWRHandle handle) {
    if (handle->HeldFatRoute == handle->ReadFunc) return;
    ForgetHeldFat(handle);
    handle->HeldFatRoute = handle->ReadFunc;
}

// Copies what a write of `count` sectors from `lsect` put on the volume into
// the `span` sectors from `start` held at `into`, or calls `drop` for the
// sectors of it when the write failed. `held(s)` tells whether sector s (from
// `start`) holds bytes at all.
template <typename Held, typename Drop>
void MirrorInto(SECTOR start, std::uint64_t span, char* into, SECTOR lsect, std::uint32_t count,
                const char* from, bool written, Held held, Drop drop) {
    // The overlap is worked out in 64 bits, so sums near the top of the sector range do not wrap.
    // Example: with 9 sectors held from 32, a write of 4 sectors from 30 overlaps 32 and 33, which
    // take the write's third and fourth sectors. Without overlap, end is not above first and the
    // loop does not run.
    const std::uint64_t first = lsect > start ? lsect : start;
    const std::uint64_t writeend = std::uint64_t{lsect} + count;
    const std::uint64_t spanend = std::uint64_t{start} + span;
    const std::uint64_t end = writeend < spanend ? writeend : spanend;
    for (std::uint64_t s = first; s < end; s++) {
        const std::uint64_t at = s - start;
        // Asked per sector: once drop has cleared a block's flag, the block's remaining sectors
        // are skipped here.
        if (!held(at)) continue;
        if (written)
            std::memcpy(into + at * BYTES_PER_SECTOR, from + (s - lsect) * BYTES_PER_SECTOR,
                        BYTES_PER_SECTOR);
        else
            drop(at);
    }
}

}  // namespace

int HoldFatInMemory(RDWRHandle handle, SECTOR fatstart, std::uint32_t blocks) {
    if (handle->HeldFat) {
        if (handle->HeldFatStart == fatstart && handle->HeldFatBlocks == blocks) return TRUE;
        ReleaseHeldFat(handle);
    }
    // A refusal by the budget below does not set this flag, so a later call may try again; a
    // failed allocation or a full holder table does set it.
    if (handle->HeldFatRefused || blocks == 0) return FALSE;
    const std::uint64_t share = HeldFatShare(blocks);
    if (!TakeFromMemoryBudget(share)) return FALSE;
    char* bytes = AllocateHeldBytes(std::uint64_t{blocks} * FAT_CACHE_BYTES);
    char* read = bytes ? AllocateHeldBytes(blocks) : nullptr;
    // Register comes last, so on failure there is no table entry to undo, only the memory and the
    // share.
    if (!read || !Register(handle)) {
        FreeHeldBytes(bytes);
        FreeHeldBytes(read);
        ReturnToMemoryBudget(share);
        handle->HeldFatRefused = TRUE;
        return FALSE;
    }
    handle->HeldFat = bytes;
    handle->HeldFatRead = reinterpret_cast<std::uint8_t*>(read);
    handle->HeldFatStart = fatstart;
    handle->HeldFatBlocks = blocks;
    handle->HeldFatRoute = handle->ReadFunc;
    return TRUE;
}

char* HeldFatBlock(RDWRHandle handle, std::uint32_t block) {
    FTE_ASSERT(handle->HeldFat != nullptr && block < handle->HeldFatBlocks);
    // Must come before the flag is looked at, since a changed route clears it.
    FollowRoute(handle);
    char* bytes = handle->HeldFat + std::uint64_t{block} * FAT_CACHE_BYTES;
    if (handle->HeldFatRead[block]) return bytes;
    if (ReadSectors(handle, FAT_CACHE_SECTORS, handle->HeldFatStart + block * FAT_CACHE_SECTORS,
                    bytes) == -1)
        return Traced(static_cast<char*>(nullptr));
    // Set only after a successful read, so a failed one leaves the block to be read at the next
    // request.
    handle->HeldFatRead[block] = 1;
    return bytes;
}

int ReadFatSectors(RDWRHandle handle, int nsects, SECTOR lsect, void* buffer) {
    const auto count = static_cast<std::uint32_t>(static_cast<std::uint16_t>(nsects));
    const SECTOR start = handle->HeldFatStart;
    const std::uint64_t heldend =
        std::uint64_t{start} + std::uint64_t{handle->HeldFatBlocks} * FAT_CACHE_SECTORS;
    // A range that lies even partly outside the held blocks is read whole from the volume route.
    if (!handle->HeldFat || count == 0 || lsect < start || lsect + std::uint64_t{count} > heldend)
        return ReadSectors(handle, nsects, lsect, buffer);
    auto* into = static_cast<char*>(buffer);
    for (std::uint32_t i = 0; i < count; i++) {
        // With the copy starting at 32, sector 37 gives 5: block 1, third sector in it.
        const SECTOR at = lsect + i - start;
        const char* block = HeldFatBlock(handle, at / FAT_CACHE_SECTORS);
        if (!block) return -1;
        std::memcpy(into + std::uint64_t{i} * BYTES_PER_SECTOR,
                    block + (at % FAT_CACHE_SECTORS) * BYTES_PER_SECTOR, BYTES_PER_SECTOR);
    }
    return 0;
}

void ForgetHeldFat(RDWRHandle handle) {
    if (handle->HeldFat) std::memset(handle->HeldFatRead, 0, handle->HeldFatBlocks);
}

void ForgetAllHeldFats() {
    for (RDWRHandle handle : holders)
        if (handle != nullptr) ForgetHeldFat(handle);
}

void ReleaseHeldFat(RDWRHandle handle) {
    if (!handle->HeldFat) return;
    Unregister(handle);
    FreeHeldBytes(handle->HeldFat);
    FreeHeldBytes(reinterpret_cast<char*>(handle->HeldFatRead));
    // The share is computed from HeldFatBlocks, so it must be returned before that field is zeroed
    // below.
    ReturnToMemoryBudget(HeldFatShare(handle->HeldFatBlocks));
    handle->HeldFat = nullptr;
    handle->HeldFatRead = nullptr;
    handle->HeldFatStart = 0;
    handle->HeldFatBlocks = 0;
    handle->HeldFatRoute = nullptr;
}

void MirrorFatWrite(RDWRHandle handle, SECTOR lsect, std::uint32_t count, const void* buffer,
                    bool written) {
    if (count == 0) return;
    const auto* from = static_cast<const char*>(buffer);
    if (handle->HeldFat) {
        std::uint8_t* read = handle->HeldFatRead;
        MirrorInto(
            handle->HeldFatStart, std::uint64_t{handle->HeldFatBlocks} * FAT_CACHE_SECTORS,
            handle->HeldFat, lsect, count, from, written,
            [read](std::uint64_t at) { return read[at / FAT_CACHE_SECTORS] != 0; },
            [read](std::uint64_t at) { read[at / FAT_CACHE_SECTORS] = 0; });
    }
    // One flag covers this whole cache, so a failed write touching any of its three sectors
    // empties it.
    if (handle->FatCacheUsed) {
        MirrorInto(
            handle->FatCacheStart, FAT_CACHE_SECTORS, handle->FatCache, lsect, count, from, written,
            [handle](std::uint64_t) { return handle->FatCacheUsed != 0; },
            [handle](std::uint64_t) { handle->FatCacheUsed = 0; });
    }
}

}  // namespace tidyfat
