#include "engine/fat/fat_scan.h"

#include "engine/fat/fat_access.h"
#include "engine/support/engine_alloc.h"
#include "engine/support/error_trace.h"
#include "engine/support/le_bytes.h"
#include "engine/volume/boot_sector.h"

namespace tidyfat {
namespace {

constexpr CLUSTER kLabelMask = 0x0FFFFFFF;

// TRUE when label `index` of the block in `block` is free (reduced to its low 28 bits).
bool IsFreeInBlock(int labelsize, const char* block, CLUSTER index) {
    switch (labelsize) {
        case FAT12: {
            const std::uint16_t word = ReadLE16(block + index + index / 2);
            return (index % 2 == 0 ? word & 0x0FFFu : (word >> 4) & 0x0FFFu) == 0;
        }
        case FAT16:
            return ReadLE16(block + 2 * index) == 0;
        default:
            return (ReadLE32(block + 4 * index) & kLabelMask) == 0;
    }
}

// The handle's summaries for a FAT of `labels` labels in blocks of `perblock`,
// made afresh (all unknown) when there are none for that FAT; null without memory.
FreeRunSummary* SummariesFor(RDWRHandle handle, CLUSTER labels, CLUSTER perblock) {
    const std::uint32_t blocks = (labels + perblock - 1) / perblock;
    if (handle->FreeRuns && handle->FreeRunLabels == labels && handle->FreeRunPerBlock == perblock)
        return handle->FreeRuns;
    FreeFreeRunSummaries(handle->FreeRuns);
    handle->FreeRuns = AllocateFreeRunSummaries(blocks);
    handle->FreeRunBlocks = handle->FreeRuns ? blocks : 0;
    handle->FreeRunLabels = handle->FreeRuns ? labels : 0;
    handle->FreeRunPerBlock = handle->FreeRuns ? perblock : 0;
    for (std::uint32_t b = 0; b < handle->FreeRunBlocks; b++)
        handle->FreeRuns[b] = {0, 0, FREE_RUN_UNKNOWN, 0};
    return handle->FreeRuns;
}

// The summary of the labels first .. end-1 of the block in `block`.
FreeRunSummary SummariseBlock(int labelsize, const char* block, CLUSTER first, CLUSTER end,
                              CLUSTER perblock) {
    FreeRunSummary made{0, 0, 0, 0};
    const CLUSTER base = first - first % perblock;  // no division per label
    for (CLUSTER n = first; n < end; n++) {
        if (!IsFreeInBlock(labelsize, block, n - base)) {
            made.suffix = 0;
            continue;
        }
        made.free++;
        if (made.suffix == n - first) made.prefix++;
        if (++made.suffix > made.longest) made.longest = made.suffix;
    }
    return made;
}

// Where one FAT block's labels lie for a scan up to `to`: the first label a
// summary covers, the end of what the scan looks at and whether that is the
// whole of what the summary covers.
struct BlockSpan {
    CLUSTER block;
    CLUSTER first;
    CLUSTER end;
    bool whole;
};

BlockSpan SpanAt(CLUSTER n, CLUSTER to, CLUSTER labels, CLUSTER perblock) {
    const CLUSTER block = n / perblock;
    const CLUSTER first = block * perblock < 2 ? 2 : block * perblock;
    const CLUSTER blockend = (block + 1) * perblock;
    const CLUSTER end = blockend < to ? blockend : to;
    const CLUSTER covered = blockend < labels ? blockend : labels;
    return {block, first, end, n == first && end == covered};
}

// What one scan works with: the FAT's encoding and place, and the handle's
// summaries (null for scans that go without them).
struct FatScan {
    RDWRHandle handle = nullptr;
    int labelsize = 0;
    SECTOR fatstart = 0;
    CLUSTER perblock = 0;
    std::uint32_t labels = 0;
    FreeRunSummary* summaries = nullptr;
    const char* held = nullptr;  // the bytes of the block loaded last
    CLUSTER heldbase = 0;        // and the number of its first label

