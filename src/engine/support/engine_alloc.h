#pragma once
// The engine's allocation entry points.
//
// FTEAlloc and its typed wrappers set FTE_MEM_INSUFFICIENT and record a trace
// entry on failure. PlainAlloc is the allocator beneath them, for the few places
// that must fail silently (the volume handle record, bit fields). Both honour the
// allocation-fault countdown that tests use to fail the k-th allocation.

#include <cstddef>
#include <memory>

namespace tidyfat {

struct RDWRHandleStruct;
using RDWRHandle = RDWRHandleStruct*;
struct BootSectorStruct;
struct DirectoryEntry;
struct FSInfoStruct;
struct FreeRunSummary;

// `bytes` bytes (at most 65535), contents undefined; null on failure, silently.
[[nodiscard]] void* PlainAlloc(std::size_t bytes);
// Releases what PlainAlloc gave; null is ignored.
void PlainFree(void* block);

// `count` free-run summaries, or null, silently and outside the fault countdown:
// they only speed up searches, so going without them is never an error.
[[nodiscard]] FreeRunSummary* AllocateFreeRunSummaries(std::size_t count);
// Releases what AllocateFreeRunSummaries gave; null is ignored.
void FreeFreeRunSummaries(FreeRunSummary* summaries);
// `bytes` zeroed bytes of any size, or null, silently and outside the fault
// countdown: copies held in memory for speed, whose holders work from the volume
// without them. The caller accounts for them in the memory budget.
[[nodiscard]] char* AllocateHeldBytes(std::size_t bytes);
// Releases what AllocateHeldBytes gave; null is ignored.
void FreeHeldBytes(char* bytes);

// `bytes` bytes (at most 65535); null with FTE_MEM_INSUFFICIENT and a trace entry.
[[nodiscard]] void* FTEAlloc(unsigned bytes);
// Releases what FTEAlloc gave; the pointer must not be null.
void FTEFree(void* tofree);

// One sector of BYTES_PER_SECTOR bytes, the sector size of every open volume.
[[nodiscard]] char* AllocateSector(RDWRHandle handle);
// `count` sectors; the byte count is taken as a 16-bit value.
[[nodiscard]] char* AllocateSectors(RDWRHandle handle, int count);
void FreeSectors(char* sectors);
[[nodiscard]] BootSectorStruct* AllocateBootSector();
void FreeBootSector(BootSectorStruct* boot);
[[nodiscard]] DirectoryEntry* AllocateDirectoryEntry();
void FreeDirectoryEntry(DirectoryEntry* entry);
[[nodiscard]] FSInfoStruct* AllocateFSInfo();
void FreeFSInfo(FSInfoStruct* info);

// Owning holders that release through the matching engine release operation.
struct SectorsDeleter {
    void operator()(char* p) const { FreeSectors(p); }
};
struct BootSectorDeleter {
    void operator()(BootSectorStruct* p) const { FreeBootSector(p); }
};
struct DirectoryEntryDeleter {
    void operator()(DirectoryEntry* p) const { FreeDirectoryEntry(p); }
};
struct FSInfoDeleter {
    void operator()(FSInfoStruct* p) const { FreeFSInfo(p); }
};
struct FTEFreeDeleter {
    void operator()(void* p) const { FTEFree(p); }
};
using SectorBuffer = std::unique_ptr<char[], SectorsDeleter>;
using BootSectorBuffer = std::unique_ptr<BootSectorStruct, BootSectorDeleter>;
using DirectoryEntryBuffer = std::unique_ptr<DirectoryEntry, DirectoryEntryDeleter>;
using FSInfoBuffer = std::unique_ptr<FSInfoStruct, FSInfoDeleter>;

// Test hook: the k-th allocation from now (1 = the next one) fails, once;
// 0 switches the countdown off.
void SetAllocationFaultCountdown(unsigned long k);
// Test hook: allocations attempted since the process started.
[[nodiscard]] unsigned long GetAllocationCount();

}  // namespace tidyfat
