/*
 * Resolves a path pattern to the files and directories it matches on the volume, and later finds
 * the first cluster of one such result again. The pattern is cut into components, and a recursive
 * descent lists one whole directory per step, tests each entry against the current component and
 * goes down into matching subdirectories. While a directory is listed, long-name slots are
 * gathered until the short entry behind them claims the name. A result carries a path to show and
 * a path of short names; the later lookup uses only the short one.
 */
#include "tidyfat/engine/named_files.h"

#include <array>
#include <cstring>

#include "engine/directory/dir_entry.h"
#include "engine/directory/dir_lookup.h"
#include "engine/directory/dir_traversal.h"
#include "engine/fat/fat_layout.h"
#include "engine/support/error_trace.h"
#include "engine/support/path_convert.h"
#include "engine/support/wildcard.h"
#include "engine/volume/boot_sector.h"

namespace tidyfat {
namespace {

// One entry of a directory with the names it goes by.
struct Listed {
    std::string longName;   // empty when it has none
    std::string shortName;  // "GAME~1.ISO"
    std::string shownName;  // the long name, else the short one in the case its entry asks for
    DirectoryEntry entry;
};

// Expects a code point that is not a surrogate; TakeLongName replaces lone ones first. U+00E9
// takes the second branch: 0xC0 | 3 and 0x80 | 0x29 give the bytes C3 A9.
void AppendUtf8(std::uint32_t c, std::string* out) {
    if (c < 0x80) {
        *out += static_cast<char>(c);
    } else if (c < 0x800) {
        *out += static_cast<char>(0xC0 | c >> 6);
        *out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        *out += static_cast<char>(0xE0 | c >> 12);
        *out += static_cast<char>(0x80 | (c >> 6 & 0x3F));
        *out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        *out += static_cast<char>(0xF0 | c >> 18);
        *out += static_cast<char>(0x80 | (c >> 12 & 0x3F));
        *out += static_cast<char>(0x80 | (c >> 6 & 0x3F));
        *out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

// Gathers the long-name slots of a directory and hands out the long name of
// each short entry they belong to (complete and with the entry's checksum).
struct ListingPipe {
    std::vector<Listed>* listed;
    std::array<std::array<char16_t, 13>, 20> parts{};
    // Slots the current run should have; 0 means there is no usable run.
    unsigned count = 0;
    // Bit order - 1 is set for each slot stored, so a run of 3 is complete at binary 111.
    std::uint32_t seen = 0;
    std::uint8_t checksum = 0;

    void AddLongSlot(const DirectoryEntry& entry) {
        const auto* slot = reinterpret_cast<const std::uint8_t*>(&entry);
        const unsigned order = slot[0] & 0x1F;
        // A run lies on disk with its highest slot first, and that slot carries 0x40: a first byte
        // of 0x43 opens a run of three.
        if (slot[0] & 0x40) {
            count = order;
            seen = 0;
            checksum = slot[13];
        }
        if (order == 0 || order > count || slot[13] != checksum) {
            // With count at 0 the remaining slots of the broken run fail the order test too, until
            // a slot with 0x40 opens a new one.
            count = 0;
            return;
        }
        constexpr std::array<unsigned, 13> kOffsets{1, 3, 5, 7, 9, 14, 16, 18, 20, 22, 24, 28, 30};
        for (std::size_t i = 0; i < kOffsets.size(); i++)
            parts[order - 1][i] =
                static_cast<char16_t>(slot[kOffsets[i]] | slot[kOffsets[i] + 1] << 8);
        seen |= 1U << (order - 1);
    }

    std::string TakeLongName(const DirectoryEntry& entry) {
        std::string name;
        // The checksum ties the run to this short entry; a run left behind by another entry yields
        // an empty name, not a wrong one.
        if (count != 0 && seen == (1U << count) - 1 && CalculateSFNCheckSum(&entry) == checksum) {
            std::u16string text;
            for (unsigned i = 0; i < count; i++)
                for (const char16_t c : parts[i]) {
                    // The name ends at a zero and the rest of its slot is filled with 0xFFFF; a
                    // name that fills its last slot has neither.
                    if (c == 0 || c == 0xFFFF) break;
                    text += c;
                }
            for (std::size_t i = 0; i < text.size(); i++) {
                std::uint32_t c = text[i];
                // Joins a surrogate pair: D83D DE00 becomes 0x10000 + 0xF400 + 0x200 = 0x1F600.
                if (c >= 0xD800 && c < 0xDC00 && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
                    text[i + 1] < 0xE000) {
                    c = 0x10000 + ((c - 0xD800) << 10) + (text[i + 1] - 0xDC00U);
                    i++;
                } else if (c >= 0xD800 && c < 0xE000) {
                    c = 0xFFFD;
                }
                AppendUtf8(c, &name);
            }
        }
        // Cleared whether or not the name was accepted, so that no later entry can claim the same
        // slots.
        count = 0;
        return name;
    }
};

int EntryLister(RDWRHandle handle, DirectoryPosition* pos, void** structure) {
    auto* pipe = static_cast<ListingPipe*>(*structure);
    DirectoryEntry entry{};
    if (!GetDirectory(handle, pos, &entry)) return Traced(FAIL);
    if (IsLFNEntry(entry)) {
        // A deleted slot must not reach AddLongSlot: its first byte 0xE5 has bit 0x40 set and
        // would open a false run of five.
        if (!IsDeletedLabel(entry)) pipe->AddLongSlot(entry);
        return TRUE;
    }
    if (IsDeletedLabel(entry) || IsLastLabel(entry) || IsVolumeLabel(entry) ||
        IsCurrentDir(entry) || IsPreviousDir(entry)) {
        // Such an entry ends any run in front of it, which would otherwise be offered to the next
        // short entry.
        pipe->count = 0;
        return TRUE;
    }
    Listed listed{pipe->TakeLongName(entry), {}, {}, entry};
    // Room for eight name bytes, the dot, three extension bytes and the terminating zero.
    char text[13] = {};
    ConvertEntryPath(text, entry.filename, entry.extension);
    listed.shortName = text;
    listed.shownName = listed.longName;
    if (listed.shownName.empty()) {
        // Bits 3 and 4 of byte 12: name and extension are shown in lower case.
        const std::size_t dot = listed.shortName.find('.');
        listed.shownName = listed.shortName;
        for (std::size_t i = 0; i < listed.shownName.size(); i++) {
            // Without a dot, npos makes every index count as part of the name. README.TXT with
            // only 0x08 set is shown as readme.TXT.
            const bool lower = i < dot ? (entry.NTReserved & 0x08) : (entry.NTReserved & 0x10);
            char& c = listed.shownName[i];
            if (lower && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        }
    }
    pipe->listed->push_back(std::move(listed));
    return TRUE;
}

int ListDirectory(RDWRHandle handle, CLUSTER cluster, std::vector<Listed>* listed) {
    ListingPipe pipe{listed};
    void* structure = &pipe;
    if (!TraverseSubdir(handle, cluster, EntryLister, &structure, TRUE)) return Traced(FALSE);
    return TRUE;
}

// Folds ASCII letters only; the bytes of other UTF-8 characters pass unchanged, so accented
// letters match only in the same case.
char Fold(char c) {
    return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

bool SameName(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); i++)
        if (Fold(a[i]) != Fold(b[i])) return false;
    return true;
}

// '*' any run of bytes, '?' any one byte; everything else stands for itself,
// case folded (brackets are common in file names and mean nothing here).
bool GlobMatches(const char* pattern, const char* name) {
    // The last '*' met and the place in the name where its run now ends. On a mismatch that '*'
    // takes one more byte and matching resumes behind it: "*ab" against "aab" first fails at the
    // second a, then succeeds from there.
    const char* star = nullptr;
    const char* resume = nullptr;
    while (*name) {
        if (*pattern == '*') {
            star = pattern++;
            resume = name;
        } else if (*pattern == '?' || (*pattern && Fold(*pattern) == Fold(*name))) {
            pattern++;
            name++;
        } else if (star) {
            pattern = star + 1;
            name = ++resume;
        } else {
            return false;
        }
    }
    while (*pattern == '*') pattern++;
    return *pattern == 0;
}

bool IsPattern(const std::string& component) {
    return component.find_first_of("*?") != std::string::npos;
}

// At most one dot, and a '*' only at the end of the name or the extension.
bool IsDosPattern(const std::string& pattern) {
    const std::size_t dot = pattern.find('.');
    if (dot != std::string::npos && pattern.find('.', dot + 1) != std::string::npos) return false;
    for (std::size_t i = 0; i < pattern.size(); i++)
        if (pattern[i] == '*' && i + 1 != dot && i + 1 != pattern.size()) return false;
    return true;
}

// shownName need not be compared: it is the long name, or the short one in another case, which
// folding ignores.
bool Matches(const std::string& component, const Listed& listed) {
    if (!IsPattern(component))
        return SameName(component, listed.shortName) ||
               (!listed.longName.empty() && SameName(component, listed.longName));
    if (!listed.longName.empty() && GlobMatches(component.c_str(), listed.longName.c_str()))
        return true;
    // The 8.3 name: a pattern of the DOS shape goes through the engine's own
    // matcher; another ("*[USA]*", where DOS would let the '*' take all the
    // rest) through the same rules as a long name.
    if (IsDosPattern(component))
        return MatchWildcard(component.c_str(), listed.entry.filename, listed.entry.extension) ==
               TRUE;
    return GlobMatches(component.c_str(), listed.shortName.c_str());
}

std::vector<std::string> Components(const std::string& pattern) {
    std::vector<std::string> parts;
    std::string part;
    // The added slash flushes the last component. "\games//./a*.iso" gives "games" and "a*.iso";
    // "", "/" and "." give none, which stands for the root.
    for (const char c : pattern + "/") {
        if (c == '/' || c == '\\') {
            if (!part.empty() && part != ".") parts.push_back(part);
            part.clear();
        } else {
            part += c;
        }
    }
    return parts;
}

// Follows components[at ...] from the directory `cluster`, reached as `shown`
// and `shortPath`.
int Descend(RDWRHandle handle, const std::vector<std::string>& components, std::size_t at,
            CLUSTER cluster, const std::string& shown, const std::string& shortPath,
            std::vector<NamedFile>* found) {
    std::vector<Listed> listed;
    if (!ListDirectory(handle, cluster, &listed)) return Traced(FALSE);
    const bool last = at + 1 == components.size();
    for (const Listed& entry : listed) {
        if (!Matches(components[at], entry)) continue;
        const std::string& name = entry.shownName;
        const bool directory = IsSubdirectoryEntry(entry.entry);
        if (last) {
            found->push_back({shown + "/" + name, shortPath + "/" + entry.shortName, directory});
        } else if (directory && GetFirstCluster(&entry.entry) >= 2) {
            if (!Descend(handle, components, at + 1, GetFirstCluster(&entry.entry),
                         shown + "/" + name, shortPath + "/" + entry.shortName, found))
                return Traced(FALSE);
        }
        if (!IsPattern(components[at])) break;  // names are unique in a directory
    }
    return TRUE;
}

}  // namespace

int FindNamedFiles(RDWRHandle handle, const std::string& pattern, std::vector<NamedFile>* found) {
    const std::vector<std::string> components = Components(pattern);
    if (components.empty()) {
        found->push_back({"/", "/", true, true});
        return TRUE;
    }
    if (!Descend(handle, components, 0, 0, "", "", found)) return Traced(FALSE);
    return TRUE;
}

// Reads the entry afresh through its short path on each call, so the answer holds even after the
// file's clusters were moved.
int CurrentFirstCluster(RDWRHandle handle, const NamedFile& file, CLUSTER* first) {
    if (file.root) {
        *first = GetFatLabelSize(handle) == FAT32 ? GetFAT32RootCluster(handle) : 0;
        // On FAT12/16 the root has no cluster and 0 is the valid answer; on FAT32 a 0 is a
        // failure.
        return *first != 0 || GetFatLabelSize(handle) != FAT32 ? TRUE : Traced(FALSE);
    }
    DirectoryPosition pos{};
    const int located = LocatePathPosition(handle, file.shortPath.c_str(), &pos);
    if (located == FAIL) return Traced(FALSE);
    // Here the lookup ran but did not find the path, so this function supplies the error code
    // itself.
    if (located == FALSE) return TracedError(FTE_FILESYSTEM_BAD, FALSE);
    DirectoryEntry entry{};
    if (!GetDirectory(handle, &pos, &entry)) return Traced(FALSE);
    *first = GetFirstCluster(&entry);
    return TRUE;
}

}  // namespace tidyfat
