/*
 * Inverts the FAT, so that moving a cluster does not need a scan for the label that names it. One
 * pass over the labels fills an array of referring clusters, and a separate pass fills a bit field
 * of the clusters that are referred to. The array is built by the first lookup, the bit field only
 * by an explicit call that must come before its bits are changed. Array entries are overwritten
 * but never cleared, so callers test the bit before they believe an entry. Both live in file-level
 * variables, one of each at a time, until they are destroyed or their volume is released.
 */
#include "engine/relocation/fat_references.h"

#include "engine/fat/fat_access.h"
#include "engine/support/engine_assert.h"
#include "engine/support/le_bytes.h"
#include "engine/vfs/vfs_array.h"
#include "engine/vfs/vfs_bitfield.h"
#include "engine/vfs/virtual_file.h"
#include "engine/volume/boot_sector.h"
#include "engine/volume/volume_release.h"

namespace tidyfat {
namespace {

VFSArray FatReferedTable{};
std::int16_t initialised = FALSE;
// Has a meaning only while initialised is TRUE; both are set after a complete build, so a failed
// one is never taken for a usable table.
std::uint64_t tableOwner = 0;  // identity of the volume the table was built for
VirtualDirectoryEntry* FatReferedMap = nullptr;

int SetEntry(CLUSTER index, CLUSTER value) {
    char unit[4];
    WriteLE32(unit, value);
    return SetVFSArray(&FatReferedTable, index, unit);
}

// Clusters are visited in ascending order and a later one overwrites an earlier one: if 5 and 9
// both carry label 12, entry 12 ends as 9.
int CreateFatReferedTable(RDWRHandle handle) {
    const std::uint32_t labels = GetLabelsInFat(handle);
    if (labels == 0) return FALSE;
    if (!CreateVFSArray(handle, labels, 4, &FatReferedTable)) return FALSE;
    for (CLUSTER c = 2; c < labels; c++) {
        CLUSTER label = 0;
        // A failed read or store ends the build, while a label that names no cluster or lies
        // beyond the volume is just skipped.
        if (!GetNthCluster(handle, c, &label) ||
            (LabelNamesCluster(label) && label < labels && !SetEntry(label, c))) {
            DestroyVFSArray(&FatReferedTable);
            return FALSE;
        }
    }
    return TRUE;
}

}  // namespace

int FindClusterInFAT(RDWRHandle handle, CLUSTER tofind, CLUSTER* result) {
    // A table built for another volume answers nothing here: it is built anew.
    if (initialised && tableOwner != VolumeIdentity(handle)) DestroyFatReferedTable();
    if (!initialised) {
        if (!CreateFatReferedTable(handle)) return FALSE;
        initialised = TRUE;
        tableOwner = VolumeIdentity(handle);
    }
    char unit[4];
    if (!GetVFSArray(&FatReferedTable, tofind, unit)) return FALSE;
    *result = ReadLE32(unit);
    return TRUE;
}

// The entry of the previous label stays: when cluster 5 changes from label 7 to 9, entry 9 becomes
// 5 and entry 7 still says 5.
int WriteFatReference(RDWRHandle handle, CLUSTER cluster, CLUSTER label) {
    // Success, because a table built later reads its references from the FAT itself.
    if (!initialised || tableOwner != VolumeIdentity(handle)) return TRUE;
    if (!LabelNamesCluster(label)) return TRUE;
    // The table has one entry per label; a label beyond it is no reference.
    if (label >= GetLabelsInFat(handle)) return FALSE;
    return SetEntry(label, cluster) ? TRUE : FALSE;
}

void DestroyFatReferedTable() {
    if (!initialised) return;
    DestroyVFSArray(&FatReferedTable);
    FatReferedTable = VFSArray{};
    initialised = FALSE;
    tableOwner = 0;
}

// Call this only while no map exists, since the pointer is replaced without releasing an earlier
// map. It is set only after a full pass, so a failure leaves it unchanged.
int CreateFatReferedMap(RDWRHandle handle) {
    const std::uint32_t labels = GetLabelsInFat(handle);
    if (labels == 0) return FALSE;
    VirtualDirectoryEntry* map = CreateVFSBitField(handle, labels);
    if (!map) return FALSE;
    for (CLUSTER c = 2; c < labels; c++) {
        CLUSTER label = 0;
        // A label beyond the volume belongs to a damaged chain and is no reference.
        if (!GetNthCluster(handle, c, &label) ||
            (LabelNamesCluster(label) && label < labels && !SetVFSBitfieldBit(map, label))) {
            DestroyVFSBitfield(map);
            return FALSE;
        }
    }
    FatReferedMap = map;
    return TRUE;
}

void DestroyFatReferedMap() {
    if (FatReferedMap) DestroyVFSBitfield(FatReferedMap);
    FatReferedMap = nullptr;
}

VirtualDirectoryEntry* GetFatReferedMap() {
    return FatReferedMap;
}

int CreateFatMapReference(RDWRHandle, CLUSTER label) {
    FTE_ASSERT(FatReferedMap != nullptr);
    return SetVFSBitfieldBit(FatReferedMap, label);
}

int BreakFatMapReference(RDWRHandle, CLUSTER label) {
    FTE_ASSERT(FatReferedMap != nullptr);
    return ClearVFSBitfieldBit(FatReferedMap, label);
}

// The destination's old bit is lost, not handed to source: bits 1 and 0 become 0 and 1, but 0 and
// 1 become 0 and 0.
int SwapFatMapReference(RDWRHandle, CLUSTER source, CLUSTER destination) {
    FTE_ASSERT(FatReferedMap != nullptr);
    std::int16_t bit = 0;
    if (!GetVFSBitfieldBit(FatReferedMap, source, &bit)) return FALSE;
    if (!ClearVFSBitfieldBit(FatReferedMap, source)) return FALSE;
    const int moved = bit ? SetVFSBitfieldBit(FatReferedMap, destination)
                          : ClearVFSBitfieldBit(FatReferedMap, destination);
    return moved ? TRUE : FALSE;
}

int SwapFatMapReferences(RDWRHandle handle, CLUSTER source, CLUSTER destination, std::uint32_t n) {
    FTE_ASSERT(FatReferedMap != nullptr);
    // The sums are formed in 64 bits so that they cannot wrap. With source 10 and n 4, destination
    // 12 overlaps (14 > 12 and 16 > 10), while 14 does not.
    const std::uint64_t s = source;
    const std::uint64_t d = destination;
    if (s + n > d && d + n > s) {  // overlapping ranges: bit by bit, in order
        for (std::uint32_t i = 0; i < n; i++)
            if (!SwapFatMapReference(handle, source + i, destination + i)) return FALSE;
        return TRUE;
    }
    // Bits of one cache block of the map; moving a piece that lies in one block
    // at each end costs two block switches instead of two per bit.
    constexpr std::uint32_t kBlockBits = VFS_CACHE_BYTES * 8;
    constexpr std::uint32_t kPiece = 4096;
    std::int16_t bits[kPiece];
    for (std::uint32_t done = 0; done < n;) {
        std::uint32_t piece = n - done;
        if (piece > kPiece) piece = kPiece;
        // The room is at least 1, reached on the last bit of a block, so each pass advances and
        // the loop ends.
        const std::uint32_t sourceRoom = kBlockBits - (source + done) % kBlockBits;
        const std::uint32_t destinationRoom = kBlockBits - (destination + done) % kBlockBits;
        if (piece > sourceRoom) piece = sourceRoom;
        if (piece > destinationRoom) piece = destinationRoom;
        // The whole piece is read before its first destination bit is written, which keeps the
        // accesses to each block together. A failure part way leaves the map partly moved.
        for (std::uint32_t i = 0; i < piece; i++) {
            if (!GetVFSBitfieldBit(FatReferedMap, source + done + i, &bits[i])) return FALSE;
            if (!ClearVFSBitfieldBit(FatReferedMap, source + done + i)) return FALSE;
        }
        for (std::uint32_t i = 0; i < piece; i++) {
            const int moved = bits[i] ? SetVFSBitfieldBit(FatReferedMap, destination + done + i)
                                      : ClearVFSBitfieldBit(FatReferedMap, destination + done + i);
            if (!moved) return FALSE;
        }
        done += piece;
    }
    return TRUE;
}

namespace {

void ReleaseVolumeReferences(RDWRHandle handle) {
    if (initialised && tableOwner == VolumeIdentity(handle)) DestroyFatReferedTable();
    if (FatReferedMap && FatReferedMap->handle == handle) DestroyFatReferedMap();
}

// Initialising this constant is what registers the release function; its value is not read.
[[maybe_unused]] const bool kReferencesReleased =
    RegisterVolumeRelease(ReleaseStage::kTables, ReleaseVolumeReferences);

}  // namespace

}  // namespace tidyfat
