/*
 * Wraps the heap in two layers: PlainAlloc returns null silently and counts its calls, while
 * FTEAlloc adds the error code and trace entry, and the sector and structure helpers build on it.
 * The free-run summaries and held bytes go straight to the heap, outside the count and the
 * simulated failures. Each block must go back through the matching release function.
 */
#include "engine/support/engine_alloc.h"

#include <cstdint>
#include <cstdlib>
#include <new>

#include "engine/support/engine_assert.h"
#include "engine/support/error_trace.h"
#include "engine/support/free_run_summary.h"
#include "engine/support/sector_size.h"

namespace tidyfat {
namespace {

// Zero means that no failure is pending.
unsigned long faultCountdown = 0;
unsigned long allocationCount = 0;

// The structure helpers below allocate these fixed sizes, and the memory they return is not
// cleared.
constexpr std::size_t kBootSectorBytes = 512;
constexpr std::size_t kDirectoryEntryBytes = 32;
constexpr std::size_t kFSInfoBytes = 512;

}  // namespace

void* PlainAlloc(std::size_t bytes) {
    FTE_ASSERT(bytes <= 0xFFFF);
    allocationCount++;
    // A countdown of 3 lets two calls succeed and fails the third; it is then 0, so later calls
    // reach the heap again. The failed call is counted too.
    if (faultCountdown != 0 && --faultCountdown == 0) return nullptr;
    // malloc may return null for zero bytes, which callers would take for lack of memory.
    return std::malloc(bytes == 0 ? 1 : bytes);
}

void PlainFree(void* block) {
    std::free(block);
}

FreeRunSummary* AllocateFreeRunSummaries(std::size_t count) {
    // Array new needs delete[] and not free, hence the separate pair; lack of memory gives null
    // instead of an exception.
    return new (std::nothrow) FreeRunSummary[count];
}

void FreeFreeRunSummaries(FreeRunSummary* summaries) {
    delete[] summaries;
}

char* AllocateHeldBytes(std::size_t bytes) {
    // calloc hands the bytes out zeroed, unlike PlainAlloc.
    return static_cast<char*>(std::calloc(bytes == 0 ? 1 : bytes, 1));
}

void FreeHeldBytes(char* bytes) {
    std::free(bytes);
}

void* FTEAlloc(unsigned bytes) {
    void* block = PlainAlloc(bytes);
    if (!block) return TracedError(FTE_MEM_INSUFFICIENT, nullptr);
    return block;
}

void FTEFree(void* tofree) {
    // Unlike PlainFree, null is not accepted here, nor by the typed release functions that pass
    // through.
    FTE_ASSERT(tofree != nullptr);
    PlainFree(tofree);
}

// Every volume that opens has sectors of BYTES_PER_SECTOR bytes (the open and
// the boot sector check refuse any other size), so the handle only names the
// volume the sectors are for.
char* AllocateSector(RDWRHandle /*handle*/) {
    return static_cast<char*>(FTEAlloc(BYTES_PER_SECTOR));
}

char* AllocateSectors(RDWRHandle /*handle*/, int count) {
    // The byte count is a 16-bit quantity: at most 127 sectors of 512 bytes.
    auto bytes = static_cast<std::uint16_t>(BYTES_PER_SECTOR * static_cast<unsigned>(count));
    return static_cast<char*>(FTEAlloc(bytes));
}

void FreeSectors(char* sectors) {
    FTEFree(sectors);
}

BootSectorStruct* AllocateBootSector() {
    return static_cast<BootSectorStruct*>(FTEAlloc(kBootSectorBytes));
}

void FreeBootSector(BootSectorStruct* boot) {
    FTEFree(boot);
}

DirectoryEntry* AllocateDirectoryEntry() {
    return static_cast<DirectoryEntry*>(FTEAlloc(kDirectoryEntryBytes));
}

void FreeDirectoryEntry(DirectoryEntry* entry) {
    FTEFree(entry);
}

FSInfoStruct* AllocateFSInfo() {
    return static_cast<FSInfoStruct*>(FTEAlloc(kFSInfoBytes));
}

void FreeFSInfo(FSInfoStruct* info) {
    FTEFree(info);
}

void SetAllocationFaultCountdown(unsigned long k) {
    faultCountdown = k;
}

unsigned long GetAllocationCount() {
    return allocationCount;
}

}  // namespace tidyfat
