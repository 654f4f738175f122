#include "engine/directory/path_trace.h"

#include <cstring>

#include "engine/directory/dir_traversal.h"
#include "engine/directory/root_dir.h"
#include "engine/fat/fat_access.h"
#include "engine/fat/fat_layout.h"
#include "engine/relocation/dir_references.h"
#include "engine/relocation/fat_references.h"
#include "engine/support/engine_alloc.h"
#include "engine/support/engine_assert.h"
#include "engine/support/error_trace.h"
#include "engine/support/path_convert.h"
#include "engine/volume/boot_sector.h"

namespace tidyfat {
namespace {

constexpr CLUSTER kNoParent = 0xFFFFFFFF;

// The first cluster of the chain that holds `cluster`, found by walking back
// through the FAT reference table. An entry of the table whose cluster no longer
// has the label it was recorded for is out of date (the cluster it names has no
// predecessor). TRUE, or FALSE on failure and (FTE_FILESYSTEM_BAD) for a chain
// that loops backwards.
int FindChainStart(RDWRHandle handle, CLUSTER cluster, CLUSTER* first) {
    const std::uint32_t labels = GetLabelsInFat(handle);
    if (labels == 0) return Traced(FALSE);
    if (cluster < 2 || cluster >= labels) return TracedError(FTE_FILESYSTEM_BAD, FALSE);
    CLUSTER current = cluster;
    for (std::uint32_t steps = 0; steps < labels; steps++) {
        CLUSTER previous = 0;
        if (!FindClusterInFAT(handle, current, &previous)) return Traced(FALSE);
        if (previous < 2 || previous >= labels) {
            *first = current;
            return TRUE;
        }
        CLUSTER label = 0;
        if (!GetNthCluster(handle, previous, &label)) return Traced(FALSE);
        if (label != current) {
            *first = current;
            return TRUE;
        }
        current = previous;
    }
    return TracedError(FTE_FILESYSTEM_BAD, FALSE);
}

// The FAT32 root directory's first cluster; 0 on FAT12 and FAT16, whose root is
// the fixed area. FAIL when the FAT type cannot be determined.
int GetRootClusterOfType(RDWRHandle handle, CLUSTER* root) {
    const int labelsize = GetFatLabelSize(handle);
    if (labelsize == 0) return Traced(FAIL);
    *root = 0;
    if (labelsize != FAT32) return TRUE;
    *root = GetFAT32RootCluster(handle);
    if (*root == 0) return Traced(FAIL);
    return TRUE;
}

struct PointingPipe {
    CLUSTER firstcluster;
    DirectoryPosition* pos;
    std::int16_t found;
};

// The dot entries name directories too, but never as the entry of a file of
// this directory: they are passed over with deleted and long-name slots.
int PointingPositionFinder(RDWRHandle handle, DirectoryPosition* pos, void** structure) {
    auto* pipe = static_cast<PointingPipe*>(*structure);
    DirectoryEntry entry;
    if (!GetDirectory(handle, pos, &entry)) return Traced(FAIL);
    if (IsDeletedLabel(entry) || IsLFNEntry(entry) || IsCurrentDir(entry) || IsPreviousDir(entry))
        return TRUE;
    if (GetFirstCluster(&entry) != pipe->firstcluster) return TRUE;
    *pipe->pos = *pos;
    pipe->found = TRUE;
    return FALSE;
}

}  // namespace

int AddToFrontOfString(char* string, std::size_t size, const char* front) {
    FTE_ASSERT(string != nullptr && front != nullptr);
    const std::size_t length = std::strlen(string);
    const std::size_t frontlength = std::strlen(front);
    if (length + frontlength + 1 > size) return Traced(FALSE);
    std::memmove(string + frontlength, string, length + 1);
    std::memcpy(string, front, frontlength);
    return TRUE;
}

CLUSTER GetSurroundingCluster(RDWRHandle handle, const DirectoryPosition* pos) {
    FTE_ASSERT(pos != nullptr);
    if (IsRootDirPosition(handle, pos) != FALSE) return Traced(CLUSTER{0});
    const CLUSTER cluster = DataSectorToCluster(handle, pos->sector);
    if (cluster == 0) return Traced(CLUSTER{0});
    CLUSTER first = 0;
    if (!FindChainStart(handle, cluster, &first)) return Traced(CLUSTER{0});
    return first;
}

int FindPointingPosition(RDWRHandle handle, CLUSTER parentcluster, CLUSTER cluster,
                         DirectoryPosition* pos) {
    FTE_ASSERT(pos != nullptr);
    PointingPipe pipe{cluster, pos, FALSE};
    void* context = &pipe;
    if (!TraverseSubdir(handle, parentcluster, PointingPositionFinder, &context, TRUE))
        return Traced(FALSE);
    if (!pipe.found) return TracedError(FTE_FILESYSTEM_BAD, FALSE);
    return TRUE;
}

int TraceFullPathName(RDWRHandle handle, const DirectoryPosition* pos, char* result,
                      std::size_t resultsize) {
    FTE_ASSERT(pos != nullptr && result != nullptr && resultsize > 0);
    result[0] = '\0';
    CLUSTER rootcluster = 0;
    if (GetRootClusterOfType(handle, &rootcluster) != TRUE) return Traced(FALSE);
    const std::uint32_t labels = GetLabelsInFat(handle);
    if (labels == 0) return Traced(FALSE);

    DirectoryPosition working = *pos;
    // Every step climbs into another directory; more steps than the volume has
    // clusters means the tree loops.
    for (std::uint32_t step = 0; step <= labels; step++) {
        DirectoryEntry entry;
        if (!GetDirectory(handle, &working, &entry)) return Traced(FALSE);
        char component[14];
        ConvertEntryPath(component, entry.filename, entry.extension);
        if (step > 0) std::strcat(component, "\\");
        if (!AddToFrontOfString(result, resultsize, component)) return Traced(FALSE);

        const int inroot = IsRootDirPosition(handle, &working);
        if (inroot == FAIL) return Traced(FALSE);
        if (inroot == TRUE) {
            if (!AddToFrontOfString(result, resultsize, "\\")) return Traced(FALSE);
            return TRUE;
        }
        const CLUSTER surrounding = GetSurroundingCluster(handle, &working);
        if (surrounding == 0) return Traced(FALSE);
        // The FAT32 root is a chain like any other directory, known by the
        // root cluster of the boot sector; it has no ".." to climb by.
        if (surrounding == rootcluster) {
            if (!AddToFrontOfString(result, resultsize, "\\")) return Traced(FALSE);
            return TRUE;
        }
        const CLUSTER parent = LocatePreviousDir(handle, surrounding);
        if (parent == kNoParent) return Traced(FALSE);
        if (!FindPointingPosition(handle, parent, surrounding, &working)) return Traced(FALSE);
    }
    return TracedError(FTE_FILESYSTEM_BAD, FALSE);
}

int GetSurroundingFile(RDWRHandle handle, CLUSTER cluster, DirectoryPosition* result) {
    FTE_ASSERT(result != nullptr);
    if (cluster == 0) return Traced(FALSE);
    CLUSTER first = 0;
    if (!FindChainStart(handle, cluster, &first)) return Traced(FAIL);
    std::int16_t found = FALSE;
    if (!FindClusterInDirectories(handle, first, result, &found)) return Traced(FAIL);
    return found ? TRUE : FALSE;
}

int TraceClusterPathName(RDWRHandle handle, CLUSTER cluster, char* result, std::size_t resultsize) {
    DirectoryPosition position{};
    if (GetSurroundingFile(handle, cluster, &position) != TRUE) return Traced(FALSE);
    if (!TraceFullPathName(handle, &position, result, resultsize)) return Traced(FALSE);
    return TRUE;
}

int TracePreviousDir(RDWRHandle handle, const DirectoryPosition* thisPos,
                     DirectoryPosition* previousPos) {
    FTE_ASSERT(thisPos != nullptr && previousPos != nullptr);
    const int inroot = IsRootDirPosition(handle, thisPos);
    if (inroot == FAIL) return Traced(FAIL);
    if (inroot == TRUE) return FALSE;
    CLUSTER rootcluster = 0;
    if (GetRootClusterOfType(handle, &rootcluster) != TRUE) return Traced(FAIL);
    const CLUSTER surrounding = GetSurroundingCluster(handle, thisPos);
    if (surrounding == 0) return Traced(FAIL);
    if (surrounding == rootcluster) return FALSE;
    const CLUSTER parent = LocatePreviousDir(handle, surrounding);
    if (parent == kNoParent) return Traced(FALSE);
    if (!FindPointingPosition(handle, parent, surrounding, previousPos)) return Traced(FAIL);
    return TRUE;
}

}  // namespace tidyfat
