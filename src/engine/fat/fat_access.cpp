/*
 * Locates, decodes and rewrites single FAT entries and converts between clusters and data sectors.
 * Reads find the block of a label through FatBlockAddress, which takes it from the FAT held in
 * memory or else from the one-block cache in the handle, and GetFatLabel then decodes it in the
 * encoding of the FAT type; GeneralizeLabel turns that into the form shared by all types. Writes
 * go through WriteFatLabels, which edits a copy of the block, writes the touched sectors and marks
 * the block in the handle's change field. Several methods return 0 for failure, so callers test
 * for it before computing further.
 */
#include "engine/fat/fat_access.h"

#include <cstring>

#include "engine/fat/fat_scan.h"
#include "engine/support/bit_field.h"
#include "engine/support/engine_alloc.h"
#include "engine/support/engine_assert.h"
#include "engine/support/error_trace.h"
#include "engine/support/le_bytes.h"
#include "engine/volume/boot_sector.h"
#include "engine/volume/fat_memory.h"
#include "engine/volume/write_guard.h"

namespace tidyfat {
namespace {

constexpr CLUSTER kLabelMask = 0x0FFFFFFF;

// The blocks a FAT of `sectorsperfat` sectors spans, the last one maybe in part.
std::uint32_t FatBlocks(std::uint32_t sectorsperfat) {
    // A FAT of 8 sectors spans 8 / 3 = 2 whole blocks and one partial block, so 3.
    return sectorsperfat / FAT_BLOCK_SECTORS + (sectorsperfat % FAT_BLOCK_SECTORS != 0 ? 1 : 0);
}

// Larger FATs share one bit among several sectors, which keeps the bits for one FAT at 65536 or
// fewer: 200000 sectors give 4 sectors per bit and about 50000 bits.
std::uint32_t SectorsPerChangeBit(std::uint32_t sectorsperfat) {
    return sectorsperfat / 65536 + 1;
}

// Creates the change field large enough for every bit a block write can mark.
char* CreateFatChangeField(SECTOR fatstart, std::uint32_t sectorsperfat) {
    // Counts whole blocks because WriteFatLabels marks all three sectors of a block, even those
    // past the end of the FAT. With the FAT at sector 32 and 8 sectors long, the last sector
    // marked can be 32 + 9 - 1 = 40, so 41 bits are needed.
    const std::uint32_t blocks = FatBlocks(sectorsperfat);
    const std::uint32_t lastbit =
        (fatstart + FAT_BLOCK_SECTORS * blocks - 1) / SectorsPerChangeBit(sectorsperfat);
    return CreateBitField(static_cast<unsigned long>(lastbit) + 1);
}

// `index` counts from the start of the block, not of the FAT. Bad and end-of-chain labels come in
// generic form and are translated to the values of the FAT type.
void EncodeLabel(int labelsize, char* block, CLUSTER index, CLUSTER label) {
    const CLUSTER generic = label & kLabelMask;
    switch (labelsize) {
        case FAT12: {
            std::uint16_t value = generic == BAD_CLUSTER_LABEL    ? 0xFF7
                                  : generic == END_OF_CHAIN_LABEL ? 0xFFF
                                                                  : label & 0x0FFF;
            // Two FAT12 labels share three bytes, so the four bits of the neighbour in the 16-bit
            // word must survive. Index 2 starts at bit 24 and takes the low 12 bits of the word at
            // byte 3; index 3 starts at bit 36 and takes the high 12 bits of the word at byte 4.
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
            // The reserved top four bits keep the value they have in the block.
            WriteLE32(at, generic | (ReadLE32(at) & ~kLabelMask));
            break;
        }
    }
}

}  // namespace

// The first FAT follows the reserved sectors directly, so their number is its start sector; 0
// means failure.
SECTOR GetFatStart(RDWRHandle handle) {
    return GetReservedSectors(handle);
}

// Adds up what precedes the data: reserved sectors, all FATs and, on FAT12 and FAT16, the fixed
// root directory rounded up to whole sectors. With 1 reserved sector, 2 FATs of 9 and 224 root
// entries, that is 1 + 18 + 14 = 33. A FAT32 root directory is an ordinary chain in the data area
// and adds nothing.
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

// Any sector of a cluster gives that cluster: with data from sector 33 and 4 sectors per cluster,
// sector 42 gives 9 / 4 + 2 = 4. `sector` must not lie before the data area, or the unsigned
// subtraction wraps.
CLUSTER DataSectorToCluster(RDWRHandle handle, SECTOR sector) {
    FTE_ASSERT(sector != 0);
    const std::uint32_t spc = GetSectorsPerCluster(handle);
    if (spc == 0) return Traced(CLUSTER{0});
    const SECTOR datastart = GetDataAreaStart(handle);
    if (datastart == 0) return Traced(CLUSTER{0});
    return ((sector - datastart) / spc + 2) & kLabelMask;
}

// Cluster numbers start at 2, so cluster 4 with data from sector 33 and 4 sectors per cluster
// starts at 33 + 2 * 4 = 41. The assertion rejects only 0; callers have to keep 1 out themselves.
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
    // Five FAT12 labels take 60 bits, and (60 + 7) / 8 gives 8 bytes.
    return (labels * labelsize + 7) / 8;
}

