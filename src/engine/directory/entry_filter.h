#pragma once
// Which directory slots a walk looks at: one predicate for every walk that asks
// whether an entry's chain may move, is fixed, is placed or is referred to.
// The walks differ where their results must: whether every slot with the label
// bit is passed over or only long-name slots, what hidden and system entries
// count as, and whether "." and ".." count. Deleted slots never count.

#include "engine/directory/dir_entry.h"

namespace tidyfat {

// The slots with a name that is no entry of a file or directory.
enum class NameSlots {
    kLongNames,           // attribute exactly FA_LFN
    kLabelsAndLongNames,  // attribute bit FA_LABEL: volume labels and long names
};
// What hidden (FA_HIDDEN) or system (FA_SYSTEM) entries count as.
enum class FixedEntries {
    kPassOver,  // they never move: not considered
    kKeep,      // considered like any other entry
    kOnly,      // only they are considered
};
// Whether the "." and ".." entries of a directory are considered.
enum class DotEntries { kKeep, kPassOver };

struct EntryChoice {
    NameSlots names;
    FixedEntries fixed;
    DotEntries dots;
};

// The entries whose chains may move: the defragmentation maps, the selectors of
// the ordered methods and the leftover pass.
inline constexpr EntryChoice MOVABLE_ENTRIES{NameSlots::kLongNames, FixedEntries::kPassOver,
                                             DotEntries::kKeep};
// The entries whose chains never move (the fixed-cluster map).
inline constexpr EntryChoice FIXED_ENTRIES{NameSlots::kLabelsAndLongNames, FixedEntries::kOnly,
                                           DotEntries::kKeep};
// The entries the ordered methods place one after the other (FindNextFile);
// whether each may move is the fixed-cluster map's answer.
inline constexpr EntryChoice PLACED_ENTRIES{NameSlots::kLabelsAndLongNames, FixedEntries::kKeep,
                                            DotEntries::kKeep};
// The entries that name a chain, dot entries included (a moved cluster's entry).
inline constexpr EntryChoice NAMING_ENTRIES{NameSlots::kLongNames, FixedEntries::kKeep,
                                            DotEntries::kKeep};
// The entries that refer to a chain of their own (the directory reference table).
inline constexpr EntryChoice REFERRING_ENTRIES{NameSlots::kLongNames, FixedEntries::kKeep,
                                               DotEntries::kPassOver};

// True when the slot holds an entry the walk of `choice` considers.
[[nodiscard]] bool IsEntryConsidered(const DirectoryEntry& entry, EntryChoice choice);
// Is this entry movable: IsEntryConsidered with MOVABLE_ENTRIES.
[[nodiscard]] bool IsMovableEntry(const DirectoryEntry& entry);

// True for an entry with FA_DIREC.
[[nodiscard]] bool IsDirectoryEntry(const DirectoryEntry& entry);

}  // namespace tidyfat
