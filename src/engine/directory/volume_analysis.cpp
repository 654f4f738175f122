/*
 * Builds a picture of a FAT volume: its geometry, a state for each cluster, counts of files,
 * directories and free runs, and the entries that lie in pieces. A linear pass over the FAT first
 * gives the clusters a state from their labels alone; the directory walk then reads the chain of
 * each entry that has one and refines those states. Both passes share one context, whose maps tie
 * directory clusters to their directory and each directory to its path. The walk passes a
 * directory's own entry before its slots, so the maps are filled by the time a slot is looked up.
 */
#include "tidyfat/engine/analysis.h"

#include <array>
#include <cstring>
#include <unordered_map>

#include "engine/directory/dir_entry.h"
#include "engine/directory/dir_traversal.h"
#include "engine/directory/tree_walk.h"
#include "engine/fat/chain_walk.h"
#include "engine/fat/fat_access.h"
#include "engine/fat/fat_layout.h"
#include "engine/support/error_trace.h"
#include "engine/volume/boot_sector.h"

namespace tidyfat {
namespace {

// Gathers the long-name slots in front of a short entry and gives the name
// they spell when they belong to it (complete, and with its checksum).
class LongNameCollector {
  public:
    // Clearing the count and the bit set is enough: parts_ and checksum_ may keep old data,
    // because with count_ at 0 a slot that does not start a new group is refused.
    void Reset() {
        count_ = 0;
        seen_ = 0;
    }

    // Long-name slots lie on disk in descending order, so the first one met carries 0x40 and the
    // highest number. A first byte of 0x43 starts a group of 3 and fills part 2; slots 2 and 1
    // must follow with the same checksum, or the whole group is dropped.
    void Add(const std::uint8_t* slot) {
        const unsigned order = slot[0] & 0x1F;
        if (slot[0] & 0x40) {  // the group's first slot holds the name's last part
            Reset();
            count_ = order;
            checksum_ = slot[13];
        }
        if (order == 0 || order > count_ || slot[13] != checksum_) {
            Reset();
            return;
        }
        auto& part = parts_[order - 1];
        // Byte offsets of the 13 UTF-16 units in a slot, stored low byte first; the gaps are the
        // attribute, type, checksum and first-cluster fields.
        constexpr std::array<unsigned, 13> kOffsets{1, 3, 5, 7, 9, 14, 16, 18, 20, 22, 24, 28, 30};
        for (std::size_t i = 0; i < kOffsets.size(); i++)
            part[i] = static_cast<char16_t>(slot[kOffsets[i]] | slot[kOffsets[i] + 1] << 8);
        seen_ |= 1U << (order - 1);
    }

    // The long name of the short entry, or empty when it has none.
    [[nodiscard]] std::u16string Take(const DirectoryEntry& entry) {
        // With count_ 3 the mask is (1 << 3) - 1 = 7, so parts 1, 2 and 3 must all have been seen.
        const bool complete = count_ != 0 && seen_ == (1U << count_) - 1;
        const bool matches = complete && CalculateSFNCheckSum(&entry) == checksum_;
        std::u16string name;
        if (matches) {
            for (unsigned i = 0; i < count_; i++)
                for (const char16_t c : parts_[i]) {
                    // Ends only the current part: a zero closes a name shorter than its slots, and
                    // 0xFFFF pads the rest.
                    if (c == 0 || c == 0xFFFF) break;
                    name += c;
                }
        }
        Reset();
        return name;
    }

