#include "engine/directory/entry_rotation.h"

#include "engine/directory/dir_lookup.h"
#include "engine/directory/dir_traversal.h"
#include "engine/support/engine_assert.h"
#include "engine/support/error_trace.h"

namespace tidyfat {
namespace {

// Every access finds the slot's position anew: nothing of the directory's
// layout is kept between accesses.
int FindSlot(RDWRHandle handle, CLUSTER dirclust, std::uint32_t index, DirectoryPosition* pos) {
    *pos = DirectoryPosition{0, 0};
    if (!GetNthDirectoryPosition(handle, dirclust, index, pos)) return Traced(FALSE);
    if (pos->sector == 0) return Traced(FALSE);  // the directory has no such slot
    return TRUE;
}

int ReadSlot(RDWRHandle handle, CLUSTER dirclust, std::uint32_t index, DirectoryEntry* entry) {
    DirectoryPosition pos{};
    if (!FindSlot(handle, dirclust, index, &pos)) return Traced(FALSE);
    // Whole entries move from slot to slot, bytes 20-21 of FAT12/16 with them.
    if (!ReadDirectorySlot(handle, &pos, entry)) return Traced(FALSE);
    return TRUE;
}

int WriteSlot(RDWRHandle handle, CLUSTER dirclust, std::uint32_t index,
              const DirectoryEntry* entry) {
    DirectoryPosition pos{};
    if (!FindSlot(handle, dirclust, index, &pos)) return Traced(FALSE);
    if (!WriteDirectorySlot(handle, &pos, entry)) return Traced(FALSE);
    return TRUE;
}

// An entry carried through a rotation, and whether it was read. In ignore-error
// mode a slot that cannot be read is passed over: what it should have carried
// is unknown, so it is written nowhere.
struct Carried {
    DirectoryEntry entry;
    bool known;
};

int PrivateRotateEntriesLeft(RDWRHandle handle, CLUSTER dirclust, std::uint32_t begin,
                             std::uint32_t end, std::uint32_t n, int ignoreerror);

int PrivateRotateEntriesRight(RDWRHandle handle, CLUSTER dirclust, std::uint32_t begin,
                              std::uint32_t end, std::uint32_t n, int ignoreerror) {
    if (end <= begin + 1) return TRUE;
    n %= end - begin;  // whole turns change nothing
    for (std::uint32_t i = 0; i < n; i++) {
        // Undoes the steps completed before this one.
        auto undo = [&]() {
            (void)PrivateRotateEntriesLeft(handle, dirclust, begin, end, i, TRUE);
            return Traced(FALSE);
        };
        Carried last{};
        Carried entry1{};
        last.known = ReadSlot(handle, dirclust, end - 1, &last.entry) == TRUE;
        if (!last.known && !ignoreerror) return undo();
        entry1.known = ReadSlot(handle, dirclust, begin, &entry1.entry) == TRUE;
        if (!entry1.known && !ignoreerror) return undo();

        // Slots begin + 1 .. j - 1 hold their new contents, entry1 the old
        // content of slot j - 1; j = end stands for the final write.
        auto undoPartial = [&](std::uint32_t j) {
            (void)PrivateRotateEntriesLeft(handle, dirclust, begin, j, 1, TRUE);
            (void)WriteSlot(handle, dirclust, j - 1, &entry1.entry);
            return undo();
        };
        for (std::uint32_t j = begin + 1; j < end; j++) {
            Carried entry2{};
            entry2.known = ReadSlot(handle, dirclust, j, &entry2.entry) == TRUE;
            if (!entry2.known && !ignoreerror) return undoPartial(j);
            if (entry1.known && !WriteSlot(handle, dirclust, j, &entry1.entry) && !ignoreerror)
                return undoPartial(j);
            entry1 = entry2;
        }
        if (last.known && !WriteSlot(handle, dirclust, begin, &last.entry) && !ignoreerror)
            return undoPartial(end);
    }
    return TRUE;
}

int PrivateRotateEntriesLeft(RDWRHandle handle, CLUSTER dirclust, std::uint32_t begin,
                             std::uint32_t end, std::uint32_t n, int ignoreerror) {
    if (end <= begin + 1) return TRUE;
    n %= end - begin;
    for (std::uint32_t i = 0; i < n; i++) {
        auto undo = [&]() {
            (void)PrivateRotateEntriesRight(handle, dirclust, begin, end, i, TRUE);
            return Traced(FALSE);
        };
        Carried head{};
        Carried carried{};
        head.known = ReadSlot(handle, dirclust, begin, &head.entry) == TRUE;
        if (!head.known && !ignoreerror) return undo();
        carried.known = ReadSlot(handle, dirclust, end - 1, &carried.entry) == TRUE;
        if (!carried.known && !ignoreerror) return undo();

        // Slots j + 1 .. end - 2 hold their new contents, carried the old
        // content of slot j + 1; j + 1 = begin stands for the final write.
        auto undoPartial = [&](std::uint32_t jplus1) {
            (void)PrivateRotateEntriesRight(handle, dirclust, jplus1, end, 1, TRUE);
            (void)WriteSlot(handle, dirclust, jplus1, &carried.entry);
            return undo();
        };
        for (std::uint32_t j = end - 1; j-- > begin;) {
            Carried entry2{};
            entry2.known = ReadSlot(handle, dirclust, j, &entry2.entry) == TRUE;
            if (!entry2.known && !ignoreerror) return undoPartial(j + 1);
            if (carried.known && !WriteSlot(handle, dirclust, j, &carried.entry) && !ignoreerror)
                return undoPartial(j + 1);
            carried = entry2;
        }
        if (head.known && !WriteSlot(handle, dirclust, end - 1, &head.entry) && !ignoreerror)
            return undoPartial(begin);
    }
    return TRUE;
}

// Exchanges slot begin1 + i with slot begin2 + i for i = 0 .. n - 1; a failure
// exchanges the pairs done so far back.
int SwapNBasicEntries(RDWRHandle handle, CLUSTER cluster, std::uint32_t begin1,
                      std::uint32_t begin2, std::uint32_t n) {
    for (std::uint32_t i = 0; i < n; i++) {
        DirectoryPosition pos1{};
        DirectoryPosition pos2{};
        if (FindSlot(handle, cluster, begin1 + i, &pos1) &&
            FindSlot(handle, cluster, begin2 + i, &pos2) && SwapBasicEntries(handle, &pos1, &pos2))
            continue;
        for (std::uint32_t j = i; j-- > 0;) {
            if (FindSlot(handle, cluster, begin1 + j, &pos1) &&
                FindSlot(handle, cluster, begin2 + j, &pos2))
                (void)SwapBasicEntries(handle, &pos1, &pos2);
        }
        return Traced(FALSE);
    }
    return TRUE;
}

// The index just past the first slot at or after `begin` that is not a
// long-name slot: the end of the entry group starting at `begin`.
int GroupEnd(RDWRHandle handle, CLUSTER cluster, std::uint32_t begin, std::uint32_t* end) {
    for (std::uint32_t index = begin;; index++) {
        DirectoryEntry entry;
        if (!ReadSlot(handle, cluster, index, &entry)) return Traced(FALSE);
        if (!IsLFNEntry(entry)) {
            *end = index + 1;
            return TRUE;
        }
    }
}

}  // namespace

int RotateEntriesRight(RDWRHandle handle, CLUSTER dirclust, std::uint32_t begin, std::uint32_t end,
                       std::uint32_t n) {
    if (!PrivateRotateEntriesRight(handle, dirclust, begin, end, n, FALSE)) return Traced(FALSE);
    return TRUE;
}

int RotateEntriesLeft(RDWRHandle handle, CLUSTER dirclust, std::uint32_t begin, std::uint32_t end,
                      std::uint32_t n) {
    if (!PrivateRotateEntriesLeft(handle, dirclust, begin, end, n, FALSE)) return Traced(FALSE);
    return TRUE;
}

int SwapBasicEntries(RDWRHandle handle, const DirectoryPosition* pos1,
                     const DirectoryPosition* pos2) {
    FTE_ASSERT(pos1 != nullptr && pos2 != nullptr);
    DirectoryEntry entry1;
    DirectoryEntry entry2;
    if (!ReadDirectorySlot(handle, pos1, &entry1)) return Traced(FALSE);
    if (!ReadDirectorySlot(handle, pos2, &entry2)) return Traced(FALSE);
    if (!WriteDirectorySlot(handle, pos1, &entry2)) return Traced(FALSE);
    if (!WriteDirectorySlot(handle, pos2, &entry1)) {
        (void)WriteDirectorySlot(handle, pos1, &entry1);
        return Traced(FALSE);
    }
    return TRUE;
}

int SwapLFNEntries(RDWRHandle handle, CLUSTER cluster, std::uint32_t begin1, std::uint32_t begin2) {
    FTE_ASSERT(begin1 < begin2);
    std::uint32_t end1 = 0;
    std::uint32_t end2 = 0;
    if (!GroupEnd(handle, cluster, begin1, &end1)) return Traced(FALSE);
    if (!GroupEnd(handle, cluster, begin2, &end2)) return Traced(FALSE);
    if (end1 > begin2) return Traced(FALSE);  // the groups overlap
    const std::uint32_t len1 = end1 - begin1;
    const std::uint32_t len2 = end2 - begin2;

    // [group 1][middle][group 2] becomes [group 2][middle][group 1] in three
    // steps: shift the middle by the difference of the lengths, exchange the
    // equal-sized parts, and shift the moved group into place.
    if (len1 == len2) {
        if (!SwapNBasicEntries(handle, cluster, begin1, begin2, len1)) return Traced(FALSE);
    } else if (len1 < len2) {
        const std::uint32_t d = len2 - len1;
        if (!RotateEntriesRight(handle, cluster, end1, begin2 + d, d)) return Traced(FALSE);
        if (!SwapNBasicEntries(handle, cluster, begin1, begin2 + d, len1)) {
            (void)RotateEntriesLeft(handle, cluster, end1, begin2 + d, d);
            return Traced(FALSE);
        }
        if (!RotateEntriesRight(handle, cluster, begin1, end1 + d, d)) {
            (void)SwapNBasicEntries(handle, cluster, begin1, begin2 + d, len1);
            (void)RotateEntriesLeft(handle, cluster, end1, begin2 + d, d);
            return Traced(FALSE);
        }
    } else {
        const std::uint32_t d = len1 - len2;
        if (!RotateEntriesLeft(handle, cluster, end1 - d, begin2, d)) return Traced(FALSE);
        if (!SwapNBasicEntries(handle, cluster, begin1, begin2, len2)) {
            (void)RotateEntriesRight(handle, cluster, end1 - d, begin2, d);
            return Traced(FALSE);
        }
        if (!RotateEntriesLeft(handle, cluster, begin2 - d, end2, d)) {
            (void)SwapNBasicEntries(handle, cluster, begin1, begin2, len2);
            (void)RotateEntriesRight(handle, cluster, end1 - d, begin2, d);
            return Traced(FALSE);
        }
    }
    return TRUE;
}

}  // namespace tidyfat
