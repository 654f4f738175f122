#include "engine/fat/free_space.h"

#include "engine/fat/fat_access.h"
#include "engine/fat/fat_layout.h"
#include "engine/fat/fat_scan.h"
#include "engine/support/engine_alloc.h"
#include "engine/support/error_trace.h"
#include "engine/volume/boot_sector.h"
#include "engine/volume/fsinfo.h"
#include "engine/volume/volume_release.h"

namespace tidyfat {
namespace {

// Where the next FindNextFreeSpace of a volume starts; 0 = from the search
// start. Each volume keeps a cursor of its own, found by the volume's identity;
// when more volumes iterate than there are cursors, the longest unused one is
// taken over and its volume starts again from the search start.
struct Cursor {
    std::uint64_t owner = 0;  // 0: unused
    CLUSTER position = 0;
    std::uint64_t lastUse = 0;
};
constexpr int kCursors = 8;
Cursor cursors[kCursors];
std::uint64_t useCount = 0;

CLUSTER CursorOf(RDWRHandle handle) {
    for (const Cursor& cursor : cursors)
        if (cursor.owner != 0 && cursor.owner == VolumeIdentity(handle)) return cursor.position;
    return 0;
}

void SetCursor(RDWRHandle handle, CLUSTER position) {
    const std::uint64_t owner = VolumeIdentity(handle);
    Cursor* chosen = &cursors[0];
    for (Cursor& cursor : cursors) {
        if (cursor.owner == owner) {
            chosen = &cursor;
            break;
        }
        if (cursor.lastUse < chosen->lastUse) chosen = &cursor;
    }
    *chosen = Cursor{owner, position, ++useCount};
}

void ReleaseVolumeCursor(RDWRHandle handle) {
    for (Cursor& cursor : cursors)
        if (cursor.owner == VolumeIdentity(handle)) cursor = Cursor{};
}

[[maybe_unused]] const bool kCursorReleased =
    RegisterVolumeRelease(ReleaseStage::kTables, ReleaseVolumeCursor);

// The highest free cluster in 2 .. below-1; 0 when none.
int ScanDownForFree(RDWRHandle handle, CLUSTER below, CLUSTER* result) {
    return ScanFreeStateDown(handle, 2, below, true, result);
}

int MoveSearchHint(RDWRHandle handle, CLUSTER space) {
    FSInfoBuffer info{AllocateFSInfo()};
    if (!info) return Traced(FALSE);
    if (!ReadFSInfo(handle, info.get())) return Traced(FALSE);
    WriteFreeClusterStart(info.get(), space);
    if (!WriteFSInfo(handle, info.get())) return Traced(FALSE);
    return TRUE;
}

}  // namespace

int ActualyFindSpace(RDWRHandle handle, CLUSTER startfrom, CLUSTER* space, std::uint32_t* length) {
    const std::uint32_t labels = GetLabelsInFat(handle);
    if (labels == 0) return Traced(FALSE);
    *space = 0;
    *length = 0;
    CLUSTER first = 0;
    if (!ScanFreeState(handle, startfrom, labels, true, &first)) return Traced(FALSE);
    if (first >= labels) return TRUE;
    CLUSTER end = 0;
    if (!ScanFreeState(handle, first, labels, false, &end)) return Traced(FALSE);
    *space = first;
    *length = end - first;
    return TRUE;
}

int FindFirstFreeSpace(RDWRHandle handle, CLUSTER* space, std::uint32_t* length) {
    *space = 0;
    *length = 0;
    CLUSTER start = 0;
    if (!GetFreeClusterSearchStart(handle, &start)) return Traced(FALSE);
    if (!ActualyFindSpace(handle, start, space, length)) return Traced(FALSE);
    if (*space != 0 && GetFatLabelSize(handle) == FAT32 &&
        GetReadWriteModus(handle) == RW_READWRITE) {
        if (!MoveSearchHint(handle, *space)) return Traced(FALSE);
    }
    SetCursor(handle, *space + *length);
    return TRUE;
}

int FindNextFreeSpace(RDWRHandle handle, CLUSTER* space, std::uint32_t* length) {
    const std::uint32_t labels = GetLabelsInFat(handle);
    if (labels == 0) return Traced(FALSE);
    CLUSTER from = CursorOf(handle);
    if (from == 0 || from > labels) {
        if (!GetFreeClusterSearchStart(handle, &from)) return Traced(FALSE);
    }
    SetCursor(handle, from);
    const int found = ActualyFindSpace(handle, from, space, length);
    SetCursor(handle, *space + *length);
    if (found != TRUE) return Traced(found);
    return found;
}

int FindFirstFittingFreeSpace(RDWRHandle handle, std::uint32_t size, CLUSTER* freespace) {
    // No run is asked for when size is 0; the smallest run that can be answered
    // is one cluster, so 0 is treated as 1 rather than answering an unlooked-up 0.
    if (size == 0) size = 1;
    // One pass from the search start, leaving the cursor where iterating over the
    // free runs with FindNextFreeSpace until the first that fits would leave it:
    // behind that run, or at 0 when none fits.
    SetCursor(handle, 0);
    const std::uint32_t labels = GetLabelsInFat(handle);
    if (labels == 0) return Traced(FAIL);
    CLUSTER start = 0;
    if (!GetFreeClusterSearchStart(handle, &start)) return Traced(FAIL);
    CLUSTER space = 0;
    std::uint32_t length = 0;
    if (!ScanForFreeRun(handle, start, labels, size, &space, &length)) return Traced(FAIL);
    SetCursor(handle, space + length);
    if (space == 0) return FALSE;
    *freespace = space;
    return TRUE;
}

int FindLastFreeCluster(RDWRHandle handle, CLUSTER* result) {
    const std::uint32_t labels = GetLabelsInFat(handle);
    if (labels == 0) return FALSE;
    return ScanDownForFree(handle, labels, result);
}

int GetPreviousFreeCluster(RDWRHandle handle, CLUSTER cluster, CLUSTER* previous) {
    // Labels beyond the FAT are never read, whatever cluster the caller names.
    const std::uint32_t labels = GetLabelsInFat(handle);
    if (labels == 0) return FALSE;
    return ScanDownForFree(handle, cluster < labels ? cluster : labels, previous);
}

int GetFreeDiskSpace(RDWRHandle handle, std::uint32_t* length) {
    const std::uint32_t labels = GetLabelsInFat(handle);
    if (labels == 0) return FALSE;
    std::uint32_t count = 0;
    for (CLUSTER n = 2; n < labels;) {
        CLUSTER first = 0;
        if (!ScanFreeState(handle, n, labels, true, &first)) return FALSE;
        if (first >= labels) break;
        if (!ScanFreeState(handle, first, labels, false, &n)) return FALSE;
        count += n - first;
    }
    *length = count;
    return TRUE;
}

int CalculateFreeSpace(RDWRHandle handle, CLUSTER start, std::uint32_t* length) {
    const std::uint32_t labels = GetLabelsInFat(handle);
    if (labels == 0) return FALSE;
    CLUSTER end = 0;
    if (!ScanFreeState(handle, start, labels, false, &end)) return FALSE;
    *length = start < labels ? end - start : 0;
    return TRUE;
}

void ResetFreeSpaceCursor() {
    for (Cursor& cursor : cursors) cursor = Cursor{};
}

}  // namespace tidyfat
