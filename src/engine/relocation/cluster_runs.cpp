/*
 * Measures how far a chain runs through adjacent clusters and copies such a run sector-wise, so
 * that a caller can move it in bulk instead of cluster by cluster.
 */
#include "engine/relocation/cluster_runs.h"

#include "engine/fat/fat_access.h"
#include "engine/support/error_trace.h"
#include "engine/vfs/copy_sectors.h"
#include "engine/volume/boot_sector.h"

namespace tidyfat {

int GetNextConsecutiveChain(RDWRHandle handle, CLUSTER source, std::uint32_t maxlength,
                            std::uint32_t* length) {
    CLUSTER label = 0;
    if (!GetNthCluster(handle, source, &label)) return Traced(FALSE);
    std::uint32_t count = 1;
    CLUSTER current = source;
    // From source 5 with labels 5 to 6, 6 to 7 and 7 to 12 the count is 3. The source itself
    // always counts, so the result is at least 1.
    while (LabelNamesCluster(label) && label == current + 1 && count < maxlength) {
        current++;
        if (!GetNthCluster(handle, current, &label)) return Traced(FALSE);
        count++;
    }
    *length = count;
    return TRUE;
}

int CopyClusterRun(RDWRHandle handle, CLUSTER source, CLUSTER dest, std::uint32_t length,
                   std::uint16_t pieceSectors) {
    const std::uint32_t spc = GetSectorsPerCluster(handle);
    const SECTOR from = ConvertToDataSector(handle, source);
    const SECTOR to = ConvertToDataSector(handle, dest);
    if (spc == 0 || from == 0 || to == 0) return Traced(FALSE);
    const std::uint32_t total = length * spc;
    std::uint32_t done = 0;
    // With 20 sectors and pieces of 8 this copies 8 and 8, leaving 4. The rest is smaller than a
    // piece, so it fits 16 bits.
    for (; total - done >= pieceSectors; done += pieceSectors)
        if (!CopySectors(handle, from + done, to + done, pieceSectors)) return Traced(FALSE);
    if (done < total &&
        !CopySectors(handle, from + done, to + done, static_cast<std::uint16_t>(total - done)))
        return Traced(FALSE);
    return TRUE;
}

}  // namespace tidyfat
