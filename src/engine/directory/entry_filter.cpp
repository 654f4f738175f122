/*
 * Judges one entry already in memory against a walk's choice by a series of early rejections, so
 * an entry counts only when none applies.
 */
#include "engine/directory/entry_filter.h"

namespace tidyfat {

bool IsDirectoryEntry(const DirectoryEntry& entry) {
    return (entry.attribute & FA_DIREC) != 0;
}

bool IsEntryConsidered(const DirectoryEntry& entry, EntryChoice choice) {
    // A long-name slot (0x0F) includes the label bit, so both tests catch it; a plain volume label
    // (0x08) is caught only by the second.
    const bool nameSlot = choice.names == NameSlots::kLongNames ? IsLFNEntry(entry)
                                                                : (entry.attribute & FA_LABEL) != 0;
    if (nameSlot || IsDeletedLabel(entry)) return false;
    const bool fixed = (entry.attribute & (FA_HIDDEN | FA_SYSTEM)) != 0;
    if (choice.fixed == FixedEntries::kPassOver && fixed) return false;
    if (choice.fixed == FixedEntries::kOnly && !fixed) return false;
    if (choice.dots == DotEntries::kPassOver && (IsCurrentDir(entry) || IsPreviousDir(entry)))
        return false;
    return true;
}

// Volume labels and dot entries also yield true here unless hidden, system or deleted.
bool IsMovableEntry(const DirectoryEntry& entry) {
    return IsEntryConsidered(entry, MOVABLE_ENTRIES);
}

}  // namespace tidyfat
