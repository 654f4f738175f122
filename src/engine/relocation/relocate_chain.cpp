#include "engine/relocation/relocate_chain.h"

#include <cstdint>

#include "engine/fat/chain_walk.h"
#include "engine/fat/fat_access.h"
#include "engine/fat/label_batch.h"
#include "engine/relocation/cluster_runs.h"
#include "engine/relocation/dir_references.h"
#include "engine/relocation/fat_references.h"
#include "engine/relocation/relocate_cluster.h"
#include "engine/support/error_trace.h"
#include "engine/vfs/vfs_bitfield.h"
#include "engine/volume/boot_sector.h"
#include "engine/volume/rdwr_handle.h"

namespace tidyfat {
namespace {

// The chain's runs are copied in pieces of 32768 sectors.
constexpr std::uint16_t kCopyPieceSectors = 32768;

int CopyClusterChain(RDWRHandle handle, CLUSTER source, CLUSTER dest) {
    for (;;) {
        std::uint32_t length = 0;
        // The chain was counted whole before, so the run ends within the volume.
        if (!GetNextConsecutiveChain(handle, source, 0xFFFFFFFF, &length)) return Traced(FALSE);
        if (!CopyClusterRun(handle, source, dest, length, kCopyPieceSectors)) return Traced(FALSE);
        dest += length;
        if (!GetNthCluster(handle, source + length - 1, &source)) return Traced(FALSE);
        if (!LabelNamesCluster(source)) return TRUE;
    }
}

// Links dest ... dest + filesize as one run ending the chain. The labels are
// written from the last to the first, so that every cluster is linked in only
// after its successor: an interruption leaves lost clusters, never a chain
// that runs into a free cluster. Nothing refers to dest + 1 ... dest + filesize
// yet, so their labels in the same FAT sector go out as one write; the label
// of dest, which its referrer names already, is a write of its own after them
// and after a write barrier.
int MarkClusterChain(RDWRHandle handle, CLUSTER dest, std::uint32_t filesize) {
    FatLabelBatch batch(handle);
    if (!batch.Write(dest + filesize, END_OF_CHAIN_LABEL)) return Traced(FALSE);
    for (std::uint32_t i = filesize; i-- > 1;)
        if (!batch.Write(dest + i, dest + i + 1)) return Traced(FALSE);
    if (!batch.Flush()) return Traced(FALSE);
    if (filesize == 0) return TRUE;
    // The copied data and the new run's labels are on the medium before the switch.
    if (SyncSectors(handle) == -1) return Traced(FALSE);
    if (!WriteFatLabel(handle, dest, dest + 1)) return Traced(FALSE);
    return TRUE;
}

// Frees the old chain, which nothing refers to any more: the labels in the
// same FAT sector go out as one write. The chain is followed through the
// labels pending, so that a chain that loops ends at a cluster freed already.
int CleanFatLabelChain(RDWRHandle handle, CLUSTER source) {
    FatLabelBatch batch(handle);
    while (LabelNamesCluster(source)) {
        CLUSTER label = 0;
        if (!batch.GetNthCluster(source, &label)) return Traced(FALSE);
        if (!batch.Write(source, FREE_CLUSTER_LABEL)) return Traced(FALSE);
        source = label;
    }
    if (!batch.Flush()) return Traced(FALSE);
    return TRUE;
}

// The tables follow the move: references, map bits and recorded directory
// positions of every cluster after the first (RelocateCluster did the first).
int IndicateChainMoved(RDWRHandle handle, CLUSTER second, CLUSTER dest, std::uint32_t filesize) {
    CLUSTER old = second;
    for (std::uint32_t i = 1; i < filesize && LabelNamesCluster(old); i++) {
        CLUSTER next = 0;
        if (!GetNthCluster(handle, old, &next)) return Traced(FALSE);
        if (!WriteFatReference(handle, dest + i - 1, dest + i)) return Traced(FALSE);
        if (!SwapFatMapReference(handle, old, dest + i)) return Traced(FALSE);
        if (!IndicateDirClusterMoved(handle, old, dest + i)) return Traced(FALSE);
        old = next;
    }
    return TRUE;
}

}  // namespace

int RelocateClusterChain(RDWRHandle handle, CLUSTER source, CLUSTER dest) {
    // Count and copy while the chain is intact.
    const std::uint32_t filesize = CalculateFileSize(handle, source);
    if (filesize == 0xFFFFFFFF) return Traced(FALSE);
    CLUSTER second = 0;
    if (!GetNthCluster(handle, source, &second)) return Traced(FALSE);
    if (!CopyClusterChain(handle, source, dest)) return Traced(FALSE);

    // The first cluster moves with its referrer, dot entries and hint; dest then
    // leads back into the old chain, which still holds every cluster's data.
    if (!RelocateCluster(handle, source, dest)) return Traced(FALSE);
    if (filesize == 1) return TRUE;

    // The map bits and positions are moved while the old chain's labels still say
    // which old cluster became which new one.
    if (!IndicateChainMoved(handle, second, dest, filesize)) return Traced(FALSE);
    if (!MarkClusterChain(handle, dest, filesize - 1)) return Traced(FALSE);
    // The old chain is freed only once the switch to the new one is on the medium.
    if (SyncSectors(handle) == -1) return Traced(FALSE);
    if (!CleanFatLabelChain(handle, second)) return Traced(FALSE);
    return TRUE;
}

}  // namespace tidyfat
