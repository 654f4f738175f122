#include "engine/directory/dir_entry.h"

#include <cstring>

#include "engine/support/engine_assert.h"

namespace tidyfat {

CLUSTER GetFirstCluster(const DirectoryEntry* entry) {
    FTE_ASSERT(entry != nullptr);
    return CLUSTER{entry->firstclustHi} * 65536 + entry->firstclustLo;
}

void SetFirstCluster(CLUSTER cluster, DirectoryEntry* entry) {
    FTE_ASSERT(entry != nullptr);
    entry->firstclustLo = static_cast<std::uint16_t>(cluster & 0xFFFF);
    entry->firstclustHi = static_cast<std::uint16_t>(cluster / 65536);
}

bool IsLastLabel(const DirectoryEntry& entry) {
    return static_cast<unsigned char>(entry.filename[0]) == LASTLABEL;
}

bool IsDeletedLabel(const DirectoryEntry& entry) {
    return static_cast<unsigned char>(entry.filename[0]) == DELETEDLABEL;
}

bool IsLFNEntry(const DirectoryEntry& entry) {
    return entry.attribute == FA_LFN;
}

bool IsCurrentDir(const DirectoryEntry& entry) {
    return entry.filename[0] == '.' && entry.filename[1] == ' ';
}

bool IsPreviousDir(const DirectoryEntry& entry) {
    return entry.filename[0] == '.' && entry.filename[1] == '.' && entry.filename[2] == ' ';
}

bool IsVolumeLabel(const DirectoryEntry& entry) {
    return !IsLFNEntry(entry) && !IsDeletedLabel(entry) && (entry.attribute & FA_LABEL) != 0;
}

// The directory bit decides, as fsck.fat and the moves of the engine read it:
// an entry with the volume-label bit beside it is still a directory whose
// entries own clusters, and a walk that skipped it would lose them.
bool IsSubdirectoryEntry(const DirectoryEntry& entry) {
    return !IsLFNEntry(entry) && (entry.attribute & FA_DIREC) != 0 && !IsDeletedLabel(entry) &&
           !IsCurrentDir(entry) && !IsPreviousDir(entry);
}

std::uint32_t EntryLength(const DirectoryEntry* entry) {
    FTE_ASSERT(entry != nullptr);
    std::uint32_t count = 1;
    while (IsLFNEntry(*entry)) {
        entry++;
        count++;
    }
    return count;
}

std::uint8_t CalculateSFNCheckSum(const DirectoryEntry* entry) {
    FTE_ASSERT(entry != nullptr);
    unsigned char name[11];
    std::memcpy(name, entry->filename, 8);
    std::memcpy(name + 8, entry->extension, 3);
    unsigned sum = 0;
    for (const unsigned char byte : name) sum = (((sum & 1) << 7) + (sum >> 1) + byte) & 0xFF;
    return static_cast<std::uint8_t>(sum);
}

}  // namespace tidyfat
