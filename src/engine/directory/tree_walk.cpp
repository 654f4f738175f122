#include "engine/directory/tree_walk.h"

#include <memory>

#include "engine/fat/fat_access.h"
#include "engine/support/engine_alloc.h"
#include "engine/support/engine_assert.h"
#include "engine/support/error_trace.h"
#include "engine/volume/boot_sector.h"

namespace tidyfat {
namespace {

// One level above the directory being scanned: the parent's first cluster and
// the number of the parent's subdirectory entry through which the walk went down.
struct StackElement {
    std::uint32_t cluster;
    std::uint32_t index;
};

constexpr unsigned kStackBytes = 1024;
static_assert(sizeof(StackElement) * MAX_DIRECTORY_DEPTH == kStackBytes);

void PushDirectoryEntry(StackElement* stack, std::int16_t* top, const StackElement* element) {
    FTE_ASSERT(*top >= 0 && *top < static_cast<std::int16_t>(MAX_DIRECTORY_DEPTH));
    stack[*top] = *element;
    ++*top;
}

void PopDirectoryEntry(StackElement* stack, std::int16_t* top, StackElement* element) {
    FTE_ASSERT(*top > 0);
    --*top;
    *element = stack[*top];
}

struct WalkPipeStruct {
    DirectoryWalkCallback func;
    void** structure;
    std::int16_t stop;
};

// Passes a slot to the caller's callback and holds it to the three answers the
// tree walk accepts.
int ActionWalker(RDWRHandle handle, DirectoryPosition* pos, void** buffer) {
    auto* pipe = static_cast<WalkPipeStruct*>(*buffer);
    switch (pipe->func(handle, pos, pipe->structure)) {
        case TRUE:
            return TRUE;
        case FALSE:
            pipe->stop = TRUE;
            return FALSE;
        case FAIL:
            return Traced(FAIL);
        default:
            return FAIL;
    }
}

struct NthSubdirPipe {
    std::uint32_t n;
    std::uint32_t counter;
    DirectoryPosition* pos;
};

int SubdirGetter(RDWRHandle handle, DirectoryPosition* pos, void** structure) {
    auto* pipe = static_cast<NthSubdirPipe*>(*structure);
    DirectoryEntry entry;
    if (!GetDirectory(handle, pos, &entry)) return Traced(FAIL);
    if (!IsSubdirectoryEntry(entry)) return TRUE;
    if (pipe->counter == pipe->n) {
        *pipe->pos = *pos;
        return FALSE;
    }
    pipe->counter++;
    return TRUE;
}

// TRUE when a subdirectory entry's first cluster is a cluster of the volume the
// walk can enter; FALSE for free, bad, end-of-chain and out-of-range values;
// FAIL on failure.
int NamesDirectoryCluster(RDWRHandle handle, CLUSTER first) {
    const CLUSTER reduced = first & 0x0FFFFFFF;
    if (first == 0 || reduced == FREE_CLUSTER_LABEL || reduced == BAD_CLUSTER_LABEL ||
        reduced == END_OF_CHAIN_LABEL)
        return FALSE;
    const int valid = IsLabelValid(handle, first);
    if (valid == FAIL) return Traced(FAIL);
    return valid;
}

}  // namespace

int GetNthSubDirectoryPosition(RDWRHandle handle, CLUSTER cluster, std::uint32_t n,
                               DirectoryPosition* result) {
    FTE_ASSERT(result != nullptr);
    NthSubdirPipe pipe{n, 0, result};
    void* context = &pipe;
    if (!TraverseSubdir(handle, cluster, SubdirGetter, &context, TRUE)) return Traced(FALSE);
    return TRUE;
}

int WalkDirectoryTree(RDWRHandle handle, DirectoryWalkCallback func, void** structure) {
    FTE_ASSERT(func != nullptr);
    WalkPipeStruct pipe{func, structure, FALSE};
    void* context = &pipe;
    if (!TraverseRootDir(handle, ActionWalker, &context, TRUE)) return Traced(FALSE);
    if (pipe.stop) return TRUE;

    std::unique_ptr<void, FTEFreeDeleter> block{FTEAlloc(kStackBytes)};
    if (!block) return Traced(FALSE);
    auto* stack = static_cast<StackElement*>(block.get());
    // In a sound tree every directory entered owns clusters no other directory
    // owns; entering more directories than the volume has clusters means the
    // tree shares directories between parents, and the walk would not end soon.
    const std::uint32_t labels = GetLabelsInFat(handle);
    if (labels == 0) return Traced(FALSE);
    const std::uint32_t maxentered = labels - 2;
    std::uint32_t entered = 0;

    std::int16_t top = 0;
    CLUSTER cluster = 0;        // the directory being scanned
    std::uint32_t current = 0;  // the number of its next subdirectory entry
    for (;;) {
        DirectoryPosition pos{0, 0};
        if (!GetNthSubDirectoryPosition(handle, cluster, current, &pos)) return Traced(FALSE);
        if (pos.sector == 0 && pos.offset == 0) {
            // No subdirectory left here: back to the parent's next one.
            if (top == 0) return TRUE;
            StackElement parent{};
            PopDirectoryEntry(stack, &top, &parent);
            cluster = parent.cluster;
            current = parent.index + 1;
            continue;
        }

        DirectoryEntry entry;
        if (!GetDirectory(handle, &pos, &entry)) return Traced(FALSE);
        const CLUSTER first = GetFirstCluster(&entry);
        const int enter = NamesDirectoryCluster(handle, first);
        if (enter == FAIL) return Traced(FALSE);
        if (enter == FALSE) {
            // The entry leads nowhere; its siblings and their trees are still walked.
            current++;
            continue;
        }
        if (top == static_cast<std::int16_t>(MAX_DIRECTORY_DEPTH)) return Traced(FALSE);
        if (++entered > maxentered) return TracedError(FTE_FILESYSTEM_BAD, FALSE);
        const StackElement here{cluster, current};
        PushDirectoryEntry(stack, &top, &here);
        cluster = first;
        current = 0;
        if (!TraverseSubdir(handle, cluster, ActionWalker, &context, TRUE)) return Traced(FALSE);
        if (pipe.stop) return TRUE;
    }
}

}  // namespace tidyfat
