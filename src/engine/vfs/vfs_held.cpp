/*
 * Keeps a virtual file's data in one memory block and moves it out to the file's clusters on a
 * spill. The entry's heldBytes is both the size of that block and the amount charged to the memory
 * budget, so block, size and charge have to change together. A spill needs the complete chain, and
 * once it clears inMemory the file can no longer be given memory.
 */
#include "engine/vfs/vfs_held.h"

#include <cstdint>
#include <cstring>

#include "engine/support/engine_alloc.h"
#include "engine/support/engine_assert.h"
#include "engine/support/error_trace.h"
#include "engine/support/le_bytes.h"
#include "engine/support/memory_budget.h"
#include "engine/vfs/vfs_cluster.h"
#include "engine/volume/boot_sector.h"

namespace tidyfat {
namespace {

// Bytes of cluster images a spill writes per transfer, at least one cluster.
constexpr std::uint32_t kSpillBytes = 32768;

}  // namespace

bool HoldVirtualFileBytes(VirtualDirectoryEntry* entry, std::uint64_t bytes) {
    if (!entry->inMemory) return false;
    if (bytes <= entry->heldBytes) return true;
    // Only the growth is charged: going from 4092 to 8184 bytes takes another 4092.
    const std::uint64_t more = bytes - entry->heldBytes;
    if (bytes > SIZE_MAX || !TakeFromMemoryBudget(more)) return false;
    char* fresh = AllocateHeldBytes(static_cast<std::size_t>(bytes));
    if (fresh == nullptr) {
        // The charge was made before the allocation and is undone here, leaving the old block and
        // its size as they were.
        ReturnToMemoryBudget(more);
        return false;
    }
    if (entry->held != nullptr) {
        std::memcpy(fresh, entry->held, static_cast<std::size_t>(entry->heldBytes));
        FreeHeldBytes(entry->held);
    }
    entry->held = fresh;
    entry->heldBytes = bytes;
    return true;
}

void ReleaseVirtualFileBytes(VirtualDirectoryEntry* entry) {
    if (entry->held != nullptr) {
        FreeHeldBytes(entry->held);
        // Must come before heldBytes is reset, as that is the amount owed. A second call finds no
        // block and returns nothing twice.
        ReturnToMemoryBudget(entry->heldBytes);
    }
    entry->held = nullptr;
    entry->heldBytes = 0;
}

int SpillVirtualFile(VirtualDirectoryEntry* entry) {
    FTE_ASSERT(entry->inMemory);
    const VirtualChain& chain = entry->chain;
    if (chain.Size() > 0) {
        const std::uint32_t spc = GetSectorsPerCluster(entry->handle);
        if (spc == 0) return FALSE;
        const std::uint32_t clusterBytes = spc * BYTES_PER_SECTOR;
        const std::uint32_t bytes = clusterBytes - VIRTUAL_LINK_BYTES;
        FTE_ASSERT(entry->heldBytes >= std::uint64_t{chain.Size()} * bytes);
        // Clusters of 4096 bytes go 8 at a time; one of 65536 bytes gives 0 and is raised to 1.
        std::uint32_t per = kSpillBytes / clusterBytes;
        if (per == 0) per = 1;
        char* images = AllocateHeldBytes(std::size_t{per} * clusterBytes);
        if (images == nullptr) return TracedError(FTE_MEM_INSUFFICIENT, FALSE);
        // Runs of clusters side by side on the disk, at most `per` at a time.
        for (std::uint32_t k = 0; k < chain.Size();) {
            // For the chain 10, 11, 12, 20 the first run has n = 3 and the second holds 20 alone.
            std::uint32_t n = 1;
            while (n < per && k + n < chain.Size() && chain.At(k + n) == chain.At(k) + n) n++;
            for (std::uint32_t j = 0; j < n; j++) {
                char* image = images + std::size_t{j} * clusterBytes;
                const std::uint32_t position = k + j;
                // Taken from the whole chain, not the run, so the last image of a run links to the
                // start of the next run.
                const CLUSTER next = position + 1 < chain.Size() ? chain.At(position + 1) : 0;
                WriteLE32(image, next);
                std::memcpy(image + VIRTUAL_LINK_BYTES, entry->held + std::size_t{position} * bytes,
                            bytes);
            }
            if (!WriteClusterRun(entry->handle, chain.At(k), n, images)) {
                FreeHeldBytes(images);
                return FALSE;
            }
            k += n;
        }
        FreeHeldBytes(images);
    }
    // Reached only after each run was written; until then memory holds the full data, so a failed
    // spill loses nothing.
    ReleaseVirtualFileBytes(entry);
    entry->inMemory = FALSE;
    return TRUE;
}

}  // namespace tidyfat
