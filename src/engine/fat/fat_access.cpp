#include "engine/fat/fat_access.h"

#include <cstring>

#include "engine/support/bit_field.h"
#include "engine/support/engine_alloc.h"
#include "engine/support/engine_assert.h"
#include "engine/support/error_trace.h"
#include "engine/support/le_bytes.h"
#include "engine/volume/boot_sector.h"

namespace tidyfat {
namespace {

constexpr CLUSTER kLabelMask = 0x0FFFFFFF;

std::uint32_t SectorsPerChangeBit(std::uint32_t sectorsperfat) {
    return sectorsperfat / 65536 + 1;
}

// Creates the change field large enough for every bit a block write can mark.
char* CreateFatChangeField(SECTOR fatstart, std::uint32_t sectorsperfat) {
    const std::uint32_t blocks = (sectorsperfat + FAT_BLOCK_SECTORS - 1) / FAT_BLOCK_SECTORS;
    const std::uint32_t lastbit =
        (fatstart + FAT_BLOCK_SECTORS * blocks - 1) / SectorsPerChangeBit(sectorsperfat);
    return CreateBitField(static_cast<unsigned long>(lastbit) + 1);
}

void EncodeLabel(int labelsize, char* block, CLUSTER index, CLUSTER label) {
    const CLUSTER generic = label & kLabelMask;
    switch (labelsize) {
        case FAT12: {
            std::uint16_t value = generic == BAD_CLUSTER_LABEL    ? 0xFF7
                                  : generic == END_OF_CHAIN_LABEL ? 0xFFF
                                                                  : label & 0x0FFF;
            const std::uint32_t bitoffset = 12 * index;
            char* at = block + bitoffset / 8;
            const std::uint16_t word = ReadLE16(at);
            WriteLE16(at, bitoffset % 8 == 0
                              ? static_cast<std::uint16_t>((word & 0xF000) | value)
                              : static_cast<std::uint16_t>((word & 0x000F) | (value << 4)));
            break;
        }
        case FAT16: {
            const std::uint16_t value = generic == BAD_CLUSTER_LABEL ? 0xFFF7
                                        : generic == END_OF_CHAIN_LABEL
                                            ? 0xFFFF
                                            : static_cast<std::uint16_t>(label);
            WriteLE16(block + 2 * index, value);
            break;
        }
        default: {
            char* at = block + 4 * index;
            WriteLE32(at, generic | (ReadLE32(at) & ~kLabelMask));
            break;
        }
    }
}

}  // namespace

SECTOR GetFatStart(RDWRHandle handle) {
    return GetReservedSectors(handle);
}

SECTOR GetDataAreaStart(RDWRHandle handle) {
    const int labelsize = GetFatLabelSize(handle);
    if (labelsize == 0) return 0;
    std::uint32_t rootsectors = 0;
    if (labelsize != FAT32) {
        const std::uint32_t entries = GetNumberOfRootEntries(handle);
        if (entries == 0) return Traced(SECTOR{0});
        rootsectors = (entries * 32 + BYTES_PER_SECTOR - 1) / BYTES_PER_SECTOR;
    }
    const std::uint32_t sectorsperfat = GetSectorsPerFat(handle);
    if (sectorsperfat == 0) return Traced(SECTOR{0});
    const std::uint32_t fats = GetNumberOfFats(handle);
    if (fats == 0) return Traced(SECTOR{0});
    const std::uint32_t reserved = GetReservedSectors(handle);
    if (reserved == 0) return Traced(SECTOR{0});
    return reserved + fats * sectorsperfat + rootsectors;
}

CLUSTER DataSectorToCluster(RDWRHandle handle, SECTOR sector) {
    FTE_ASSERT(sector != 0);
    const std::uint32_t spc = GetSectorsPerCluster(handle);
    if (spc == 0) return Traced(CLUSTER{0});
    const SECTOR datastart = GetDataAreaStart(handle);
    if (datastart == 0) return Traced(CLUSTER{0});
    return ((sector - datastart) / spc + 2) & kLabelMask;
}

SECTOR ConvertToDataSector(RDWRHandle handle, CLUSTER fatcluster) {
    FTE_ASSERT(fatcluster != 0);
    const std::uint32_t spc = GetSectorsPerCluster(handle);
    if (spc == 0) return Traced(SECTOR{0});
    const SECTOR datastart = GetDataAreaStart(handle);
    if (datastart == 0) return Traced(SECTOR{0});
    return datastart + ((fatcluster & kLabelMask) - 2) * spc;
}

std::uint32_t GetBytesInFat(RDWRHandle handle) {
    const std::uint32_t labels = GetLabelsInFat(handle);
    const std::uint32_t labelsize = static_cast<std::uint32_t>(GetFatLabelSize(handle));
    if (labels == 0 || labelsize == 0) return Traced(std::uint32_t{0});
    return (labels * labelsize + 7) / 8;
}

int GetFatLabel(RDWRHandle handle, const char* readbuf, CLUSTER labelnr, CLUSTER* label) {
    FTE_ASSERT(readbuf != nullptr && label != nullptr);
    FTE_ASSERT(labelnr != 0);
    const int labelsize = GetFatLabelSize(handle);
    if (labelsize != FAT12 && labelsize != FAT16 && labelsize != FAT32) return Traced(FALSE);
    const CLUSTER index = (labelnr & kLabelMask) % LabelsPerFatBlock(labelsize);
    switch (labelsize) {
        case FAT12: {
            const std::uint16_t word = ReadLE16(readbuf + index + index / 2);
            *label = index % 2 == 0 ? word & 0x0FFFu : (word >> 4) & 0x0FFFu;
            break;
        }
        case FAT16:
            *label = ReadLE16(readbuf + 2 * index);
            break;
        default:
            *label = ReadLE32(readbuf + 4 * index);
            break;
    }
    return TRUE;
}

int LastFatLabel(RDWRHandle handle, CLUSTER label) {
    switch (GetFatLabelSize(handle)) {
        case FAT12:
            return label >= 0xFF8 && label <= 0xFFF ? TRUE : FALSE;
        case FAT16:
            return label >= 0xFFF8 && label <= 0xFFFF ? TRUE : FALSE;
        case FAT32:
            return (label & kLabelMask) >= 0x0FFFFFF8 ? TRUE : FALSE;
        default:
            return Traced(FALSE);
    }
}

CLUSTER GeneralizeLabel(RDWRHandle handle, CLUSTER label) {
    CLUSTER bad = 0;
    CLUSTER endfrom = 0;
    CLUSTER endto = 0;
    switch (GetFatLabelSize(handle)) {
        case FAT12:
            bad = 0xFF7, endfrom = 0xFF8, endto = 0xFFF;
            break;
        case FAT16:
            bad = 0xFFF7, endfrom = 0xFFF8, endto = 0xFFFF;
            break;
        case FAT32:
            label &= kLabelMask;
            bad = 0x0FFFFFF7, endfrom = 0x0FFFFFF8, endto = 0x0FFFFFFF;
            break;
        default:
            return Traced(CLUSTER{0});
    }
    if (label == 0) return FREE_CLUSTER_LABEL;
    if (label == bad) return BAD_CLUSTER_LABEL;
    if (label >= endfrom && label <= endto) return END_OF_CHAIN_LABEL;
    return label;
}

namespace {

// Makes the FAT block starting at `blockstart` the one in the handle's cache.
int LoadFatBlock(RDWRHandle handle, SECTOR blockstart) {
    if (handle->FatCacheUsed && handle->FatCacheStart == blockstart) return TRUE;
    // A failed read may have overwritten part of the cache: it counts as empty then.
    handle->FatCacheUsed = 0;
    if (ReadSectors(handle, FAT_BLOCK_SECTORS, blockstart, handle->FatCache) == -1)
        return Traced(FALSE);
    handle->FatCacheStart = blockstart;
    return TRUE;
}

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

// Shared by the two scans: the label size and the FAT's first sector, or FALSE.
int ScanSetting(RDWRHandle handle, int* labelsize, SECTOR* fatstart) {
    *labelsize = GetFatLabelSize(handle);
    if (*labelsize != FAT12 && *labelsize != FAT16 && *labelsize != FAT32) return Traced(FALSE);
    *fatstart = GetFatStart(handle);
    if (*fatstart == 0) return Traced(FALSE);
    return TRUE;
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
        handle->FreeRuns[b] = {0, 0, FREE_RUN_UNKNOWN};
    return handle->FreeRuns;
}

// A label write makes its block's summary unknown.
void ForgetFreeRuns(RDWRHandle handle, CLUSTER labelnr) {
    if (handle->FreeRuns && labelnr / handle->FreeRunPerBlock < handle->FreeRunBlocks)
        handle->FreeRuns[labelnr / handle->FreeRunPerBlock].longest = FREE_RUN_UNKNOWN;
}

// The summary of the labels first .. end-1 of the block in `block`.
FreeRunSummary SummariseBlock(int labelsize, const char* block, CLUSTER first, CLUSTER end,
                              CLUSTER perblock) {
    FreeRunSummary made{0, 0, 0};
    for (CLUSTER n = first; n < end; n++) {
        if (!IsFreeInBlock(labelsize, block, n % perblock)) {
            made.suffix = 0;
            continue;
        }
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

}  // namespace

int ScanFreeState(RDWRHandle handle, CLUSTER from, CLUSTER to, bool free, CLUSTER* found) {
    *found = to;
    if (from >= to) return TRUE;
    int labelsize = 0;
    SECTOR fatstart = 0;
    if (!ScanSetting(handle, &labelsize, &fatstart)) return FALSE;
    const CLUSTER perblock = LabelsPerFatBlock(labelsize);
    const std::uint32_t labels = GetLabelsInFat(handle);
    FreeRunSummary* summaries = labels != 0 ? SummariesFor(handle, labels, perblock) : nullptr;
    for (CLUSTER n = from; n < to;) {
        const BlockSpan span = SpanAt(n, to, labels, perblock);
        FreeRunSummary* summary = summaries && span.whole ? &summaries[span.block] : nullptr;
        // A block known to hold no label of the kind looked for is passed unread.
        if (summary && summary->longest != FREE_RUN_UNKNOWN &&
            (free ? summary->longest == 0 : summary->prefix == span.end - span.first)) {
            n = span.end;
            continue;
        }
        if (!LoadFatBlock(handle, fatstart + span.block * FAT_BLOCK_SECTORS)) return FALSE;
        handle->FatCacheUsed = TRUE;
        if (summary && summary->longest == FREE_RUN_UNKNOWN)
            *summary = SummariseBlock(labelsize, handle->FatCache, span.first, span.end, perblock);
        for (; n < span.end; n++) {
            if (IsFreeInBlock(labelsize, handle->FatCache, n % perblock) == free) {
                *found = n;
                return TRUE;
            }
        }
    }
    return TRUE;
}

int ScanFreeStateDown(RDWRHandle handle, CLUSTER low, CLUSTER below, bool free, CLUSTER* found) {
    *found = 0;
    if (low >= below) return TRUE;
    int labelsize = 0;
    SECTOR fatstart = 0;
    if (!ScanSetting(handle, &labelsize, &fatstart)) return FALSE;
    const CLUSTER perblock = LabelsPerFatBlock(labelsize);
    for (CLUSTER n = below; n > low;) {
        const CLUSTER last = n - 1;
        if (!LoadFatBlock(handle, fatstart + (last / perblock) * FAT_BLOCK_SECTORS)) return FALSE;
        handle->FatCacheUsed = TRUE;
        const CLUSTER blockfirst = last / perblock * perblock;
        const CLUSTER stop = blockfirst > low ? blockfirst : low;
        for (; n > stop; n--) {
            if (IsFreeInBlock(labelsize, handle->FatCache, (n - 1) % perblock) == free) {
                *found = n - 1;
                return TRUE;
            }
        }
    }
    return TRUE;
}

int ScanForFreeRun(RDWRHandle handle, CLUSTER from, CLUSTER to, std::uint32_t size, CLUSTER* space,
                   std::uint32_t* length) {
    *space = 0;
    *length = 0;
    if (from >= to) return TRUE;
    if (size == 0) size = 1;
    int labelsize = 0;
    SECTOR fatstart = 0;
    if (!ScanSetting(handle, &labelsize, &fatstart)) return FALSE;
    const CLUSTER perblock = LabelsPerFatBlock(labelsize);
    const std::uint32_t labels = GetLabelsInFat(handle);
    FreeRunSummary* summaries = labels != 0 ? SummariesFor(handle, labels, perblock) : nullptr;
    CLUSTER runstart = 0;  // the free run reaching the current cluster
    std::uint32_t run = 0;
    bool found = false;
    for (CLUSTER n = from; n < to && !found;) {
        const BlockSpan span = SpanAt(n, to, labels, perblock);
        FreeRunSummary* summary = summaries && span.whole ? &summaries[span.block] : nullptr;
        // A summarised block is passed unread unless a fitting run lies inside.
        if (summary && summary->longest != FREE_RUN_UNKNOWN) {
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
        if (!LoadFatBlock(handle, fatstart + span.block * FAT_BLOCK_SECTORS)) return FALSE;
        handle->FatCacheUsed = TRUE;
        if (summary && summary->longest == FREE_RUN_UNKNOWN)
            *summary = SummariseBlock(labelsize, handle->FatCache, span.first, span.end, perblock);
        for (; n < span.end; n++) {
            if (IsFreeInBlock(labelsize, handle->FatCache, n % perblock)) {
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

int ReadFatLabel(RDWRHandle handle, CLUSTER labelnr, CLUSTER* label) {
    const int labelsize = GetFatLabelSize(handle);
    if (labelsize == 0) return Traced(FALSE);
    const SECTOR fatstart = GetFatStart(handle);
    if (fatstart == 0) return Traced(FALSE);
    const SECTOR blockstart =
        fatstart + (labelnr / LabelsPerFatBlock(labelsize)) * FAT_BLOCK_SECTORS;

    if (!LoadFatBlock(handle, blockstart)) return Traced(FALSE);
    const int decoded = GetFatLabel(handle, handle->FatCache, labelnr, label);
    handle->FatCacheUsed = static_cast<std::int16_t>(decoded);
    if (!decoded) return Traced(FALSE);
    return TRUE;
}

int WriteFatLabel(RDWRHandle handle, CLUSTER labelnr, CLUSTER label) {
    handle->FatCacheUsed = 0;
    ForgetFreeRuns(handle, labelnr);
    const int labelsize = GetFatLabelSize(handle);
    if (labelsize == 0) return Traced(FALSE);
    const SECTOR fatstart = GetFatStart(handle);
    if (fatstart == 0) return Traced(FALSE);
    const std::uint32_t sectorsperfat = GetSectorsPerFat(handle);
    if (sectorsperfat == 0) return Traced(FALSE);

    const CLUSTER perblock = LabelsPerFatBlock(labelsize);
    const SECTOR blockstart = fatstart + (labelnr / perblock) * FAT_BLOCK_SECTORS;
    SectorBuffer block{AllocateSectors(handle, FAT_BLOCK_SECTORS)};
    if (!block) return Traced(FALSE);
    if (ReadSectors(handle, FAT_BLOCK_SECTORS, blockstart, block.get()) == -1) return Traced(FALSE);

    EncodeLabel(labelsize, block.get(), labelnr % perblock, label);
    const int written =
        WriteSectors(handle, FAT_BLOCK_SECTORS, blockstart, block.get(), WR_FAT) == 0 ? TRUE
                                                                                      : FALSE;
    block.reset();

    // The block counts as changed even when its write failed, so that the copy to
    // the other FATs takes it in any case.
    handle->FatLabelsChanged = TRUE;
    if (!handle->FatChangeField)
        handle->FatChangeField = CreateFatChangeField(fatstart, sectorsperfat);
    if (handle->FatChangeField) {
        for (SECTOR s = blockstart; s < blockstart + FAT_BLOCK_SECTORS; s++)
            SetBitfieldBit(handle->FatChangeField, FatChangeBit(sectorsperfat, s));
    }
    if (!written) return Traced(FALSE);
    return TRUE;
}

void InvalidateFatCache(RDWRHandle handle) {
    handle->FatCacheUsed = 0;
    for (std::uint32_t b = 0; b < handle->FreeRunBlocks; b++)
        handle->FreeRuns[b].longest = FREE_RUN_UNKNOWN;
}

int IsLabelValid(RDWRHandle handle, CLUSTER label) {
    const CLUSTER generic = label & kLabelMask;
    if (generic == FREE_CLUSTER_LABEL || generic == BAD_CLUSTER_LABEL ||
        generic == END_OF_CHAIN_LABEL)
        return TRUE;
    if (label == 1) return FALSE;
    const std::uint32_t labels = GetLabelsInFat(handle);
    if (labels == 0) return Traced(FAIL);
    return label < labels ? TRUE : FALSE;
}

int IsLabelValidInFile(RDWRHandle handle, CLUSTER label) {
    if (label == END_OF_CHAIN_LABEL) return TRUE;
    if (label == FREE_CLUSTER_LABEL || label == BAD_CLUSTER_LABEL) return FALSE;
    const int valid = IsLabelValid(handle, label);
    if (valid == FAIL) return Traced(FAIL);
    return valid;
}

int GetNthCluster(RDWRHandle handle, CLUSTER n, CLUSTER* label) {
    CLUSTER raw = 0;
    if (!ReadFatLabel(handle, n, &raw)) return Traced(FALSE);
    *label = GeneralizeLabel(handle, raw);
    return TRUE;
}

std::uint32_t FatChangeBit(std::uint32_t sectorsperfat, SECTOR sector) {
    return sector / SectorsPerChangeBit(sectorsperfat);
}

}  // namespace tidyfat
