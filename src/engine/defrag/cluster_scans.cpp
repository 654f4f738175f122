/*
 * Answers questions about runs of clusters: how many free ones follow a position, how far a chain
 * runs on without a gap, and where a bitmap next holds a wanted bit. All three stay below the
 * label count of the FAT and report a failed read apart from an ordinary result.
 */
#include "engine/defrag/cluster_scans.h"

#include "engine/fat/fat_access.h"
#include "engine/fat/fat_scan.h"
#include "engine/support/error_trace.h"
#include "engine/vfs/vfs_bitfield.h"
#include "engine/volume/boot_sector.h"

namespace tidyfat {

CLUSTER CountFreeSpace(RDWRHandle handle, CLUSTER cluster, CLUSTER maxInterested) {
    const std::uint32_t labels = GetLabelsInFat(handle);
    if (labels == 0) return Traced(SCAN_FAILED);
    if (cluster >= labels) return 0;
    // Added in 64 bits, so a very large `maxInterested` cannot wrap. From cluster 10 with a limit
    // of 5, a first used cluster 13 gives 3.
    const std::uint64_t limit = std::uint64_t{cluster} + maxInterested;
    const auto end = static_cast<CLUSTER>(limit < labels ? limit : labels);
    CLUSTER used = end;
    if (!ScanFreeState(handle, cluster, end, false, &used)) return Traced(SCAN_FAILED);
    return used - cluster;
}

int GetConsecutiveLength(RDWRHandle handle, CLUSTER cluster, CLUSTER* length) {
    const std::uint32_t labels = GetLabelsInFat(handle);
    if (labels == 0) return Traced(FALSE);
    CLUSTER count = 1;
    // The run ends at the last cluster of the volume whatever its label says.
    for (; cluster + 1 < labels; cluster++, count++) {
        CLUSTER label = 0;
        if (!GetNthCluster(handle, cluster, &label)) return Traced(FALSE);
        if (label != cluster + 1) break;
    }
    *length = count;
    return TRUE;
}

int FindMapBit(RDWRHandle handle, VirtualDirectoryEntry* map, CLUSTER from, std::int16_t wanted,
               CLUSTER* found) {
    const std::uint32_t labels = GetLabelsInFat(handle);
    if (labels == 0) return Traced(FAIL);
    CLUSTER at = labels;
    if (!FindVFSBitfieldBit(map, from, labels, wanted, &at)) return Traced(FAIL);
    // Nothing found gives FALSE and leaves `found` untouched.
    if (at >= labels) return FALSE;
    *found = at;
    return TRUE;
}

}  // namespace tidyfat
