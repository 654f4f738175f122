#include "engine/directory/entry_list.h"

#include <cstring>
#include <new>
#include <vector>

#include "engine/fat/fat_layout.h"
#include "engine/support/engine_assert.h"
#include "engine/support/error_trace.h"
#include "engine/support/memory_budget.h"
#include "engine/volume/volume_release.h"

namespace tidyfat {
namespace {

constexpr std::uint64_t kNowhere = ~std::uint64_t{0};

// An item of a pass: a group, or (group NO_LISTED_ENTRY) the single entry `id`.
struct Item {
    std::uint32_t group;
    std::uint32_t id;
};

struct Pass {
    std::vector<Item> items;
    std::uint64_t cursor = 0;          // where the next scan starts
    std::uint64_t changed = kNowhere;  // the first place of an entry changed since
    bool failed = false;               // the walk that listed the pass failed at its end
    bool setsError = false;
    int error = FTE_NO_ERROR;
};

struct EntryList {
    RDWRHandle handle = nullptr;
    int labelsize = 0;
    bool committed = false;
    bool stale = false;
    std::uint64_t taken = 0;  // bytes of the budget held
    std::vector<ListedEntry> entries;
    std::vector<std::vector<std::uint32_t>> groups;
    std::vector<std::uint8_t> groupPlaced;  // the group stands in a pass already
    Pass passes[ENTRY_LIST_PASSES];
    // Open addressing on the first cluster: each slot holds the first entry of
    // the chain (through sameFirst) of entries naming that cluster. Entries
    // naming no cluster (first cluster 0) are not indexed.
    std::vector<std::uint32_t> index;
    std::uint32_t indexBits = 0;
};

EntryList List;

std::uint64_t Place(std::uint64_t item, std::uint64_t offset) {
    return item << 32 | offset;
}

// Room for one more element in `v`, the growth taken from the budget first.
template <class T>
bool Grow(std::vector<T>& v) {
    if (v.size() < v.capacity()) return true;
    const std::size_t capacity = v.capacity() < 8 ? 8 : v.capacity() * 2;
    const std::uint64_t bytes = (capacity - v.capacity()) * sizeof(T);
    if (!TakeFromMemoryBudget(bytes)) return false;
    try {
        v.reserve(capacity);
    } catch (const std::bad_alloc&) {
        ReturnToMemoryBudget(bytes);
        return false;
    }
    List.taken += bytes;
    return true;
}

template <class T>
bool Push(std::vector<T>& v, const T& value) {
    if (!Grow(v)) return false;
    v.push_back(value);
    return true;
}

std::uint32_t Slot(CLUSTER first) {
    return static_cast<std::uint32_t>((first * 0x9E3779B1u) >> (32 - List.indexBits));
}

std::uint32_t NextSlot(std::uint32_t slot) {
    return (slot + 1) & ((std::uint32_t{1} << List.indexBits) - 1);
}

// The slot holding the chain of `first`, or the empty slot where it would go.
std::uint32_t FindSlot(CLUSTER first) {
    std::uint32_t slot = Slot(first);
    while (List.index[slot] != NO_LISTED_ENTRY && List.entries[List.index[slot]].first != first)
        slot = NextSlot(slot);
    return slot;
}

// Empties `slot` and moves later slots of the same probe sequence back, so
// that every chain stays reachable from its home slot.
void RemoveSlot(std::uint32_t slot) {
    std::uint32_t hole = slot;
    for (std::uint32_t next = NextSlot(hole);; next = NextSlot(next)) {
        List.index[hole] = NO_LISTED_ENTRY;
        for (;; next = NextSlot(next)) {
            if (List.index[next] == NO_LISTED_ENTRY) return;
            const std::uint32_t home = Slot(List.entries[List.index[next]].first);
            const bool staysBehind =
                hole <= next ? (hole < home && home <= next) : (hole < home || home <= next);
            if (!staysBehind) break;
        }
        List.index[hole] = List.index[next];
        hole = next;
    }
}

void LinkIntoIndex(std::uint32_t id) {
    ListedEntry& entry = List.entries[id];
    const std::uint32_t slot = FindSlot(entry.first);
    entry.sameFirst = List.index[slot];
    List.index[slot] = id;
}

// The entries that named `from` name `to` now. When listed entries name `to`
// already, two chains would share a first cluster, which no move of a sound
// volume makes: the list could no longer tell their entries apart, and is stale.
void MoveFirstCluster(CLUSTER from, CLUSTER to) {
    const std::uint32_t slot = FindSlot(from);
    const std::uint32_t head = List.index[slot];
    if (head == NO_LISTED_ENTRY) return;
    if (List.index[FindSlot(to)] != NO_LISTED_ENTRY) {
        List.stale = true;
        return;
    }
    RemoveSlot(slot);
    for (std::uint32_t id = head; id != NO_LISTED_ENTRY; id = List.entries[id].sameFirst) {
        ListedEntry& entry = List.entries[id];
        entry.first = to;
        if (entry.firstPlace != kNowhere) {
            Pass& pass = List.passes[entry.pass];
            if (entry.firstPlace < pass.changed) pass.changed = entry.firstPlace;
        }
    }
    List.index[FindSlot(to)] = head;
}

CLUSTER FirstClusterOf(const DirectoryEntry& entry) {
    const CLUSTER low = entry.firstclustLo;
    return List.labelsize == FAT32 ? CLUSTER{entry.firstclustHi} * 65536 + low : low;
}

// The two slots differ in no byte but those of the first cluster.
bool OnlyFirstClusterDiffers(const DirectoryEntry& before, const DirectoryEntry& after) {
    DirectoryEntry a = before;
    DirectoryEntry b = after;
    SetFirstCluster(0, &a);
    SetFirstCluster(0, &b);
    return std::memcmp(&a, &b, sizeof a) == 0;
}

}  // namespace

void StartEntryList(RDWRHandle handle) {
    DestroyEntryList();
    List.handle = handle;
    List.labelsize = GetFatLabelSize(handle);
}

std::uint32_t AddListedEntry(const DirectoryEntry& entry) {
    if (List.entries.size() >= NO_LISTED_ENTRY - 1) return NO_LISTED_ENTRY;
    ListedEntry listed{};
    std::memcpy(listed.name, entry.filename, 8);
    std::memcpy(listed.name + 8, entry.extension, 3);
    listed.first = GetFirstCluster(&entry);
    listed.sameFirst = NO_LISTED_ENTRY;
    listed.firstPlace = kNowhere;
    if (!Push(List.entries, listed)) return NO_LISTED_ENTRY;
    return static_cast<std::uint32_t>(List.entries.size() - 1);
}

std::uint32_t NewEntryGroup() {
    if (!Grow(List.groups) || !Grow(List.groupPlaced)) return NO_LISTED_ENTRY;
    List.groups.emplace_back();
    List.groupPlaced.push_back(0);
    return static_cast<std::uint32_t>(List.groups.size() - 1);
}

int AddToEntryGroup(std::uint32_t group, std::uint32_t id) {
    FTE_ASSERT(group < List.groups.size() && id < List.entries.size());
    return Push(List.groups[group], id) ? TRUE : FALSE;
}

int AppendEntryGroup(int pass, std::uint32_t group) {
    FTE_ASSERT(pass >= 0 && pass < ENTRY_LIST_PASSES && group < List.groups.size());
    std::vector<Item>& items = List.passes[pass].items;
    if (!List.groupPlaced[group]) {
        const std::uint64_t item = items.size();
        const std::vector<std::uint32_t>& ids = List.groups[group];
        for (std::size_t i = 0; i < ids.size(); i++) {
            ListedEntry& entry = List.entries[ids[i]];
            if (entry.firstPlace != kNowhere) continue;
            entry.firstPlace = Place(item, i);
            entry.pass = static_cast<std::uint8_t>(pass);
        }
        List.groupPlaced[group] = 1;
    }
    return Push(items, Item{group, 0}) ? TRUE : FALSE;
}

int AppendListedEntry(int pass, std::uint32_t id) {
    FTE_ASSERT(pass >= 0 && pass < ENTRY_LIST_PASSES && id < List.entries.size());
    std::vector<Item>& items = List.passes[pass].items;
    ListedEntry& entry = List.entries[id];
    if (entry.firstPlace == kNowhere) {
        entry.firstPlace = Place(items.size(), 0);
        entry.pass = static_cast<std::uint8_t>(pass);
    }
    return Push(items, Item{NO_LISTED_ENTRY, id}) ? TRUE : FALSE;
}

void EndEntryPass(int pass, int walked, int errorBefore) {
    FTE_ASSERT(pass >= 0 && pass < ENTRY_LIST_PASSES);
    Pass& p = List.passes[pass];
    p.failed = walked != TRUE;
    p.error = GetFTEerror();
    p.setsError = p.failed && p.error != errorBefore;
}

int CommitEntryList() {
    // Twice as many slots as indexed entries, so that probe sequences stay short.
    std::size_t indexed = 0;
    for (const ListedEntry& entry : List.entries) indexed += entry.first != 0 ? 1 : 0;
    std::uint32_t bits = 4;
    while (bits < 31 && (std::size_t{1} << bits) < 2 * indexed) bits++;
    const std::uint64_t bytes = (std::uint64_t{1} << bits) * sizeof(std::uint32_t);
    if (!TakeFromMemoryBudget(bytes)) return FALSE;
    try {
        List.index.assign(std::size_t{1} << bits, NO_LISTED_ENTRY);
    } catch (const std::bad_alloc&) {
        ReturnToMemoryBudget(bytes);
        return FALSE;
    }
    List.taken += bytes;
    List.indexBits = bits;
    for (std::uint32_t id = 0; id < List.entries.size(); id++)
        if (List.entries[id].first != 0) LinkIntoIndex(id);
    List.committed = true;
    return TRUE;
}

void DestroyEntryList() {
    if (List.taken != 0) ReturnToMemoryBudget(List.taken);
    List = EntryList{};
}

int IsEntryListUsable(RDWRHandle handle) {
    return List.committed && !List.stale && List.handle == handle ? TRUE : FALSE;
}

int ScanEntryList(RDWRHandle handle, int pass, ListedEntryTest test, void* context,
                  std::uint32_t* id) {
    FTE_ASSERT(IsEntryListUsable(handle) && pass >= 0 && pass < ENTRY_LIST_PASSES);
    Pass& p = List.passes[pass];
    if (p.changed < p.cursor) p.cursor = p.changed;
    p.changed = kNowhere;
    std::uint64_t item = p.cursor >> 32;
    std::uint64_t offset = p.cursor & 0xFFFFFFFF;
    for (; item < p.items.size(); item++, offset = 0) {
        const Item& it = p.items[item];
        const std::uint32_t* ids = &it.id;
        std::size_t count = 1;
        if (it.group != NO_LISTED_ENTRY) {
            ids = List.groups[it.group].data();
            count = List.groups[it.group].size();
        }
        for (; offset < count; offset++) {
            const int result = test(handle, List.entries[ids[offset]], context);
            if (result == FALSE) continue;
            p.cursor = Place(item, offset);
            if (result != TRUE) return Traced(FAIL);
            *id = ids[offset];
            return TRUE;
        }
    }
    p.cursor = Place(item, 0);
    if (!p.failed) return FALSE;
    if (p.setsError) SetFTEerror(p.error);
    return Traced(FAIL);
}

const ListedEntry& GetListedEntry(std::uint32_t id) {
    FTE_ASSERT(id < List.entries.size());
    return List.entries[id];
}

void NoteDirectorySlotWritten(RDWRHandle handle, const DirectoryEntry& before,
                              const DirectoryEntry& after, bool written) {
    if (!List.committed || List.stale || List.handle != handle) return;
    if (!written) {
        // What lies on the disk now is not known.
        List.stale = true;
        return;
    }
    if (std::memcmp(&before, &after, sizeof before) == 0) return;
    // Only a moved first cluster of a short entry in use can be followed; the
    // list never holds long-name, deleted or unused slots, but such a write may
    // change what a walk meets.
    const bool shortEntries = !IsLFNEntry(before) && !IsLFNEntry(after) &&
                              !IsDeletedLabel(before) && !IsDeletedLabel(after) &&
                              !IsLastLabel(before) && !IsLastLabel(after);
    if (!shortEntries || !OnlyFirstClusterDiffers(before, after)) {
        List.stale = true;
        return;
    }
    const CLUSTER from = FirstClusterOf(before);
    const CLUSTER to = FirstClusterOf(after);
    if (from == to) return;
    // An entry that gains or loses its clusters is not one of a moved chain,
    // and the many entries naming no cluster cannot be told apart.
    if (from == 0 || to == 0) {
        List.stale = true;
        return;
    }
    MoveFirstCluster(from, to);
}

namespace {

void ReleaseVolumeList(RDWRHandle handle) {
    if (List.handle == handle) DestroyEntryList();
}

[[maybe_unused]] const bool kListReleased =
    RegisterVolumeRelease(ReleaseStage::kTables, ReleaseVolumeList);

}  // namespace

}  // namespace tidyfat
