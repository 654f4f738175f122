#pragma once
// The chain of a virtual file kept in memory: its clusters in chain order, a
// lookup from cluster to position in the chain and the clusters in ascending
// order. Every question about which clusters a virtual file holds is answered
// here, never by following the links in the clusters, so membership costs no
// disk access whatever the cluster size.

#include <cstdint>
#include <vector>

#include "engine/support/types.h"

namespace tidyfat {

class VirtualChain {
  public:
    // Clusters in the chain.
    [[nodiscard]] std::uint32_t Size() const {
        return static_cast<std::uint32_t>(clusters_.size());
    }
    // Cluster `position` of the chain (below Size()).
    [[nodiscard]] CLUSTER At(std::uint32_t position) const { return clusters_[position]; }
    // True with *position set when the chain holds `cluster`.
    [[nodiscard]] bool Find(CLUSTER cluster, std::uint32_t* position) const;
    // The lowest cluster of the chain at or above `from`; 0 when there is none.
    [[nodiscard]] CLUSTER NextFrom(CLUSTER from) const;
    // How many clusters of the chain lie in first .. end-1.
    [[nodiscard]] std::uint32_t CountIn(CLUSTER first, CLUSTER end) const;

    // Adds `cluster` (not 0, not in the chain) at the end; false when memory runs out.
    [[nodiscard]] bool Append(CLUSTER cluster);
    // Puts `cluster` (not in the chain) in the place of cluster `position`.
    void Replace(std::uint32_t position, CLUSTER cluster);
    // Drops the clusters from `size` on.
    void Truncate(std::uint32_t size);
    // Empties the chain and lets its memory go.
    void Clear();

  private:
    struct Slot {
        CLUSTER cluster;  // 0: empty
        std::uint32_t position;
    };
    [[nodiscard]] std::size_t Home(CLUSTER cluster) const;
    [[nodiscard]] std::size_t SlotOf(CLUSTER cluster) const;  // slots_.size() when absent
    void Place(const Slot& slot);                             // into the hash only
    void Insert(CLUSTER cluster, std::uint32_t position);
    void Erase(CLUSTER cluster);
    [[nodiscard]] bool Rehash(std::size_t capacity);

    std::vector<CLUSTER> clusters_;
    // The same clusters in ascending order.
    std::vector<CLUSTER> ordered_;
    // Open addressing with linear probing; the capacity is a power of two at
    // least twice the number of clusters, so every probe ends at an empty slot.
    std::vector<Slot> slots_;
};

}  // namespace tidyfat
