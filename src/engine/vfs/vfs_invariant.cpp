/*
 * Checks virtual files against stray writes with a map from volume and cluster to the holding
 * file. The Note functions keep the map current, and the first cluster noted also installs the two
 * write guards that look it up. The final check walks the same map and reads each label from the
 * FAT. All of it depends on WRITE_GUARDS.
 */
#include "engine/vfs/vfs_invariant.h"

#include <map>
#include <string>
#include <utility>

#include "engine/fat/fat_access.h"
#include "engine/support/engine_assert.h"
#include "engine/support/error_trace.h"
#include "engine/volume/boot_sector.h"
#include "engine/volume/write_guard.h"

namespace tidyfat {
namespace {

using Key = std::pair<RDWRHandle, CLUSTER>;

// Which file holds each cluster, per volume.
std::map<Key, const VirtualDirectoryEntry*>& Holders() {
    static std::map<Key, const VirtualDirectoryEntry*> holders;
    return holders;
}

[[noreturn]] void Broken(const std::string& what, CLUSTER cluster) {
    const std::string text = what + " (cluster " + std::to_string(cluster) + ")";
    EngineAssertFailed(text.c_str(), __FILE__, __LINE__);
}

bool Held(RDWRHandle handle, CLUSTER cluster) {
    const auto found = Holders().find({handle, cluster});
    // Entries are reusable slots, so a record counts only while its slot is in use and still
    // belongs to this volume.
    return found != Holders().end() && found->second->used && found->second->handle == handle;
}

void OnSectorWrite(RDWRHandle handle, SECTOR first, std::uint32_t count) {
    const SECTOR dataStart = ConvertToDataSector(handle, 2);
    const std::uint32_t spc = GetSectorsPerCluster(handle);
    if (dataStart == 0 || spc == 0) return;
    for (std::uint64_t s = first; s < std::uint64_t{first} + count; s++) {
        // Sectors ahead of the data area belong to no cluster, and the unsigned subtraction below
        // would wrap for them.
        if (s < dataStart) continue;
        // With dataStart 100 and 8 sectors per cluster, sector 117 gives 17 / 8 + 2 = cluster 4.
        const auto cluster = static_cast<CLUSTER>((s - dataStart) / spc + 2);
        if (Held(handle, cluster))
            Broken("file data written into a virtual file's cluster", cluster);
    }
}

void OnLabelWrite(RDWRHandle handle, CLUSTER cluster) {
    if (Held(handle, cluster)) Broken("a virtual file's cluster given a label", cluster);
}

void InstallOnce() {
    static bool installed = false;
    if (installed) return;
    InstallWriteGuards(OnSectorWrite, OnLabelWrite);
    installed = true;
}

}  // namespace

void NoteVirtualClusterTaken(const VirtualDirectoryEntry* entry, CLUSTER cluster) {
    if (!WRITE_GUARDS) return;
    InstallOnce();
    // Overwrites an earlier record, so the latest taker counts as the holder.
    Holders()[{entry->handle, cluster}] = entry;
}

void NoteVirtualClusterLeft(const VirtualDirectoryEntry* entry, CLUSTER cluster) {
    if (!WRITE_GUARDS) return;
    const auto found = Holders().find({entry->handle, cluster});
    // A record that meanwhile names another file is left alone.
    if (found != Holders().end() && found->second == entry) Holders().erase(found);
}

// The map is keyed by cluster, not by file, so it is searched in full; erase supplies the next
// position because the erased iterator is no longer valid.
void NoteVirtualFileGone(const VirtualDirectoryEntry* entry) {
    if (!WRITE_GUARDS) return;
    for (auto at = Holders().begin(); at != Holders().end();)
        at = at->second == entry ? Holders().erase(at) : std::next(at);
}

int CheckVirtualFilesOutsideChains(RDWRHandle handle) {
    if (!WRITE_GUARDS) return TRUE;
    for (const auto& [key, entry] : Holders()) {
        if (key.first != handle || !entry->used || entry->handle != handle) continue;
        CLUSTER label = FREE_CLUSTER_LABEL;
        // An unreadable label proves nothing about the cluster, so the check ends as a failure,
        // not as an assertion.
        if (!GetNthCluster(handle, key.second, &label)) return Traced(FALSE);
        if (label != FREE_CLUSTER_LABEL)
            Broken("a virtual file's cluster lies in a chain", key.second);
    }
    return TRUE;
}

}  // namespace tidyfat
