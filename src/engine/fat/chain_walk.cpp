/*
 * Walks the first FAT in two ways and answers questions about file chains. FileTraverseFat follows
 * one chain label by label, while LinearTraverseFat goes through the cluster numbers in ascending
 * order; both copy the FAT block by block into a buffer of their own and hand each cluster's
 * generic label and first data sector to a callback. GetNthFileCluster and IsFileFragmented run
 * the chain walk with a callback that leaves its answer in a small struct on their stack, reached
 * through `structure`. CalculateFileSize makes the same walk without a callback and only counts.
 */
#include "engine/fat/chain_walk.h"

#include "engine/fat/fat_access.h"
#include "engine/support/engine_alloc.h"
#include "engine/support/engine_assert.h"
#include "engine/support/error_trace.h"
#include "engine/volume/boot_sector.h"

namespace tidyfat {
namespace {

// A FAT32 entry keeps the cluster number in its low 28 bits; the top four are reserved.
constexpr CLUSTER kLabelMask = 0x0FFFFFFF;
// No cluster number divided by the labels per block gets this high, so the first cluster of a walk
// loads its block.
constexpr std::uint32_t kNoBlock = 0xFFFFFFFF;

}  // namespace

// A start value that already reads as end of chain gives TRUE without a single callback, while 0
// and 1 fail as a damaged chain. Since a stop by the callback also gives TRUE, the caller learns
// how the walk ended only from its own context.
int FileTraverseFat(RDWRHandle handle, CLUSTER startcluster, FatWalkCallback func,
                    void** structure) {
    FTE_ASSERT(func != nullptr);
    CLUSTER cluster = startcluster & kLabelMask;
    const SECTOR fatstart = GetFatStart(handle);
    if (fatstart == 0) return Traced(FALSE);
    const int labelsize = GetFatLabelSize(handle);
    if (labelsize == 0) return Traced(FALSE);
    // Every cluster of a chain is one of the volume's clusters, and none comes
    // twice: more steps than clusters means the chain loops.
    const std::uint32_t labels = GetLabelsInFat(handle);
    if (labels == 0) return Traced(FALSE);
    // The walk reads from its own buffer, so a callback that loads another block into the handle's
    // FAT cache does not change the labels under it.
    SectorBuffer block{AllocateSectors(handle, FAT_BLOCK_SECTORS)};
    if (!block) return Traced(FALSE);

    const CLUSTER perblock = LabelsPerFatBlock(labelsize);
    std::uint32_t held = kNoBlock;
    std::uint32_t steps = 0;
    while (!LastFatLabel(handle, cluster)) {
        // A cluster beyond the FAT would make the walk read outside it.
        if (cluster < 2 || cluster >= labels) return TracedError(FTE_FILESYSTEM_BAD, FALSE);
        // With 10 labels the clusters are 2 to 9, so a ninth step proves that one was visited
        // twice.
        if (++steps > labels - 2) return TracedError(FTE_FILESYSTEM_BAD, FALSE);

        // On FAT16 a block holds 768 labels, so cluster 1000 lies in block 1; neighbours in the
        // same block need no new copy.
        const std::uint32_t wanted = cluster / perblock;
        if (wanted != held) {
            if (!CopyFatBlock(handle, fatstart, wanted, FAT_BLOCK_SECTORS, block.get()))
                return Traced(FALSE);
            held = wanted;
        }
        // Must come before GetFatLabel, which overwrites `cluster` with the next one in the chain.
        const SECTOR datasector = ConvertToDataSector(handle, cluster);
        if (datasector == 0) return Traced(FALSE);
        if (!GetFatLabel(handle, block.get(), cluster, &cluster)) return Traced(FALSE);
        const CLUSTER generic = GeneralizeLabel(handle, cluster);
        if (generic == FREE_CLUSTER_LABEL || generic == BAD_CLUSTER_LABEL)
            return TracedError(FTE_FILESYSTEM_BAD, FALSE);
        // The next cluster is checked before the callback sees it, so a callback may compute with
        // the label without testing its range.
        if (LabelNamesCluster(generic) && (generic < 2 || generic >= labels))
            return TracedError(FTE_FILESYSTEM_BAD, FALSE);

        const int result = func(handle, generic, datasector, structure);
        if (result == FALSE) return TRUE;
        if (result == FAIL) return Traced(FALSE);
    }
    return TRUE;
}

// Unlike the chain walk, this one passes labels on unchecked: the callback also gets free and bad
// ones.
int LinearTraverseFat(RDWRHandle handle, FatWalkCallback func, void** structure) {
    FTE_ASSERT(func != nullptr);
    const SECTOR fatstart = GetFatStart(handle);
    if (fatstart == 0) return Traced(FALSE);
    const std::uint32_t sectorsperfat = GetSectorsPerFat(handle);
    if (sectorsperfat == 0) return Traced(FALSE);
    if (GetSectorsPerCluster(handle) == 0) return Traced(FALSE);
    const std::uint32_t labels = GetLabelsInFat(handle);
    if (labels == 0) return Traced(FALSE);
    const int labelsize = GetFatLabelSize(handle);
    if (labelsize == 0) return Traced(FALSE);
    SectorBuffer block{AllocateSectors(handle, FAT_BLOCK_SECTORS)};
    if (!block) return Traced(FALSE);

    const CLUSTER perblock = LabelsPerFatBlock(labelsize);
    CLUSTER j = 2;
    for (std::uint32_t first = 0; first < sectorsperfat && j < labels; first += FAT_BLOCK_SECTORS) {
        // The last block may be partial: a FAT of 8 sectors is read as 3, 3 and 2.
        const std::uint32_t count =
            sectorsperfat - first < FAT_BLOCK_SECTORS ? sectorsperfat - first : FAT_BLOCK_SECTORS;
        if (!CopyFatBlock(handle, fatstart, first / FAT_BLOCK_SECTORS, count, block.get()))
            return Traced(FALSE);
        // Labels of this block that the sectors read actually hold.
        const CLUSTER blockfirst = first / FAT_BLOCK_SECTORS * perblock;
        // Rounds down, so a label cut off by the end of the FAT is left out: one FAT12 sector
        // holds 4096 / 12 = 341 whole labels.
        const CLUSTER held = count * BYTES_PER_SECTOR * 8 / static_cast<unsigned>(labelsize);
        for (; j < labels && j < blockfirst + held; j++) {
            CLUSTER label = 0;
            if (!GetFatLabel(handle, block.get(), j, &label)) return Traced(FALSE);
            const SECTOR datasector = ConvertToDataSector(handle, j);
            if (datasector == 0) return Traced(FALSE);
            const int result = func(handle, GeneralizeLabel(handle, label), datasector, structure);
            if (result == FALSE) return TRUE;
            if (result == FAIL) return Traced(FALSE);
        }
        if (j < blockfirst + perblock) break;  // the FAT ends inside this block
    }
    return TRUE;
}

namespace {

// `count` is the index of the cluster the next callback gets. It stops at `n`, so it cannot wrap
// even for n = 65535.
struct NthClusterPipe {
    std::uint16_t n;
    std::uint16_t count;
    CLUSTER result;
    std::int16_t found;
};

// For n = 2 on the chain 5, 6, 9 the first two calls raise `count` to 2, and the third turns the
// data sector back into cluster 9 and stops the walk.
int NthClusterFinder(RDWRHandle handle, CLUSTER, SECTOR datasector, void** structure) {
    auto* pipe = static_cast<NthClusterPipe*>(*structure);
    if (pipe->count == pipe->n) {
        pipe->result = DataSectorToCluster(handle, datasector);
        if (pipe->result == 0) return Traced(FAIL);
        pipe->found = TRUE;
        return FALSE;
    }
    pipe->count++;
    return TRUE;
}

struct FragmentationPipe {
    std::int16_t fragmented;
};

int FragmentationFinder(RDWRHandle handle, CLUSTER label, SECTOR datasector, void** structure) {
    // The last cluster has no successor to compare with.
    if (!LabelNamesCluster(label)) return TRUE;
    const CLUSTER cluster = DataSectorToCluster(handle, datasector);
    if (cluster == 0) return Traced(FAIL);
    // Cluster 5 with label 6 is contiguous; with label 9, 8 differs from 5 and one such gap
    // settles the answer.
    if (label - 1 != cluster) {
        static_cast<FragmentationPipe*>(*structure)->fragmented = TRUE;
        return FALSE;
    }
    return TRUE;
}

}  // namespace

std::uint32_t CalculateFileSize(RDWRHandle handle, CLUSTER firstcluster) {
    // The walk of FileTraverseFat with its checks in the same order, counting
    // instead of calling back: nothing changes the FAT meanwhile, so the labels
    // are read where the FAT is held, with no copy of each block and no data
    // sector worked out per cluster. The methods ask it for every placement.
    constexpr std::uint32_t kFailed = 0xFFFFFFFF;
    CLUSTER cluster = firstcluster & kLabelMask;
    const SECTOR fatstart = GetFatStart(handle);
    if (fatstart == 0) return Traced(kFailed);
    const int labelsize = GetFatLabelSize(handle);
    if (labelsize == 0) return Traced(kFailed);
    const std::uint32_t labels = GetLabelsInFat(handle);
    if (labels == 0) return Traced(kFailed);

    const CLUSTER perblock = LabelsPerFatBlock(labelsize);
    std::uint32_t held = kNoBlock;
    const char* block = nullptr;
    std::uint32_t steps = 0;
    while (!LastFatLabel(handle, cluster)) {
        if (cluster < 2 || cluster >= labels) return TracedError(FTE_FILESYSTEM_BAD, kFailed);
        if (++steps > labels - 2) return TracedError(FTE_FILESYSTEM_BAD, kFailed);

        const std::uint32_t wanted = cluster / perblock;
        if (wanted != held) {
            // The pointer stays good only until the next FAT access. Nothing else in this loop
            // reads the FAT, so it lasts until another block is wanted.
            block = FatBlockAddress(handle, fatstart, wanted);
            if (!block) return Traced(kFailed);
            held = wanted;
        }
        // The data sector depends on the geometry alone: worked out once, so
        // that a volume without a data area fails where FileTraverseFat does.
        if (steps == 1 && ConvertToDataSector(handle, cluster) == 0) return Traced(kFailed);
        if (!GetFatLabel(handle, block, cluster, &cluster)) return Traced(kFailed);
        const CLUSTER generic = GeneralizeLabel(handle, cluster);
        if (generic == FREE_CLUSTER_LABEL || generic == BAD_CLUSTER_LABEL)
            return TracedError(FTE_FILESYSTEM_BAD, kFailed);
        if (LabelNamesCluster(generic) && (generic < 2 || generic >= labels))
            return TracedError(FTE_FILESYSTEM_BAD, kFailed);
    }
    // One step was counted per cluster, so 5, 6, end of chain gives 2, and a start value that is
    // itself an end label gives 0.
    return steps;
}

CLUSTER GetNthFileCluster(RDWRHandle handle, CLUSTER firstclust, std::uint16_t n,
                          std::int16_t* pasttheend) {
    // `result` starts at 1, which is no cluster number, so a chain that is too short returns 1 and
    // stays distinct from the 0 of an error.
    NthClusterPipe pipe{n, 0, 1, FALSE};
    void* context = &pipe;
    // On failure `*pasttheend` is left unset, so callers must test for 0 first.
    if (!FileTraverseFat(handle, firstclust, NthClusterFinder, &context)) return Traced(CLUSTER{0});
    *pasttheend = pipe.found ? FALSE : TRUE;
    return pipe.result;
}

// An error comes back as FAIL and not as FALSE, so it must be tested before the result is used as
// a yes or no.
int IsFileFragmented(RDWRHandle handle, CLUSTER firstclust) {
    FragmentationPipe pipe{FALSE};
    void* context = &pipe;
    if (!FileTraverseFat(handle, firstclust, FragmentationFinder, &context)) return FAIL;
    return pipe.fragmented;
}

}  // namespace tidyfat
