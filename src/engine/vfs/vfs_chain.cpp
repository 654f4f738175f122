/*
 * Keeps the clusters of a chain in three views that must agree: clusters_ in chain order, ordered_
 * ascending, and slots_, an open-addressing hash table from cluster to chain position. Append,
 * Replace and Truncate update them together through Insert and Erase. Append does its allocation
 * before it inserts, so a refused append leaves the chain's contents as they were.
 */
#include "engine/vfs/vfs_chain.h"

#include <algorithm>
#include <new>

#include "engine/support/engine_assert.h"

namespace tidyfat {

std::size_t VirtualChain::Home(CLUSTER cluster) const {
    // Fibonacci hashing spreads the runs of neighbouring clusters a chain is
    // made of over the whole table.
    const std::uint64_t mixed = std::uint64_t{cluster} * 0x9E3779B97F4A7C15ULL;
    // The mask works as a modulo only because the table size is a power of two: Append asks for 16
    // or a doubling of it.
    return static_cast<std::size_t>(mixed >> 32) & (slots_.size() - 1);
}

std::size_t VirtualChain::SlotOf(CLUSTER cluster) const {
    // An absent cluster is answered with slots_.size(), which is 0 for an empty table, so one
    // comparison in Find covers both.
    if (slots_.empty()) return 0;
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t i = Home(cluster);; i = (i + 1) & mask) {
        if (slots_[i].cluster == cluster) return i;
        if (slots_[i].cluster == 0) return slots_.size();
    }
}

bool VirtualChain::Find(CLUSTER cluster, std::uint32_t* position) const {
    // Zero marks an empty slot, so probing for it would match one.
    if (cluster == 0) return false;
    const std::size_t at = SlotOf(cluster);
    if (at >= slots_.size()) return false;
    *position = slots_[at].position;
    return true;
}

CLUSTER VirtualChain::NextFrom(CLUSTER from) const {
    const auto at = std::lower_bound(ordered_.begin(), ordered_.end(), from);
    return at != ordered_.end() ? *at : 0;
}

std::uint32_t VirtualChain::CountIn(CLUSTER first, CLUSTER end) const {
    if (first >= end) return 0;
    const auto from = std::lower_bound(ordered_.begin(), ordered_.end(), first);
    const auto to = std::lower_bound(from, ordered_.end(), end);
    return static_cast<std::uint32_t>(to - from);
}

void VirtualChain::Place(const Slot& slot) {
    const std::size_t mask = slots_.size() - 1;
    std::size_t i = Home(slot.cluster);
    while (slots_[i].cluster != 0) i = (i + 1) & mask;
    slots_[i] = slot;
}

void VirtualChain::Insert(CLUSTER cluster, std::uint32_t position) {
    Place(Slot{cluster, position});
    // Within the capacity Append reserved: this allocates nothing.
    ordered_.insert(std::lower_bound(ordered_.begin(), ordered_.end(), cluster), cluster);
}

void VirtualChain::Erase(CLUSTER cluster) {
    const auto in = std::lower_bound(ordered_.begin(), ordered_.end(), cluster);
    FTE_ASSERT(in != ordered_.end() && *in == cluster);
    ordered_.erase(in);
    std::size_t hole = SlotOf(cluster);
    FTE_ASSERT(hole < slots_.size());
    slots_[hole].cluster = 0;
    // Moves back every later slot of the probe run whose home does not lie
    // between the hole and it, so that no lookup stops early at the hole.
    const std::size_t mask = slots_.size() - 1;
    // Say slots 3, 4 and 5 hold homes 3, 3 and 5, and slot 3 is erased: the entry in 4 moves to 3,
    // and the one in 5 stays because it is already home. The second form of the test handles a run
    // that wraps past the table's end.
    for (std::size_t i = (hole + 1) & mask; slots_[i].cluster != 0; i = (i + 1) & mask) {
        const std::size_t home = Home(slots_[i].cluster);
        const bool stays = hole <= i ? (hole < home && home <= i) : (hole < home || home <= i);
        if (stays) continue;
        slots_[hole] = slots_[i];
        slots_[i].cluster = 0;
        hole = i;
    }
}

bool VirtualChain::Rehash(std::size_t capacity) {
    std::vector<Slot> old;
    try {
        // A slot's place depends on the table size, so entries are placed anew from the old table,
        // which is swapped back if allocation fails.
        old.swap(slots_);
        slots_.assign(capacity, Slot{0, 0});
    } catch (const std::bad_alloc&) {
        slots_.swap(old);
        return false;
    }
    for (const Slot& slot : old)
        if (slot.cluster != 0) Place(slot);
    return true;
}

bool VirtualChain::Append(CLUSTER cluster) {
    FTE_ASSERT(cluster != 0);
    // Keeping at least half the slots empty guarantees that a probe meets an empty one and stops.
    // The ninth cluster needs 18 slots, so a table of 16 grows to 32.
    const std::size_t needed = (clusters_.size() + 1) * 2;
    if (slots_.size() < needed) {
        std::size_t capacity = slots_.empty() ? 16 : slots_.size();
        while (capacity < needed) capacity *= 2;
        if (!Rehash(capacity)) return false;
    }
    try {
        // Room for one more in the ascending list too, so that Insert cannot fail.
        if (ordered_.size() == ordered_.capacity())
            ordered_.reserve(ordered_.empty() ? 16 : 2 * ordered_.size());
        clusters_.push_back(cluster);
    } catch (const std::bad_alloc&) {
        return false;
    }
    Insert(cluster, static_cast<std::uint32_t>(clusters_.size() - 1));
    return true;
}

void VirtualChain::Replace(std::uint32_t position, CLUSTER cluster) {
    FTE_ASSERT(position < clusters_.size() && cluster != 0);
    // Erasing first leaves the room Insert uses, so nothing is allocated and replacing a cluster
    // by itself works.
    Erase(clusters_[position]);
    clusters_[position] = cluster;
    Insert(cluster, position);
}

void VirtualChain::Truncate(std::uint32_t size) {
    while (clusters_.size() > size) {
        Erase(clusters_.back());
        clusters_.pop_back();
    }
}

void VirtualChain::Clear() {
    // Swapping with empty vectors gives the memory back, whereas clear() would keep the capacity.
    std::vector<CLUSTER>().swap(clusters_);
    std::vector<CLUSTER>().swap(ordered_);
    std::vector<Slot>().swap(slots_);
}

}  // namespace tidyfat
