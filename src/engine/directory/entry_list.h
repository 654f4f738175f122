#pragma once
// Short directory entries held in memory in the order a selection meets them,
// so that a method that chooses files by their place in the tree scans memory
// instead of walking the volume once per file. The caller lists the entries
// with one walk; from then on every directory write reports itself here
// (WriteDirectorySlot calls NoteDirectorySlotWritten), a changed first cluster
// is changed in the list too, and a write the list cannot follow marks it
// stale, so that the next selection lists the tree afresh.
//
// An entry is known by its first cluster alone. On a sound volume the entries
// that name a chain (its own entry, a directory's "." and the ".." of its
// subdirectories) all move to the new first cluster when the chain's first
// cluster moves, and a moved directory cluster carries its entries along
// unchanged, so positions on disk are not kept and directory-cluster moves
// change nothing here.
//
// The order: up to ENTRY_LIST_PASSES passes, each a sequence of items, an item
// being one entry or a group of entries (the same group may stand in a pass
// more than once, as a directory's entries do in the order of method 5), and
// each pass ending as the walk that listed it ended: normally or with a failure
// a scan reports when it gets there.
//
// Memory comes from the shared budget; without room the list is not made and
// the caller works from the volume as before.

#include <cstdint>

#include "engine/directory/dir_entry.h"
#include "engine/support/types.h"
#include "engine/volume/rdwr_handle.h"

namespace tidyfat {

inline constexpr std::uint32_t NO_LISTED_ENTRY = 0xFFFFFFFF;
inline constexpr int ENTRY_LIST_PASSES = 2;

// An entry as the list holds it.
struct ListedEntry {
    char name[11];             // the name and extension bytes, as on disk
    std::uint8_t pass;         // the pass it stands in
    CLUSTER first;             // its first cluster now
    std::uint32_t sameFirst;   // the next entry with the same first cluster
    std::uint64_t firstPlace;  // where its pass meets it first: item << 32 | index
};

// Building. Each step that needs memory answers FALSE when the budget or the
// heap has none; the caller then drops the list.

// Starts an empty list for the volume of `handle`; an older list is released.
void StartEntryList(RDWRHandle handle);
// Adds an entry as GetDirectory read it: its id, or NO_LISTED_ENTRY.
[[nodiscard]] std::uint32_t AddListedEntry(const DirectoryEntry& entry);
// A new, empty group: its number, or NO_LISTED_ENTRY.
[[nodiscard]] std::uint32_t NewEntryGroup();
// Adds entry `id` at the end of `group`.
[[nodiscard]] int AddToEntryGroup(std::uint32_t group, std::uint32_t id);
// Appends the group, or the single entry `id`, as the next item of `pass`. A
// group stands in one pass only.
[[nodiscard]] int AppendEntryGroup(int pass, std::uint32_t group);
[[nodiscard]] int AppendListedEntry(int pass, std::uint32_t id);
// Ends `pass` as the walk that listed it ended: `walked` TRUE, or FALSE for a
// failed walk, whose error code (when it changed from `errorBefore`) a scan
// that reaches the end sets again.
void EndEntryPass(int pass, int walked, int errorBefore);
// Ends the building: from now on directory writes are followed. TRUE or FALSE.
[[nodiscard]] int CommitEntryList();

// Releases the list and what it took of the budget.
void DestroyEntryList();
// TRUE when a committed list of `handle`'s volume is in step with it; FALSE
// when there is none or a write made it stale.
[[nodiscard]] int IsEntryListUsable(RDWRHandle handle);

// A scan's test of one entry: TRUE takes it; FALSE passes over it, and must stay
// FALSE for every later scan while the entry's first cluster stays the same;
// FAIL ends the scan.
using ListedEntryTest = int (*)(RDWRHandle handle, const ListedEntry& entry, void* context);
// Scans `pass` from where its last scan stopped, or from the first place of an
// entry whose first cluster changed since, when that is earlier. TRUE with *id
// set; FALSE at the end of a pass that was listed whole; FAIL when the test
// fails, or at the end of a pass whose walk failed (its error code set again).
[[nodiscard]] int ScanEntryList(RDWRHandle handle, int pass, ListedEntryTest test, void* context,
                                std::uint32_t* id);
// The entry with that id.
[[nodiscard]] const ListedEntry& GetListedEntry(std::uint32_t id);

// Reported by WriteDirectorySlot after each write of a slot, `written` false
// when the write failed: `before` and `after` are the slot's 32 bytes.
void NoteDirectorySlotWritten(RDWRHandle handle, const DirectoryEntry& before,
                              const DirectoryEntry& after, bool written);

}  // namespace tidyfat