int GetFatLabel(RDWRHandle handle, const char* readbuf, CLUSTER labelnr, CLUSTER* label) {
    FTE_ASSERT(readbuf != nullptr && label != nullptr);
    FTE_ASSERT(labelnr != 0);
    const int labelsize = GetFatLabelSize(handle);
    if (labelsize != FAT12 && labelsize != FAT16 && labelsize != FAT32) return Traced(FALSE);
    // The number is reduced to a position in the block, so a wrong block in `readbuf` goes
    // unnoticed and yields another cluster's label. Blocks of three sectors hold a whole number of
    // labels on each FAT type, so no label runs past the buffer.
    const CLUSTER index = (labelnr & kLabelMask) % LabelsPerFatBlock(labelsize);
    switch (labelsize) {
        case FAT12: {
            // Label 3 sits at byte 3 + 1 = 4 and, being odd, in the upper 12 bits of the word read
            // there.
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

// Takes the label as GetFatLabel decodes it, not the generic form: on FAT12 and FAT16 the generic
// end label lies above the ranges tested here. A failure also gives FALSE and so looks like a
// chain that goes on.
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

// The same number can mean different things by type: 0xFF7 is bad on FAT12 but an ordinary cluster
// on FAT16. The 0 returned on failure equals FREE_CLUSTER_LABEL, which the chain walks reject as
// damage.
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

int LoadFatBlock(RDWRHandle handle, SECTOR blockstart) {
    if (handle->FatCacheUsed && handle->FatCacheStart == blockstart) return TRUE;
    // A failed read may have overwritten part of the cache: it counts as empty then.
    handle->FatCacheUsed = 0;
    if (ReadSectors(handle, FAT_BLOCK_SECTORS, blockstart, handle->FatCache) == -1)
        return Traced(FALSE);
    // Start and flag are set only after a full read, so a hit never refers to a block that failed
    // to load.
    handle->FatCacheStart = blockstart;
    handle->FatCacheUsed = TRUE;
    return TRUE;
}

const char* FatBlockAddress(RDWRHandle handle, SECTOR fatstart, CLUSTER block) {
    const std::uint32_t blocks = FatBlocks(GetSectorsPerFat(handle));
    // The first test keeps the block number inside the held FAT; a number beyond it goes to the
    // read cache instead.
    if (block < blocks && HoldFatInMemory(handle, fatstart, blocks)) {
        const char* bytes = HeldFatBlock(handle, block);
        if (!bytes) return Traced(static_cast<const char*>(nullptr));
        return bytes;
    }
    if (!LoadFatBlock(handle, fatstart + block * FAT_BLOCK_SECTORS))
        return Traced(static_cast<const char*>(nullptr));
    return handle->FatCache;
}

// `buffer` needs room for `count` sectors. The count lets LinearTraverseFat stop at the last
// sector of a FAT that ends inside a block.
int CopyFatBlock(RDWRHandle handle, SECTOR fatstart, CLUSTER block, std::uint32_t count,
                 char* buffer) {
    FTE_ASSERT(count >= 1 && count <= FAT_BLOCK_SECTORS);
    const std::uint32_t blocks = FatBlocks(GetSectorsPerFat(handle));
    if (block < blocks && HoldFatInMemory(handle, fatstart, blocks)) {
        const char* bytes = HeldFatBlock(handle, block);
        if (!bytes) return Traced(FALSE);
        std::memcpy(buffer, bytes, count * BYTES_PER_SECTOR);
        return TRUE;
    }
    if (ReadSectors(handle, static_cast<int>(count), fatstart + block * FAT_BLOCK_SECTORS,
                    buffer) == -1)
        return Traced(FALSE);
    return TRUE;
}

int ReadFatLabel(RDWRHandle handle, CLUSTER labelnr, CLUSTER* label) {
    const int labelsize = GetFatLabelSize(handle);
    if (labelsize == 0) return Traced(FALSE);
    const SECTOR fatstart = GetFatStart(handle);
    if (fatstart == 0) return Traced(FALSE);
    const char* block = FatBlockAddress(handle, fatstart, labelnr / LabelsPerFatBlock(labelsize));
    if (!block) return Traced(FALSE);
    const int decoded = GetFatLabel(handle, block, labelnr, label);
    // A label that could not be decoded also drops the cached block, so the next read fetches it
    // again. The test leaves the flag alone when the bytes came from the FAT held in memory.
    if (block == handle->FatCache) handle->FatCacheUsed = static_cast<std::int16_t>(decoded);
    if (!decoded) return Traced(FALSE);
    return TRUE;
}

void FatLabelSectors(int labelsize, CLUSTER labelnr, std::uint32_t* first, std::uint32_t* count) {
    // Needs 64 bits, as a large FAT32 label number times 32 exceeds 32 bits. FAT12 label 341
    // covers bits 4092 to 4103, and with 4096 bits per sector that means sectors 0 and 1.
    const std::uint64_t bit = std::uint64_t{labelnr} * static_cast<unsigned>(labelsize);
    const std::uint64_t lastbit = bit + static_cast<unsigned>(labelsize) - 1;
    *first = static_cast<std::uint32_t>(bit / (8 * BYTES_PER_SECTOR));
    *count = static_cast<std::uint32_t>(lastbit / (8 * BYTES_PER_SECTOR)) - *first + 1;
}

int WriteFatLabel(RDWRHandle handle, CLUSTER labelnr, CLUSTER label) {
    const FatLabelWrite write{labelnr, label};
    return WriteFatLabels(handle, &write, 1);
}

// All labels must lie in the block of the first one, since a single block is read, edited and
// marked.
int WriteFatLabels(RDWRHandle handle, const FatLabelWrite* labels, std::uint32_t count) {
    FTE_ASSERT(labels != nullptr && count > 0);
    for (std::uint32_t i = 0; i < count; i++) {
        // Runs for every label before anything can fail, so the free runs are forgotten whether or
        // not the write succeeds. Labels being set free skip the guard.
        if (labels[i].label != FREE_CLUSTER_LABEL) GuardLabelWrite(handle, labels[i].labelnr);
        ForgetFreeRuns(handle, labels[i].labelnr);
    }
    const int labelsize = GetFatLabelSize(handle);
    if (labelsize == 0) return Traced(FALSE);
    const SECTOR fatstart = GetFatStart(handle);
    if (fatstart == 0) return Traced(FALSE);
    const std::uint32_t sectorsperfat = GetSectorsPerFat(handle);
    if (sectorsperfat == 0) return Traced(FALSE);

    // The sectors of the block the labels lie in, from the first to the last.
    const CLUSTER perblock = LabelsPerFatBlock(labelsize);
    const CLUSTER block = labels[0].labelnr / perblock;
    // Starts above any sector number, so the first label sets it.
    std::uint32_t low = 0xFFFFFFFF;
    std::uint32_t high = 0;
    for (std::uint32_t i = 0; i < count; i++) {
        FTE_ASSERT(labels[i].labelnr / perblock == block);
        std::uint32_t first = 0;
        std::uint32_t sectors = 0;
        FatLabelSectors(labelsize, labels[i].labelnr, &first, &sectors);
        if (first < low) low = first;
        if (first + sectors - 1 > high) high = first + sectors - 1;
    }
    const SECTOR blockstart = fatstart + block * FAT_BLOCK_SECTORS;
    SectorBuffer copy{AllocateSectors(handle, FAT_BLOCK_SECTORS)};
    if (!copy) return Traced(FALSE);
    const char* held = FatBlockAddress(handle, fatstart, block);
    if (!held) return Traced(FALSE);
    // The labels are encoded into a copy because `held` points into the FAT in memory or the
    // cache. Starting from the current bytes keeps the other labels in the sectors to be written.
    std::memcpy(copy.get(), held, FAT_BLOCK_BYTES);
    for (std::uint32_t i = 0; i < count; i++)
        EncodeLabel(labelsize, copy.get(), labels[i].labelnr % perblock, labels[i].label);

    // Only the sectors that hold the labels are written; the write passes its
    // bytes on to the FAT held in memory and to the FAT cache.
    const std::uint32_t inblock = low - block * FAT_BLOCK_SECTORS;
    const int written = WriteSectors(handle, static_cast<int>(high - low + 1), fatstart + low,
                                     copy.get() + inblock * BYTES_PER_SECTOR, WR_FAT) == 0
                            ? TRUE
                            : FALSE;
    copy.reset();

    // The whole block counts as changed, even when its write failed, so that
    // the copy to the other FATs takes it in any case.
    handle->FatLabelsChanged = TRUE;
    // Created at the first label write. If that fails, the write still counts and FatLabelsChanged
    // alone records that the FAT changed.
    if (!handle->FatChangeField)
        handle->FatChangeField = CreateFatChangeField(fatstart, sectorsperfat);
    if (handle->FatChangeField) {
        for (SECTOR s = blockstart; s < blockstart + FAT_BLOCK_SECTORS; s++)
            SetBitfieldBit(handle->FatChangeField, FatChangeBit(sectorsperfat, s));
    }
    if (!written) return Traced(FALSE);
    return TRUE;
}

// All three hold data derived from FAT sectors, so dropping only some would leave stale labels or
// free runs in use.
void InvalidateFatCache(RDWRHandle handle) {
    handle->FatCacheUsed = 0;
    ForgetHeldFat(handle);
    ForgetAllFreeRuns(handle);
}

int IsLabelValid(RDWRHandle handle, CLUSTER label) {
    const CLUSTER generic = label & kLabelMask;
    if (generic == FREE_CLUSTER_LABEL || generic == BAD_CLUSTER_LABEL ||
        generic == END_OF_CHAIN_LABEL)
        return TRUE;
    // Entry 1 belongs to no cluster.
    if (label == 1) return FALSE;
    const std::uint32_t labels = GetLabelsInFat(handle);
    if (labels == 0) return Traced(FAIL);
    // The label count includes entries 0 and 1, so 10 labels allow clusters 2 to 9. The label is
    // compared unmasked, so one with any of its top four bits set fails here unless it matched a
    // special label above.
    return label < labels ? TRUE : FALSE;
}

// Expects the generic form: a FAT16 end label still in its own encoding, such as 0xFFFF, is not
// recognized as the end.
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

// Takes absolute sectors, as CreateFatChangeField does when it sizes the field; both must be given
// the same `sectorsperfat`. With 70000 sectors per FAT a bit covers two sectors, so sectors 40 and
// 41 share bit 20.
std::uint32_t FatChangeBit(std::uint32_t sectorsperfat, SECTOR sector) {
    return sector / SectorsPerChangeBit(sectorsperfat);
}

}  // namespace tidyfat
