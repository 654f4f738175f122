#include "engine/relocation/relocate_sequence.h"

#include "engine/fat/fat_access.h"
#include "engine/fat/label_batch.h"
#include "engine/relocation/cluster_runs.h"
#include "engine/relocation/dir_references.h"
#include "engine/relocation/fat_references.h"
#include "engine/relocation/relocate_cluster.h"
#include "engine/support/engine_assert.h"
#include "engine/support/error_trace.h"
#include "engine/vfs/keep_free.h"
#include "engine/volume/boot_sector.h"
#include "engine/volume/rdwr_handle.h"

namespace tidyfat {
namespace {

// Runs are copied in pieces of 64 sectors (32 KiB per read and write).
constexpr std::uint16_t kCopyPieceSectors = 64;

// dest ... dest + filesize become one run; its last cluster ends the chain or
// takes the label that source + filesize has now. The labels are written from
// the last to the first: until the first of them is written the chain still
// runs through the old clusters, and every label written before names a
// cluster that already holds its data, so an interruption leaves lost
// clusters but never a broken chain. Those of dest + 1 ... dest + filesize name
// only clusters nothing refers to yet: the ones in the same FAT sector go out
// as one write. The label of dest, which the referrer names already, switches
// the chain to the new run: a write of its own, after them and after a write
// barrier, so that on the medium too it never lands before the data it names.
int MarkClusterChain(RDWRHandle handle, CLUSTER source, CLUSTER dest, std::uint32_t filesize,
                     bool atend) {
    CLUSTER last = END_OF_CHAIN_LABEL;
    if (!atend && !GetNthCluster(handle, source + filesize, &last)) return Traced(FALSE);
    FatLabelBatch batch(handle);
    if (!WriteFatReference(handle, dest + filesize, last)) return Traced(FALSE);
    if (!batch.Write(dest + filesize, last)) return Traced(FALSE);
    for (std::uint32_t i = filesize; i-- > 1;) {
        if (!WriteFatReference(handle, dest + i, dest + i + 1)) return Traced(FALSE);
        if (!batch.Write(dest + i, dest + i + 1)) return Traced(FALSE);
    }
    if (!batch.Flush()) return Traced(FALSE);
    if (filesize == 0) return TRUE;
    // The copied data and the new run's labels are on the medium before the switch.
    if (SyncSectors(handle) == -1) return Traced(FALSE);
    if (!WriteFatReference(handle, dest, dest + 1)) return Traced(FALSE);
    if (!WriteFatLabel(handle, dest, dest + 1)) return Traced(FALSE);
    return TRUE;
}

// The old run is freed: nothing refers to its clusters any more, so the
// labels in the same FAT sector go out as one write.
int CleanFatLabels(RDWRHandle handle, CLUSTER dest, std::uint32_t length) {
    FatLabelBatch batch(handle);
    for (std::uint32_t i = 0; i < length; i++)
        if (!batch.Write(dest + i, FREE_CLUSTER_LABEL)) return Traced(FALSE);
    if (!batch.Flush()) return Traced(FALSE);
    return TRUE;
}

int IndicateClustersMoved(RDWRHandle handle, CLUSTER source, CLUSTER destination, std::uint32_t n) {
    for (std::uint32_t i = 0; i < n; i++)
        if (!IndicateDirClusterMoved(handle, source + i, destination + i)) return FALSE;
    return TRUE;
}

// The map bits of every cluster after the first (RelocateCluster moved its bit).
int SwapMapBits(RDWRHandle handle, CLUSTER source, CLUSTER destination, std::uint32_t length) {
    return SwapFatMapReferences(handle, source + 1, destination + 1, length - 1);
}

int RelocateConsecutiveClusterSeq(RDWRHandle handle, CLUSTER source, CLUSTER destination,
                                  std::uint32_t flength) {
    FTE_ASSERT(flength > 0);
    if (!RelocateCluster(handle, source, destination)) return Traced(FALSE);
    if (flength == 1) return TRUE;
    // The first move may have built the reference tables in the rest of the run.
    if (!EnsureClustersFree(handle, destination + 1, flength - 1)) return Traced(FALSE);
    if (!SwapMapBits(handle, source, destination, flength)) return Traced(FALSE);
    CLUSTER successor = 0;
    if (!GetNthCluster(handle, source + flength - 1, &successor)) return Traced(FALSE);
    if (!CopyClusterRun(handle, source + 1, destination + 1, flength - 1, kCopyPieceSectors))
        return Traced(FALSE);
    if (!MarkClusterChain(handle, source, destination, flength - 1,
                          successor == END_OF_CHAIN_LABEL))
        return Traced(FALSE);
    // The old run is freed only once the switch to the new one is on the medium.
    if (SyncSectors(handle) == -1) return Traced(FALSE);
    if (!CleanFatLabels(handle, source, flength)) return Traced(FALSE);
    return TRUE;
}

}  // namespace

int RelocateClusterSequence(RDWRHandle handle, CLUSTER source, CLUSTER destination,
                            std::uint32_t length) {
    if (length == 1) return RelocateCluster(handle, source, destination);
    while (length > 0) {
        std::uint32_t flength = 0;
        if (!GetNextConsecutiveChain(handle, source, length, &flength)) return Traced(FALSE);
        if (!RelocateConsecutiveClusterSeq(handle, source, destination, flength))
            return Traced(FALSE);
        if (!IndicateClustersMoved(handle, source, destination, flength)) return Traced(FALSE);
        if (!GetNthCluster(handle, destination + flength - 1, &source)) return Traced(FALSE);
        if (source == END_OF_CHAIN_LABEL) return length == flength ? TRUE : FALSE;
        // A free or bad successor means the chain is broken: stop before following it.
        if (source == FREE_CLUSTER_LABEL || source == BAD_CLUSTER_LABEL)
            return TracedError(FTE_FILESYSTEM_BAD, FALSE);
        destination += flength;
        length -= flength;
    }
    return TRUE;
}

int RelocateOverlapping(RDWRHandle handle, CLUSTER source, CLUSTER destination,
                        std::uint32_t length) {
    // The run slides down in pieces no longer than the free gap below it, so that
    // no copy ever overwrites a cluster the chain still reads: after each piece
    // the file is whole, and the clusters the piece left become the gap.
    const std::uint32_t gap = source - destination;
    while (length > 0) {
        const std::uint32_t piece = length < gap ? length : gap;
        if (!RelocateConsecutiveClusterSeq(handle, source, destination, piece))
            return Traced(FALSE);
        if (!IndicateClustersMoved(handle, source, destination, piece)) return Traced(FALSE);
        source += piece;
        destination += piece;
        length -= piece;
    }
    return TRUE;
}

}  // namespace tidyfat
