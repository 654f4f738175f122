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

// Where the next FindNextFreeSpace starts; 0 = from the search start. The
// cursor belongs to the volume that set it last: on any other it reads as 0.
CLUSTER CurrentFreeSpace = 0;
std::uint64_t cursorOwner = 0;

void SetCursor(RDWRHandle handle, CLUSTER position) {
    CurrentFreeSpace = position;
    cursorOwner = VolumeIdentity(handle);
}

void ReleaseVolumeCursor(RDWRHandle handle) {
    if (cursorOwner == VolumeIdentity(handle)) ResetFreeSpaceCursor();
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
    CLUSTER from = cursorOwner == VolumeIdentity(handle) ? CurrentFreeSpace : 0;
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
    CurrentFreeSpace = 0;
    cursorOwner = 0;
}

}  // namespace tidyfat
