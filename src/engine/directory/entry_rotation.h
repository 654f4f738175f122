#pragma once
// Rearranging the slots of one directory on disk: rotating a range of slots,
// exchanging two slots, and exchanging two entries together with the long-name
// slots in front of each, groups of different lengths included. Slots are
// counted from 0 in directory order (as GetNthDirectoryPosition counts them),
// [begin, end) being slots begin to end - 1; no more than two entries are held
// in memory. An operation that fails part-way undoes what it wrote, as far as
// the disk allows, before it answers FALSE.
//
// These operations do not keep the reference tables of the relocation layer in
// step: they must not run while those tables exist.

#include <cstdint>

#include "engine/directory/dir_entry.h"
#include "engine/support/types.h"
#include "engine/volume/rdwr_handle.h"

namespace tidyfat {

// Rotates [begin, end) of the directory `dirclust` (0 = the root) right by n:
// each step moves slot end - 1 to begin and the others up by one. TRUE or FALSE.
[[nodiscard]] int RotateEntriesRight(RDWRHandle handle, CLUSTER dirclust, std::uint32_t begin,
                                     std::uint32_t end, std::uint32_t n);
// Rotates [begin, end) left by n: each step moves slot begin to end - 1 and the
// others down by one. TRUE or FALSE.
[[nodiscard]] int RotateEntriesLeft(RDWRHandle handle, CLUSTER dirclust, std::uint32_t begin,
                                    std::uint32_t end, std::uint32_t n);
// Exchanges the slots at the two positions. TRUE or FALSE.
[[nodiscard]] int SwapBasicEntries(RDWRHandle handle, const DirectoryPosition* pos1,
                                   const DirectoryPosition* pos2);
// Exchanges the entry group (long-name slots and their short entry) that starts
// at slot begin1 with the one that starts at slot begin2 (begin1 < begin2); the
// slots between them stay between them. FALSE also when the first group runs
// into the second or a group runs past the directory's end.
[[nodiscard]] int SwapLFNEntries(RDWRHandle handle, CLUSTER cluster, std::uint32_t begin1,
                                 std::uint32_t begin2);

}  // namespace tidyfat
