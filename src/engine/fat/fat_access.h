#pragma once
// FAT layout arithmetic and single FAT entries ("labels"): decoding and encoding
// of FAT12, FAT16 and FAT32 entries, the generic label form, reads from the FAT
// held in memory (or through the one-block read cache in the handle when it
// does not fit the memory budget), writes that go to disk at once, and the
// record of written FAT sectors.

#include <cstdint>

#include "engine/fat/fat_layout.h"
#include "engine/support/types.h"
#include "engine/volume/rdwr_handle.h"
#include "tidyfat/engine/layout.h"

namespace tidyfat {

// Generic label form, the same on every FAT type.
inline constexpr CLUSTER FREE_CLUSTER_LABEL = 0x00000000;
inline constexpr CLUSTER BAD_CLUSTER_LABEL = 0x0FFFFFF7;
inline constexpr CLUSTER END_OF_CHAIN_LABEL = 0x0FFFFFFF;

// TRUE when a generic label names a next cluster: it is not free, bad or end of chain.
[[nodiscard]] inline bool LabelNamesCluster(CLUSTER label) {
    return label != FREE_CLUSTER_LABEL && label != BAD_CLUSTER_LABEL && label != END_OF_CHAIN_LABEL;
}

// FAT blocks are read and written three sectors at a time.
inline constexpr unsigned FAT_BLOCK_SECTORS = FAT_CACHE_SECTORS;
inline constexpr unsigned FAT_BLOCK_BYTES = FAT_CACHE_BYTES;

// Labels in one FAT block: 1024, 768 or 384.
[[nodiscard]] inline CLUSTER LabelsPerFatBlock(int labelsize) {
    return static_cast<CLUSTER>(FAT_BLOCK_BYTES * 8 / static_cast<unsigned>(labelsize));
}

// First sector of the first FAT.
[[nodiscard]] SECTOR GetFatStart(RDWRHandle handle);
// The cluster holding data sector `sector` (not 0); 0 on failure.
[[nodiscard]] CLUSTER DataSectorToCluster(RDWRHandle handle, SECTOR sector);
// First sector of cluster `fatcluster` (not 0); 0 on failure.
[[nodiscard]] SECTOR ConvertToDataSector(RDWRHandle handle, CLUSTER fatcluster);
// Bytes the labels of one FAT occupy, a last half byte counting whole.
[[nodiscard]] std::uint32_t GetBytesInFat(RDWRHandle handle);

// Decodes label `labelnr` (not 0) from `readbuf`, the FAT block holding it; own encoding.
[[nodiscard]] int GetFatLabel(RDWRHandle handle, const char* readbuf, CLUSTER labelnr,
                              CLUSTER* label);
// TRUE when the label (own encoding) ends a chain.
[[nodiscard]] int LastFatLabel(RDWRHandle handle, CLUSTER label);
// The label (own encoding) in generic form; 0 on failure.
[[nodiscard]] CLUSTER GeneralizeLabel(RDWRHandle handle, CLUSTER label);

// Reads label `labelnr` in its own encoding through the handle's FAT cache.
[[nodiscard]] int ReadFatLabel(RDWRHandle handle, CLUSTER labelnr, CLUSTER* label);
// Writes label `labelnr` (generic form) to disk at once and records the change.
[[nodiscard]] int WriteFatLabel(RDWRHandle handle, CLUSTER labelnr, CLUSTER label);

// One label to write: cluster `labelnr` gets `label` (generic form).
struct FatLabelWrite {
    CLUSTER labelnr;
    CLUSTER label;
};
// Writes `count` labels (at least 1) of one FAT block to disk at once, in one
// write of the sectors from the first to the last that holds one of them, and
// records the change as WriteFatLabel does.
[[nodiscard]] int WriteFatLabels(RDWRHandle handle, const FatLabelWrite* labels,
                                 std::uint32_t count);
// The sectors, counted from the FAT start, that hold label `labelnr`: `*count`
// is 2 for a FAT12 label that straddles two sectors, else 1.
void FatLabelSectors(int labelsize, CLUSTER labelnr, std::uint32_t* first, std::uint32_t* count);

// Makes the FAT block starting at sector `blockstart` the one in the handle's cache
// (held and counted valid); FALSE, the cache empty, when it cannot be read.
[[nodiscard]] int LoadFatBlock(RDWRHandle handle, SECTOR blockstart);
// The bytes of FAT block `block` of the FAT starting at `fatstart`: from the
// FAT held in memory, or, when it is not held, through the handle's FAT cache.
// Valid until the next access to the FAT; null when the block cannot be read.
[[nodiscard]] const char* FatBlockAddress(RDWRHandle handle, SECTOR fatstart, CLUSTER block);
// Copies the first `count` sectors (1 to 3) of FAT block `block` into
// `buffer`: from the FAT held in memory, else read from the volume (the FAT
// cache stays as it is). FALSE when they cannot be read.
[[nodiscard]] int CopyFatBlock(RDWRHandle handle, SECTOR fatstart, CLUSTER block,
                               std::uint32_t count, char* buffer);
// Empties the handle's FAT cache, counts the FAT held in memory as unread and
// forgets the free-run summaries: for when FAT sectors changed by other means
// than the handle's writes.
void InvalidateFatCache(RDWRHandle handle);

// TRUE for free, bad, end-of-chain and in-range cluster labels; FAIL on failure.
[[nodiscard]] int IsLabelValid(RDWRHandle handle, CLUSTER label);
// As IsLabelValid, but free and bad labels cannot occur inside a file's chain.
[[nodiscard]] int IsLabelValidInFile(RDWRHandle handle, CLUSTER label);
// The label of cluster n in generic form: the chain's next step.
[[nodiscard]] int GetNthCluster(RDWRHandle handle, CLUSTER n, CLUSTER* label);

// The change-field bit of absolute sector `sector` on a FAT of `sectorsperfat` sectors.
[[nodiscard]] std::uint32_t FatChangeBit(std::uint32_t sectorsperfat, SECTOR sector);

}  // namespace tidyfat
