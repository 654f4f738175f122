/*
 * Turns cluster numbers and byte offsets into sector transfers for virtual files. The public calls
 * on data wrap two workers: one moves a byte range inside a single cluster, the other a run of
 * whole clusters, and the direction argument selects reading or writing. Cluster numbers are
 * checked against the volume's label count before a sector number is derived from them. The calls
 * that write hold a WriteGuardSuspension for their whole duration. Because link accesses and
 * partial sectors share one static buffer, two such calls must not overlap.
 */
#include "engine/vfs/vfs_cluster.h"

#include <cstring>

#include "engine/fat/fat_access.h"
#include "engine/support/engine_assert.h"
#include "engine/support/error_trace.h"
#include "engine/support/le_bytes.h"
#include "engine/volume/boot_sector.h"
#include "engine/volume/write_guard.h"

namespace tidyfat {
namespace {

// The one buffer for link accesses and partial sectors; its contents never
// outlive a call.
char VirtualSectorBuffer[BYTES_PER_SECTOR];

// First sector of `cluster`, refusing any cluster outside the data area so that
// no transfer reaches beyond the volume; 0 on failure.
SECTOR FirstSector(RDWRHandle handle, CLUSTER cluster) {
    const std::uint32_t labels = GetLabelsInFat(handle);
    if (labels == 0) return 0;
    // The label count includes the unused numbers 0 and 1, so with 100 labels the clusters 2 to 99
    // pass and 100 is refused.
    if (cluster < 2 || cluster >= labels) return TracedError(FTE_FILESYSTEM_BAD, SECTOR{0});
    return ConvertToDataSector(handle, cluster);
}

enum class Direction { kRead, kWrite };

// Splits the range into a first sector, whole sectors and a last partial sector. With 512-byte
// sectors, start 500 and length 1100 give 12 bytes from the first sector, two whole sectors (1024
// bytes) and a tail of 64. A failure part way leaves the earlier pieces transferred.
int TransferCluster(RDWRHandle handle, CLUSTER cluster, std::uint32_t start, std::uint32_t length,
                    char* data, Direction direction) {
    const std::uint32_t spc = GetSectorsPerCluster(handle);
    if (spc == 0) return FALSE;
    // Added in 64 bits, so a large start and length cannot wrap around and pass the check.
    FTE_ASSERT(std::uint64_t{start} + length <= std::uint64_t{spc} * BYTES_PER_SECTOR);
    const SECTOR first = FirstSector(handle, cluster);
    if (first == 0) return FALSE;
    const bool write = direction == Direction::kWrite;
    SECTOR sector = first + start / BYTES_PER_SECTOR;
    const std::uint32_t offset = start % BYTES_PER_SECTOR;
    const std::uint32_t rest = BYTES_PER_SECTOR - offset;

    // The partial (or first) sector goes through the sector buffer.
    if (ReadSectors(handle, 1, sector, VirtualSectorBuffer) == -1) return FALSE;
    const std::uint32_t head = length < rest ? length : rest;
    // The sector was read first even for a write, so the bytes around the changed part survive,
    // such as the link in front of data written at offset 4.
    if (write) {
        std::memcpy(VirtualSectorBuffer + offset, data, head);
        if (WriteSectors(handle, 1, sector, VirtualSectorBuffer, WR_DATA) == -1) return FALSE;
    } else {
        std::memcpy(data, VirtualSectorBuffer + offset, head);
    }
    // A range that ends inside the first sector is finished here. One that ends exactly at its
    // edge goes on with length 0 and leaves at the tail check.
    if (length < rest) return TRUE;
    data += rest;
    length -= rest;
    sector++;

    // Whole sectors straight from or into the caller's buffer, in one transfer:
    // they lie consecutively inside the cluster.
    const std::uint32_t whole = length / BYTES_PER_SECTOR;
    if (whole > 0) {
        const int count = static_cast<int>(whole);
        const int result = write ? WriteSectors(handle, count, sector, data, WR_DATA)
                                 : ReadSectors(handle, count, sector, data);
        if (result == -1) return FALSE;
        data += whole * BYTES_PER_SECTOR;
        sector += whole;
    }

    // The partial last sector.
    const std::uint32_t tail = length % BYTES_PER_SECTOR;
    if (tail == 0) return TRUE;
    if (ReadSectors(handle, 1, sector, VirtualSectorBuffer) == -1) return FALSE;
    // Only the front of the sector is replaced; what follows the range keeps the bytes just read.
    if (write) {
        std::memcpy(VirtualSectorBuffer, data, tail);
        if (WriteSectors(handle, 1, sector, VirtualSectorBuffer, WR_DATA) == -1) return FALSE;
    } else {
        std::memcpy(data, VirtualSectorBuffer, tail);
    }
    return TRUE;
}

// Whole clusters `first` ... `first` + `count` - 1 to or from `data`.
int TransferRun(RDWRHandle handle, CLUSTER first, std::uint32_t count, char* data,
                Direction direction) {
    const std::uint32_t spc = GetSectorsPerCluster(handle);
    const std::uint32_t labels = GetLabelsInFat(handle);
    if (spc == 0 || labels == 0) return FALSE;
    // The sum is 64-bit so it cannot wrap. With 100 labels, first 98 and count 2 reach exactly 100
    // and pass, since 99 is the last cluster touched.
    if (first < 2 || std::uint64_t{first} + count > labels)
        return TracedError(FTE_FILESYSTEM_BAD, FALSE);
    const SECTOR sector = ConvertToDataSector(handle, first);
    if (sector == 0) return FALSE;
    const std::uint64_t sectors = std::uint64_t{count} * spc;
    constexpr auto kPiece = static_cast<std::uint64_t>(MAX_SECTORS_PER_TRANSFER);
    // The final piece may be shorter than kPiece. Pieces already moved stay moved when a later one
    // fails, so after FALSE the caller must treat the run as partly transferred.
    for (std::uint64_t done = 0; done < sectors; done += kPiece) {
        const auto n = static_cast<int>(sectors - done < kPiece ? sectors - done : kPiece);
        const auto at = static_cast<SECTOR>(sector + done);
        char* bytes = data + done * BYTES_PER_SECTOR;
        const int result = direction == Direction::kWrite
                               ? WriteSectors(handle, n, at, bytes, WR_DATA)
                               : ReadSectors(handle, n, at, bytes);
        if (result == -1) return FALSE;
    }
    return TRUE;
}

}  // namespace

int ReadClusterRun(RDWRHandle handle, CLUSTER first, std::uint32_t count, char* data) {
    return TransferRun(handle, first, count, data, Direction::kRead);
}

int WriteClusterRun(RDWRHandle handle, CLUSTER first, std::uint32_t count, char* data) {
    // Lives until the function returns and so covers each piece of the run.
    const WriteGuardSuspension own;
    return TransferRun(handle, first, count, data, Direction::kWrite);
}

std::uint32_t GetVirtualClusterBytes(RDWRHandle handle) {
    const std::uint32_t spc = GetSectorsPerCluster(handle);
    if (spc == 0) return 0;
    // With 8 sectors per cluster this is 4096 - 4 = 4092.
    return spc * BYTES_PER_SECTOR - VIRTUAL_LINK_BYTES;
}

// Merely answers the question and traces no error for a number out of range, so GetNextCluster
// traces the damaged link itself.
int IsDataCluster(RDWRHandle handle, CLUSTER cluster) {
    const std::uint32_t labels = GetLabelsInFat(handle);
    if (labels == 0) return FALSE;
    return cluster >= 2 && cluster < labels ? TRUE : FALSE;
}

int SetNextCluster(RDWRHandle handle, CLUSTER current, CLUSTER next) {
    const WriteGuardSuspension own;  // a virtual file's own write
    const SECTOR sector = FirstSector(handle, current);
    if (sector == 0) return FALSE;
    // The link shares its sector with file data, which has to be read first or the write would
    // destroy it.
    if (ReadSectors(handle, 1, sector, VirtualSectorBuffer) == -1) return FALSE;
    WriteLE32(VirtualSectorBuffer, next);
    if (WriteSectors(handle, 1, sector, VirtualSectorBuffer, WR_DATA) == -1) return FALSE;
    return TRUE;
}

// Stores through `next` only on success; after a read error or a damaged link the caller's
// variable is unchanged.
int GetNextCluster(RDWRHandle handle, CLUSTER current, CLUSTER* next) {
    const SECTOR sector = FirstSector(handle, current);
    if (sector == 0) return FALSE;
    if (ReadSectors(handle, 1, sector, VirtualSectorBuffer) == -1) return FALSE;
    const CLUSTER link = ReadLE32(VirtualSectorBuffer);
    // A link that leads outside the data area was not written by a virtual file.
    if (link != 0 && !IsDataCluster(handle, link)) return TracedError(FTE_FILESYSTEM_BAD, FALSE);
    *next = link;
    return TRUE;
}

int ZeroCluster(RDWRHandle handle, CLUSTER cluster) {
    const WriteGuardSuspension own;
    const std::uint32_t spc = GetSectorsPerCluster(handle);
    if (spc == 0) return FALSE;
    const SECTOR first = FirstSector(handle, cluster);
    if (first == 0) return FALSE;
    // As many sectors per transfer as one call may move (the byte count of a
    // transfer is a 16-bit quantity): one or two transfers on sound volumes.
    constexpr auto kPiece = static_cast<std::uint32_t>(MAX_SECTORS_PER_TRANSFER);
    // Static, so the large buffer takes no stack space; it is only ever a source for writes and
    // stays zero.
    static char zeros[kPiece * BYTES_PER_SECTOR] = {};
    for (std::uint32_t done = 0; done < spc; done += kPiece) {
        // The last piece is cut to the sectors left, so the zeros never run into the following
        // cluster.
        const std::uint32_t count = spc - done < kPiece ? spc - done : kPiece;
        if (WriteSectors(handle, static_cast<int>(count), first + done, zeros, WR_DATA) == -1)
            return FALSE;
    }
    return TRUE;
}

// `start` counts from the beginning of the cluster, link included, so the first data byte is at
// VIRTUAL_LINK_BYTES.
int ReadVirtualCluster(RDWRHandle handle, CLUSTER currentcluster, std::uint32_t start,
                       std::uint32_t length, char* data) {
    return TransferCluster(handle, currentcluster, start, length, data, Direction::kRead);
}

int WriteVirtualCluster(RDWRHandle handle, CLUSTER currentcluster, std::uint32_t start,
                        std::uint32_t length, char* data) {
    const WriteGuardSuspension own;
    return TransferCluster(handle, currentcluster, start, length, data, Direction::kWrite);
}

}  // namespace tidyfat
