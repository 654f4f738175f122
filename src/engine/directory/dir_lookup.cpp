/*
 * Finds, counts and visits directory entries by slot number, by 8.3 name, by path or by wildcard,
 * starting from a directory's first cluster, with 0 for the root. Apart from a direct calculation
 * for the fixed root, searches run through TraverseSubdir, which calls a small callback per entry.
 * The callback shares a pipe structure with its caller and returns TRUE to go on, FALSE to stop or
 * FAIL. A search stopped early still counts as a successful traversal, so the outcome is read from
 * the pipe. Paths are resolved one component at a time, and the wildcard walk resolves its
 * directory part that way first.
 */
#include "engine/directory/dir_lookup.h"

#include <cstring>
#include <memory>

#include "engine/directory/root_dir.h"
#include "engine/fat/fat_layout.h"
#include "engine/support/engine_alloc.h"
#include "engine/support/engine_assert.h"
#include "engine/support/error_trace.h"
#include "engine/support/path_convert.h"
#include "engine/support/text_compare.h"
#include "engine/support/wildcard.h"

namespace tidyfat {
namespace {

// Names are compared as they lie on disk: 8 and 3 space-padded bytes with no terminator, so each
// comparison needs an explicit length.
constexpr std::size_t kNameBytes = 8;
constexpr std::size_t kExtensionBytes = 3;

bool IsSeparator(char c) {
    return c == '\\' || c == '/';
}

const char* SkipSeparators(const char* text) {
    while (IsSeparator(*text)) text++;
    return text;
}

// The counter holds the number of slots already passed; pos is the caller's and is written only
// when slot n is reached.
struct NthSlotPipe {
    std::uint32_t n;
    std::uint32_t counter;
    DirectoryPosition* pos;
};

// Slots count from 0 and long-name entries count too. For n = 2 the first two calls raise the
// counter to 2 and the third stores its position and stops.
int NthSlotFinder(RDWRHandle, DirectoryPosition* pos, void** structure) {
    auto* pipe = static_cast<NthSlotPipe*>(*structure);
    if (pipe->counter == pipe->n) {
        *pipe->pos = *pos;
        return FALSE;
    }
    pipe->counter++;
    return TRUE;
}

struct NameExistsPipe {
    const char* filename;
    const char* extension;
    std::int16_t exists;
};

// Ignores case, unlike FilePositionFinder. Long-name entries are passed over because their bytes
// at the name offsets are pieces of a long name, not an 8.3 name.
int NameExistsFinder(RDWRHandle handle, DirectoryPosition* pos, void** structure) {
    auto* pipe = static_cast<NameExistsPipe*>(*structure);
    DirectoryEntry entry;
    if (!GetDirectory(handle, pos, &entry)) return Traced(FAIL);
    if (IsLFNEntry(entry)) return TRUE;
    // The caller's name comes first: it holds no zero byte, so the comparison
    // always runs over all the bytes of the entry's name.
    if (strnicmp(pipe->extension, entry.extension, kExtensionBytes) == 0 &&
        strnicmp(pipe->filename, entry.filename, kNameBytes) == 0) {
        pipe->exists = TRUE;
        return FALSE;
    }
    return TRUE;
}

struct LocatePipe {
    const char* filename;
    const char* extension;
    std::int16_t found;
    DirectoryPosition* result;
};

// Compares byte for byte, so the caller must give the name exactly as stored, with its case and
// padding.
int FilePositionFinder(RDWRHandle handle, DirectoryPosition* pos, void** structure) {
    auto* pipe = static_cast<LocatePipe*>(*structure);
    DirectoryEntry entry;
    if (!GetDirectory(handle, pos, &entry)) return Traced(FAIL);
    if (std::memcmp(entry.filename, pipe->filename, kNameBytes) == 0 &&
        std::memcmp(entry.extension, pipe->extension, kExtensionBytes) == 0) {
        *pipe->result = *pos;
        pipe->found = TRUE;
        return FALSE;
    }
    return TRUE;
}

// The on-disk form of the path component at `component`. The "." and ".."
// components are looked up as the entries of those names; any other component
// beginning with a dot names no entry a short name can carry: FALSE.
bool ComponentName(const char* component, char* filename, char* extension) {
    // The length stops at the separator, so "..\DOS" gives 2 here and is still recognized as the
    // ".." component.
    const std::size_t length = std::strcspn(component, "\\/");
    if (component[0] != '.') {
        ConvertUserPath(component, filename, extension);
        return true;
    }
    const bool dot = length == 1;
    const bool dotdot = length == 2 && component[1] == '.';
    if (!dot && !dotdot) return false;
    std::memset(filename, ' ', kNameBytes);
    std::memset(extension, ' ', kExtensionBytes);
    filename[0] = '.';
    if (dotdot) filename[1] = '.';
    return true;
}

struct CountPipe {
    std::int32_t count;
    std::uint8_t attribute;
};

// Long-name entries count whatever the filter, and 0xFF counts every entry visited. Otherwise one
// shared attribute bit is enough: filter 0x12 counts a hidden file (0x02) but not one with only
// the archive bit (0x20).
int EntryCounter(RDWRHandle handle, DirectoryPosition* pos, void** structure) {
    auto* pipe = static_cast<CountPipe*>(*structure);
    DirectoryEntryBuffer entry{AllocateDirectoryEntry()};
    if (!entry) return Traced(FAIL);
    if (!GetDirectory(handle, pos, entry.get())) return Traced(FAIL);
    if (IsLFNEntry(*entry) || pipe->attribute == 0xFF || (entry->attribute & pipe->attribute) != 0)
        pipe->count++;
    return TRUE;
}

// Carries the caller's own context beside its callback, since the traversal's context pointer is
// taken up by this structure.
struct WildcardPipe {
    const char* wildcard;
    DirectoryWalkCallback func;
    void** structure;
};

// The callback's result is dropped, so it can neither end the walk nor report a failure by
// returning; it has to record either in its own structure.
int WildcardWalker(RDWRHandle handle, DirectoryPosition* pos, void** structure) {
    auto* pipe = static_cast<WildcardPipe*>(*structure);
    DirectoryEntry entry;
    if (!GetDirectory(handle, pos, &entry)) return Traced(FAIL);
    if (IsLFNEntry(entry) || IsCurrentDir(entry) || IsPreviousDir(entry)) return TRUE;
    if (MatchWildcard(pipe->wildcard, entry.filename, entry.extension))
        (void)pipe->func(handle, pos, pipe->structure);
    return TRUE;
}

}  // namespace

// FALSE means failure only. A slot that does not exist gives TRUE and leaves *result untouched, so
// the caller must preset it to {0, 0} to tell the two apart.
int GetNthDirectoryPosition(RDWRHandle handle, CLUSTER cluster, std::uint32_t n,
                            DirectoryPosition* result) {
    FTE_ASSERT(result != nullptr);
    const int labelsize = GetFatLabelSize(handle);
    if (labelsize == 0) return Traced(FALSE);
    // The FAT12/16 root is a fixed area, so the slot's position is computed directly; other
    // directories are cluster chains and have to be walked.
    if (cluster == 0 && labelsize != FAT32) {
        const std::uint16_t entries = GetRootDirEntryCount(handle);
        if (entries == 0) return Traced(FALSE);
        // Beyond the fixed root lies the data area: no slot of the root.
        if (n >= entries) return TRUE;
        DirectoryPosition pos{};
        // The cast loses nothing: n is below a 16-bit entry count here.
        if (!GetRootDirPosition(handle, static_cast<std::uint16_t>(n), &pos)) return Traced(FALSE);
        DirectoryEntryBuffer entry{AllocateDirectoryEntry()};
        if (!entry) return Traced(FALSE);
        if (!GetDirectory(handle, &pos, entry.get())) return Traced(FALSE);
        // A never-used slot is treated like a missing one.
        if (!IsLastLabel(*entry)) *result = pos;
        return TRUE;
    }
    NthSlotPipe pipe{n, 0, result};
    void* context = &pipe;
    if (!TraverseSubdir(handle, cluster, NthSlotFinder, &context, TRUE)) return Traced(FALSE);
    return TRUE;
}

// Sectors count from 0 within the directory: n = 3 asks for slot 48, the first entry of the fourth
// sector. The buffer must have room for a whole sector.
int GetNthDirectorySector(RDWRHandle handle, CLUSTER cluster, std::uint32_t n, char* sector) {
    FTE_ASSERT(sector != nullptr);
    // Slot 16 x n must be a slot number; no directory holds that many anyway.
    if (n > 0xFFFFFFFFu / ENTRIES_PER_SECTOR) return Traced(FALSE);
    DirectoryPosition pos{0, 0};
    if (!GetNthDirectoryPosition(handle, cluster, n * ENTRIES_PER_SECTOR, &pos))
        return Traced(FALSE);
    // The preset survived, so the directory has no such slot; reading on would fetch sector 0 of
    // the volume.
    if (pos.sector == 0) return Traced(FALSE);
    if (ReadSectors(handle, 1, pos.sector, sector) == -1) return Traced(FALSE);
    return TRUE;
}

// TRUE, FALSE or FAIL; test for FAIL explicitly, as a plain truth test does not separate the
// three.
int LoFileNameExists(RDWRHandle handle, CLUSTER firstcluster, const char* filename,
                     const char* extension) {
    FTE_ASSERT(filename != nullptr && extension != nullptr);
    NameExistsPipe pipe{filename, extension, FALSE};
    void* context = &pipe;
    if (!TraverseSubdir(handle, firstcluster, NameExistsFinder, &context, TRUE))
        return Traced(FAIL);
    return pipe.exists;
}

// On FALSE or FAIL from the search, *pos may not be relied on; only TRUE says that it was set.
int LocateFilePosition(RDWRHandle handle, CLUSTER firstcluster, const char* filename,
                       const char* extension, DirectoryPosition* pos) {
    FTE_ASSERT(filename != nullptr && extension != nullptr && pos != nullptr);
    LocatePipe pipe{filename, extension, FALSE, pos};
    void* context = &pipe;
    if (!TraverseSubdir(handle, firstcluster, FilePositionFinder, &context, FALSE))
        return Traced(FAIL);
    return pipe.found;
}

// TRUE with *pos set, FALSE when the path names nothing, or FAIL. The result is gathered in a
// local, so *pos changes only on success.
int LocateRelPathPosition(RDWRHandle handle, const char* relpath, CLUSTER firstcluster,
                          DirectoryPosition* pos) {
    FTE_ASSERT(relpath != nullptr && pos != nullptr);
    // The path stays relative to firstcluster even with a leading separator.
    const char* component = SkipSeparators(relpath);
    // An empty path, or one of separators only, names no entry: the root has none.
    if (*component == '\0') return FALSE;

    DirectoryEntryBuffer entry{AllocateDirectoryEntry()};
    if (!entry) return Traced(FAIL);
    CLUSTER current = firstcluster;
    DirectoryPosition found{};
    for (;;) {
        char filename[kNameBytes];
        char extension[kExtensionBytes];
        if (!ComponentName(component, filename, extension)) return FALSE;
        const int located = LocateFilePosition(handle, current, filename, extension, &found);
        if (located == FAIL) return Traced(FAIL);
        if (located == FALSE) return FALSE;

        // Runs of separators count as one and a trailing one is ignored. With "DOS\EDIT.COM" the
        // first round finds DOS and goes down to its cluster; the second finds EDIT.COM with
        // nothing behind it and ends the loop.
        component = SkipSeparators(component + std::strcspn(component, "\\/"));
        const bool last = *component == '\0';
        if (!GetDirectory(handle, &found, entry.get())) return Traced(FAIL);
        const CLUSTER first = GetFirstCluster(entry.get());
        if (first == 0) return FALSE;
        // Leaves before the directory test below, because the last component may be a file.
        if (last) break;
        // Only a directory has entries to look further in; the data of a file
        // read as directory slots could match anything.
        if (IsLFNEntry(*entry) || (entry->attribute & FA_DIREC) == 0) return FALSE;
        current = first;
    }
    *pos = found;
    return TRUE;
}

int LocatePathPosition(RDWRHandle handle, const char* abspath, DirectoryPosition* pos) {
    return LocateRelPathPosition(handle, abspath, 0, pos);
}

// Returns -1 on failure, which no count can equal; the filter works as in EntryCounter.
std::int32_t low_dircount(RDWRHandle handle, CLUSTER cluster, std::uint8_t attribute) {
    CountPipe pipe{0, attribute};
    void* context = &pipe;
    if (!TraverseSubdir(handle, cluster, EntryCounter, &context, TRUE)) return Traced(-1);
    return pipe.count;
}

// TRUE means the walk was completed, even if nothing matched; FALSE means the directory part was
// not found or is no directory.
int WalkWildcardPath(RDWRHandle handle, const char* path, CLUSTER firstcluster,
                     DirectoryWalkCallback func, void** structure) {
    FTE_ASSERT(path != nullptr && func != nullptr);
    const char* lastseparator = nullptr;
    for (const char* p = path; *p != '\0'; p++)
        if (IsSeparator(*p)) lastseparator = p;

    CLUSTER directory = firstcluster;
    // "DOS\*.COM" splits into the directory "DOS" and the pattern "*.COM". With no separator, or
    // only a leading one, the pattern applies to firstcluster itself.
    const char* wildcard = lastseparator ? lastseparator + 1 : path;
    if (lastseparator != nullptr && lastseparator != path) {
        const auto length = static_cast<std::size_t>(lastseparator - path);
        // The copy with its terminator is limited to 65535 bytes; a longer directory part fails
        // before anything is allocated.
        if (length + 1 > 0xFFFF) return Traced(FAIL);
        std::unique_ptr<char, FTEFreeDeleter> part{
            static_cast<char*>(FTEAlloc(static_cast<unsigned>(length + 1)))};
        if (!part) return Traced(FAIL);
        std::memcpy(part.get(), path, length);
        part.get()[length] = '\0';

        DirectoryPosition pos{};
        const int located = LocateRelPathPosition(handle, part.get(), firstcluster, &pos);
        if (located == FAIL) return Traced(FAIL);
        if (located == FALSE) return FALSE;
        DirectoryEntryBuffer entry{AllocateDirectoryEntry()};
        if (!entry) return Traced(FAIL);
        if (!GetDirectory(handle, &pos, entry.get())) return Traced(FAIL);
        // A file's data are no directory slots.
        if (IsLFNEntry(*entry) || (entry->attribute & FA_DIREC) == 0) return FALSE;
        directory = GetFirstCluster(entry.get());
        if (directory == 0) return TRUE;
    }

    WildcardPipe pipe{wildcard, func, structure};
    void* context = &pipe;
    if (!TraverseSubdir(handle, directory, WildcardWalker, &context, TRUE)) return Traced(FAIL);
    return TRUE;
}

}  // namespace tidyfat