  private:
    std::array<std::array<char16_t, 13>, 20> parts_{};
    unsigned count_ = 0;
    std::uint32_t seen_ = 0;
    std::uint8_t checksum_ = 0;
};

// Context of the walks.
struct AnalysisPipe {
    VolumeAnalysis* analysis;
    const NameReader* names;
    // Clusters + 2, one past the highest cluster number: with 100 clusters the numbers run from 2
    // to 101 and this is 102.
    CLUSTER labels;
    SECTOR dataStart;
    std::unordered_map<CLUSTER, CLUSTER> directoryOf;  // directory cluster -> its first cluster
    std::unordered_map<CLUSTER, std::string> pathOf;   // first cluster -> path; root 0 -> ""
    LongNameCollector longName;
    CLUSTER slotsOf = 0;  // the directory the slots came from so far
    // Scratch space that holds only the chain read last; each ReadChain clears it.
    std::vector<CLUSTER> chain;
    // The cluster the next FAT label belongs to. FatScanner counts it up itself, so it relies on
    // being called once per label, in order from cluster 2.
    CLUSTER nextLinear = 2;
};

int ClusterCollector(RDWRHandle handle, CLUSTER, SECTOR datasector, void** structure) {
    auto* pipe = static_cast<AnalysisPipe*>(*structure);
    const CLUSTER cluster = DataSectorToCluster(handle, datasector);
    if (cluster == 0) return Traced(FAIL);
    pipe->chain.push_back(cluster);
    return TRUE;
}

// Reads the chain from `first` into pipe->chain.
int ReadChain(RDWRHandle handle, AnalysisPipe* pipe, CLUSTER first) {
    pipe->chain.clear();
    void* context = pipe;
    if (!FileTraverseFat(handle, first, ClusterCollector, &context)) return Traced(FALSE);
    return TRUE;
}

// A new piece starts wherever a cluster is not its predecessor plus one, a backward jump included:
// 5, 6, 9, 10, 3 gives 3 pieces.
std::uint32_t CountFragments(const std::vector<CLUSTER>& chain) {
    if (chain.empty()) return 0;
    std::uint32_t fragments = 1;
    for (std::size_t i = 1; i < chain.size(); i++)
        if (chain[i] != chain[i - 1] + 1) fragments++;
    return fragments;
}

// The chain's pieces of consecutive clusters, in the chain's order.
std::vector<ChainExtent> ChainExtents(const std::vector<CLUSTER>& chain) {
    // The chain 5, 6, 9, 10, 3 becomes {5, 2}, {9, 2}, {3, 1}: an extent is opened with length 0
    // and the increment below counts its first cluster too.
    std::vector<ChainExtent> extents;
    for (std::size_t i = 0; i < chain.size(); i++) {
        if (i == 0 || chain[i] != chain[i - 1] + 1) extents.push_back({chain[i], 0});
        extents.back().clusters++;
    }
    return extents;
}

// Gives the chain's clusters their state; a state further down the enum wins.
void MarkChain(VolumeAnalysis* analysis, const std::vector<CLUSTER>& chain, ClusterState state) {
    // The comparison uses the numeric order of ClusterState, so reordering that enum changes which
    // state wins when two chains share a cluster. Bad is never replaced.
    for (const CLUSTER c : chain) {
        ClusterState& now = analysis->states[c - 2];
        if (now != ClusterState::Bad && static_cast<int>(state) > static_cast<int>(now))
            now = state;
    }
}

// Sets the state from the label alone. A used cluster starts as Consecutive and keeps that state
// if no chain read later reaches it.
int FatScanner(RDWRHandle, CLUSTER label, SECTOR, void** structure) {
    auto* pipe = static_cast<AnalysisPipe*>(*structure);
    VolumeAnalysis* analysis = pipe->analysis;
    const CLUSTER cluster = pipe->nextLinear++;
    ClusterState state = ClusterState::Consecutive;
    if (label == FREE_CLUSTER_LABEL) {
        state = ClusterState::Free;
        analysis->freeClusters++;
        // A run is counted at its first cluster. Index cluster - 3 is the cluster before this one,
        // and the test for cluster > 2 keeps the index from going below 0.
        const bool continues = cluster > 2 && analysis->states[cluster - 3] == ClusterState::Free;
        if (!continues) analysis->freeRuns++;
    } else if (label == BAD_CLUSTER_LABEL) {
        state = ClusterState::Bad;
        analysis->badClusters++;
    } else {
        analysis->usedClusters++;
    }
    analysis->states[cluster - 2] = state;
    return TRUE;
}

void CountLargestFreeRun(VolumeAnalysis* analysis) {
    std::uint32_t run = 0;
    for (const ClusterState state : analysis->states) {
        run = state == ClusterState::Free ? run + 1 : 0;
        if (run > analysis->largestFreeRun) analysis->largestFreeRun = run;
    }
}

// The directory (its first cluster, 0 for the root) that holds the slot at `pos`.
int DirectoryOfSlot(RDWRHandle handle, AnalysisPipe* pipe, const DirectoryPosition* pos,
                    CLUSTER* directory) {
    if (pos->sector < pipe->dataStart) {
        *directory = 0;  // the fixed root of FAT12 and FAT16
        return TRUE;
    }
    const CLUSTER cluster = DataSectorToCluster(handle, pos->sector);
    if (cluster == 0) return Traced(FALSE);
    // Slots can lie in any cluster of a directory, so the map holds every cluster of its chain and
    // not just the first.
    const auto found = pipe->directoryOf.find(cluster);
    // The walk only passes slots of directories whose entries it passed before.
    if (found == pipe->directoryOf.end()) return TracedError(FTE_FILESYSTEM_BAD, FALSE);
    *directory = found->second;
    return TRUE;
}

// Answers TRUE to go on, also for slots it skips, and FAIL to end the walk with an error; it never
// asks for an early stop.
int EntryAnalyzer(RDWRHandle handle, DirectoryPosition* pos, void** structure) {
    auto* pipe = static_cast<AnalysisPipe*>(*structure);
    VolumeAnalysis* analysis = pipe->analysis;
    DirectoryEntry entry{};
    if (!GetDirectory(handle, pos, &entry)) return Traced(FAIL);
    std::array<std::uint8_t, 32> slot{};
    // The collector needs raw bytes, since a long-name slot shares the 32-byte size of a short
    // entry but not its field layout.
    std::memcpy(slot.data(), &entry, slot.size());

    CLUSTER directory = 0;
    if (!DirectoryOfSlot(handle, pipe, pos, &directory)) return Traced(FAIL);
    // Slots left over at the end of one directory must not lend their name to the first entry of
    // the next.
    if (directory != pipe->slotsOf) {
        pipe->longName.Reset();
        pipe->slotsOf = directory;
    }
    if (IsDeletedLabel(entry)) {
        pipe->longName.Reset();
        return TRUE;
    }
    // Tested before the volume label, because long-name slots carry the label attribute bit as
    // well.
    if (IsLFNEntry(entry)) {
        pipe->longName.Add(slot.data());
        return TRUE;
    }
    // A volume label owns no clusters; with a chain or the directory bit the
    // entry is a file or directory, as fsck.fat and the tree walk read it.
    const bool label =
        (entry.attribute & (FA_LABEL | FA_DIREC)) == FA_LABEL && GetFirstCluster(&entry) == 0;
    if (label || IsCurrentDir(entry) || IsPreviousDir(entry)) {
        pipe->longName.Reset();
        return TRUE;
    }

    // Take also empties the collector, so a long name serves one short entry at most.
    std::string name = pipe->names->LongName(pipe->longName.Take(entry));
    if (name.empty())
        name = pipe->names->ShortName({entry.filename, sizeof entry.filename},
                                      {entry.extension, sizeof entry.extension}, entry.NTReserved);
    // The root's path is empty, so its entries become "/NAME"; an entry in "/DOCS" becomes
    // "/DOCS/NAME".
    const std::string path = pipe->pathOf[directory] + "/" + name;
    const bool isDirectory = (entry.attribute & FA_DIREC) != 0;
    const bool unmovable = (entry.attribute & (FA_HIDDEN | FA_SYSTEM)) != 0;
    const CLUSTER first = GetFirstCluster(&entry);

    if (isDirectory) {
        analysis->directories++;
        // The tree walk does not go into a directory that names no cluster.
        if (first < 2 || first >= pipe->labels) return TRUE;
    } else {
        analysis->files++;
        if (first == 0) return TRUE;
        analysis->filesWithData++;
    }
    if (!ReadChain(handle, pipe, first)) return Traced(FAIL);
    const std::uint32_t fragments = CountFragments(pipe->chain);
    // The totals add all pieces of a fragmented entry: a file in 3 pieces adds 3, and one in a
    // single piece adds nothing.
    if (fragments > 1) {
        if (isDirectory) {
            analysis->fragmentedDirectories++;
            analysis->directoryFragments += fragments;
        } else {
            analysis->fragmentedFiles++;
            analysis->fileFragments += fragments;
        }
        analysis->fragmented.push_back(FragmentedEntry{
            path, isDirectory, fragments, static_cast<std::uint32_t>(pipe->chain.size()),
            ChainExtents(pipe->chain)});
    }
    // Hidden or system entries are marked Unmovable even when in pieces, though they still count
    // as fragmented above.
    MarkChain(analysis, pipe->chain,
              unmovable       ? ClusterState::Unmovable
              : fragments > 1 ? ClusterState::Fragmented
                              : ClusterState::Consecutive);
    if (isDirectory) {
        // Must happen while the entry is passed: the walk enters this directory later, and
        // DirectoryOfSlot fails for a cluster not recorded here.
        for (const CLUSTER c : pipe->chain) pipe->directoryOf[c] = first;
        pipe->pathOf[first] = path;
    }
    return TRUE;
}

// The field has a fixed size and need not end in a zero, so its length is passed along. "NO NAME"
// is the customary filler for a volume without a label and is reported as none.
std::string TrimmedLabel(const NameReader& names, const char* field, std::size_t size) {
    std::string label = names.Label({field, size});
    if (label == "NO NAME") label.clear();
    return label;
}

int ReadGeometry(RDWRHandle handle, const NameReader& names, VolumeAnalysis* analysis) {
    analysis->fatType = GetFatLabelSize(handle);
    analysis->clusters = GetClustersInDataArea(handle);
    analysis->sectorsPerCluster = GetSectorsPerCluster(handle);
    analysis->totalSectors = GetNumberOfSectors(handle);
    analysis->reservedSectors = GetReservedSectors(handle);
    analysis->fats = GetNumberOfFats(handle);
    analysis->sectorsPerFat = GetSectorsPerFat(handle);
    if (analysis->fatType == 0 || analysis->clusters == 0 || analysis->sectorsPerCluster == 0)
        return Traced(FALSE);
    analysis->rootEntries = analysis->fatType == FAT32 ? 0 : GetNumberOfRootEntries(handle);
    // The label is optional: when it is absent or cannot be read it stays empty, and the analysis
    // goes on.
    if (IsVolumeDataFilled(handle) == TRUE) {
        char label[11] = {};
        if (GetBPBVolumeLabel(handle, label))
            analysis->label = TrimmedLabel(names, label, sizeof label);
    }
    return TRUE;
}

}  // namespace

double VolumeAnalysis::ContiguousPercent() const {
    // Without files that own data nothing is in pieces, and the division below would be by 0. With
    // 8 such files and 2 fragmented the result is 75.
    if (filesWithData == 0) return 100.0;
    return 100.0 * (filesWithData - fragmentedFiles) / filesWithData;
}

int AnalyzeVolume(RDWRHandle handle, const NameReader& names, VolumeAnalysis* analysis) {
    *analysis = VolumeAnalysis{};
    if (!ReadGeometry(handle, names, analysis)) return Traced(FALSE);
    AnalysisPipe pipe{
        analysis, &names, analysis->clusters + 2, GetDataAreaStart(handle), {}, {}, {}, 0, {}, 2};
    if (pipe.dataStart == 0) return Traced(FALSE);
    analysis->dataStart = pipe.dataStart;
    // Sized before the scan, since FatScanner and MarkChain write by index, cluster 2 at index 0.
    analysis->states.assign(analysis->clusters, ClusterState::Free);
    void* context = &pipe;

    if (!LinearTraverseFat(handle, FatScanner, &context)) return Traced(FALSE);
    // Runs before any chain is marked, so the run lengths rest on the FAT labels alone.
    CountLargestFreeRun(analysis);

    pipe.pathOf[0] = "";
    if (analysis->fatType == FAT32) {
        const CLUSTER root = GetFAT32RootCluster(handle);
        if (root == 0) return Traced(FALSE);
        if (!ReadChain(handle, &pipe, root)) return Traced(FALSE);
        // The root counts among the directories in pieces, though it never moves.
        const std::uint32_t fragments = CountFragments(pipe.chain);
        if (fragments > 1) {
            analysis->fragmentedDirectories++;
            analysis->directoryFragments += fragments;
            analysis->fragmented.push_back(
                FragmentedEntry{"/", true, fragments, static_cast<std::uint32_t>(pipe.chain.size()),
                                ChainExtents(pipe.chain)});
        }
        // The FAT32 root is recorded under 0 and not its real first cluster, so both kinds of root
        // share the path entry for 0. This has to precede the walk, which starts with the root's
        // slots.
        for (const CLUSTER c : pipe.chain) pipe.directoryOf[c] = 0;
        MarkChain(analysis, pipe.chain, ClusterState::Unmovable);
    }
    if (!WalkDirectoryTree(handle, EntryAnalyzer, &context)) return Traced(FALSE);

    // Counted from the finished map, so a cluster shared by several chains counts once and the
    // FAT32 root's chain is included.
    for (const ClusterState state : analysis->states)
        if (state == ClusterState::Unmovable) analysis->unmovableClusters++;
    return TRUE;
}

}  // namespace tidyfat