    // FALSE when the FAT type or the FAT's place cannot be had.
    int Start(RDWRHandle h, bool withSummaries) {
        handle = h;
        labelsize = GetFatLabelSize(h);
        if (labelsize != FAT12 && labelsize != FAT16 && labelsize != FAT32) return Traced(FALSE);
        fatstart = GetFatStart(h);
        if (fatstart == 0) return Traced(FALSE);
        perblock = LabelsPerFatBlock(labelsize);
        if (withSummaries) {
            labels = GetLabelsInFat(h);
            if (labels != 0) summaries = SummariesFor(h, labels, perblock);
        }
        return TRUE;
    }
    // The known summary of the span's block, or null.
    FreeRunSummary* KnownSummary(const BlockSpan& span) const {
        if (!summaries || !span.whole) return nullptr;
        FreeRunSummary* summary = &summaries[span.block];
        return summary->longest != FREE_RUN_UNKNOWN ? summary : nullptr;
    }
    // Reads block `block`, from the FAT held in memory or into the FAT cache.
    int Load(CLUSTER block) {
        held = FatBlockAddress(handle, fatstart, block);
        heldbase = block * perblock;
        return held ? TRUE : FALSE;
    }
    // Reads the span's block, and summarises it when it has no known summary.
    int LoadSpan(const BlockSpan& span) {
        if (!Load(span.block)) return FALSE;
        if (summaries && span.whole && summaries[span.block].longest == FREE_RUN_UNKNOWN)
            summaries[span.block] = SummariseBlock(labelsize, held, span.first, span.end, perblock);
        return TRUE;
    }
    // Whether cluster n, in the block held, is free.
    bool IsFree(CLUSTER n) const { return IsFreeInBlock(labelsize, held, n - heldbase); }
};

}  // namespace

int ScanFreeState(RDWRHandle handle, CLUSTER from, CLUSTER to, bool free, CLUSTER* found) {
    *found = to;
    if (from >= to) return TRUE;
    FatScan scan;
    if (!scan.Start(handle, true)) return FALSE;
    for (CLUSTER n = from; n < to;) {
        const BlockSpan span = SpanAt(n, to, scan.labels, scan.perblock);
        // A block known to hold no label of the kind looked for is passed unread.
        const FreeRunSummary* summary = scan.KnownSummary(span);
        if (summary && (free ? summary->longest == 0 : summary->prefix == span.end - span.first)) {
            n = span.end;
            continue;
        }
        if (!scan.LoadSpan(span)) return FALSE;
        for (; n < span.end; n++) {
            if (scan.IsFree(n) == free) {
                *found = n;
                return TRUE;
            }
        }
    }
    return TRUE;
}

namespace {

// Scans the clusters below `below` down to `low` (not included) a FAT block at a
// time; `test(scan, n)` answers TRUE (found: *found = n), FALSE (go on) or FAIL.
template <typename Test>
int ScanDown(RDWRHandle handle, CLUSTER low, CLUSTER below, Test test, CLUSTER* found) {
    *found = 0;
    if (low >= below) return TRUE;
    FatScan scan;
    if (!scan.Start(handle, false)) return FALSE;
    for (CLUSTER n = below; n > low;) {
        const CLUSTER block = (n - 1) / scan.perblock;
        if (!scan.Load(block)) return FALSE;
        const CLUSTER blockfirst = block * scan.perblock;
        const CLUSTER stop = blockfirst > low ? blockfirst : low;
        for (; n > stop; n--) {
            const int taken = test(scan, n - 1);
            if (taken == FAIL) return FALSE;
            if (taken == TRUE) {
                *found = n - 1;
                return TRUE;
            }
        }
    }
    return TRUE;
}

}  // namespace

int ScanFreeStateDown(RDWRHandle handle, CLUSTER low, CLUSTER below, bool free, CLUSTER* found) {
    return ScanDown(
        handle, low, below,
        [free](FatScan& scan, CLUSTER n) { return scan.IsFree(n) == free ? TRUE : FALSE; }, found);
}

int ScanFreeDownFor(RDWRHandle handle, CLUSTER low, CLUSTER below,
                    int (*accept)(void* context, CLUSTER cluster), void* context, CLUSTER* found) {
    return ScanDown(
        handle, low, below,
        [accept, context](FatScan& scan, CLUSTER n) {
            return scan.IsFree(n) ? accept(context, n) : FALSE;
        },
        found);
}

int ScanForFreeRun(RDWRHandle handle, CLUSTER from, CLUSTER to, std::uint32_t size, CLUSTER* space,
                   std::uint32_t* length) {
    *space = 0;
    *length = 0;
    if (from >= to) return TRUE;
    if (size == 0) size = 1;
    FatScan scan;
    if (!scan.Start(handle, true)) return FALSE;
    CLUSTER runstart = 0;  // the free run reaching the current cluster
    std::uint32_t run = 0;
    bool found = false;
    for (CLUSTER n = from; n < to && !found;) {
        const BlockSpan span = SpanAt(n, to, scan.labels, scan.perblock);
        // A block looked at whole is summarised first (one pass over its
        // labels), so that it is passed without a second one unless a fitting
        // run lies inside.
        if (scan.summaries && span.whole && !scan.KnownSummary(span) && !scan.LoadSpan(span))
            return FALSE;
        // A summarised block is passed unread unless a fitting run lies inside.
        if (const FreeRunSummary* summary = scan.KnownSummary(span)) {
            if (summary->prefix == span.end - span.first) {  // wholly free: the run goes on
                if (run == 0) runstart = span.first;
                run += span.end - span.first;
                n = span.end;
                continue;
            }
            if (run + summary->prefix >= size) {  // the run ends inside, long enough
                if (run == 0) runstart = span.first;
                run += summary->prefix;
                found = true;
                break;
            }
            if (summary->longest < size) {  // nothing fits before the run at its end
                run = summary->suffix;
                runstart = span.end - summary->suffix;
                n = span.end;
                continue;
            }
        }
        if (!scan.LoadSpan(span)) return FALSE;
        for (; n < span.end; n++) {
            if (scan.IsFree(n)) {
                if (run++ == 0) runstart = n;
            } else if (run >= size) {
                found = true;
                break;
            } else {
                run = 0;
            }
        }
    }
    if (found || run >= size) {
        *space = runstart;
        *length = run;
    }
    return TRUE;
}

int CountFreeInFatBlock(RDWRHandle handle, CLUSTER block, CLUSTER* first, CLUSTER* end,
                        std::uint32_t* free) {
    FatScan scan;
    if (!scan.Start(handle, true)) return FALSE;
    if (!scan.summaries || block >= handle->FreeRunBlocks) return FALSE;
    const CLUSTER from = block * scan.perblock < 2 ? 2 : block * scan.perblock;
    const BlockSpan span = SpanAt(from, scan.labels, scan.labels, scan.perblock);
    if (!span.whole) return FALSE;
    if (!scan.KnownSummary(span) && !scan.LoadSpan(span)) return FALSE;
    *first = span.first;
    *end = span.end;
    *free = scan.summaries[block].free;
    return TRUE;
}

void ForgetFreeRuns(RDWRHandle handle, CLUSTER labelnr) {
    if (handle->FreeRuns && labelnr / handle->FreeRunPerBlock < handle->FreeRunBlocks)
        handle->FreeRuns[labelnr / handle->FreeRunPerBlock].longest = FREE_RUN_UNKNOWN;
}

void ForgetAllFreeRuns(RDWRHandle handle) {
    for (std::uint32_t b = 0; b < handle->FreeRunBlocks; b++)
        handle->FreeRuns[b].longest = FREE_RUN_UNKNOWN;
}

}  // namespace tidyfat
