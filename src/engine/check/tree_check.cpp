/*
 * Walks the directory tree from the root and holds its entries against the cluster marks, stopping
 * at the first result that is not sound. Run takes a directory off a stack, CheckDirectory loads
 * its slots into one shared buffer and passes the used ones to CheckEntry, which claims first
 * clusters and pushes subdirectories back onto the stack. The marks link the steps: a claimed head
 * becomes owned, so a second claim shows as a cross-link and a head left over at the end is a lost
 * chain. CheckChains must have run first, because directory chains are followed here without a
 * loop test.
 */
#include "engine/check/tree_check.h"

#include <cstdint>
#include <cstring>
#include <string>

#include "engine/check/fat_check.h"
#include "engine/directory/tree_walk.h"

namespace tidyfat::check {
namespace {

// FAT allows a directory 65536 entries (2 MiB).
constexpr std::uint32_t kMaxDirectoryEntries = 65536;
constexpr std::uint32_t kTransferSectors = MAX_SECTORS_PER_TRANSFER;
constexpr char kDotName[] = ".          ";
constexpr char kDotDotName[] = "..         ";

// An entry's name as the user knows it in 8.3 form: "README.TXT".
std::string ShortName(const DirectoryEntry& entry) {
    return EntryNameText(entry);
}

// Compares 11 bytes, name and extension with their blank padding, so a dot followed by anything
// but blanks does not match.
bool HasName(const DirectoryEntry& entry, const char* name) {
    return std::memcmp(entry.filename, name, 11) == 0;
}

// A directory found but not yet read. Cluster 0 stands for the root on FAT32 too, so children of
// the root get parent 0, which is what their ".." entry is compared with.
struct PendingDirectory {
    CLUSTER first;   // 0: the root
    CLUSTER parent;  // first cluster of the parent, 0 for the root
    std::string path;
    unsigned depth;  // levels below the root
};

// The walk of the tree: every directory read once, cluster by cluster.
class TreeCheck {
  public:
    TreeCheck(RDWRHandle handle, const CheckLayout& layout, ClusterMarks* marks)
        : handle_(handle), layout_(layout), marks_(*marks) {}

    CheckResult Run() {
        // On FAT32 the root is an ordinary chain that no entry names. Without this claim its head
        // would be counted as lost at the end, and an entry pointing at it would not show as
        // cross-linked.
        if (layout_.fatType == FAT32) {
            const CheckResult root = Claim(layout_.rootCluster, "the root directory");
            if (!IsSound(root)) return root;
        }
        pending_.push_back({0, 0, "/", 0});
        while (!pending_.empty()) {
            // Taken out of the vector before the check, because CheckEntry pushes onto pending_
            // and may move its elements.
            const PendingDirectory directory = std::move(pending_.back());
            pending_.pop_back();
            const CheckResult result = CheckDirectory(directory);
            if (!IsSound(result)) return result;
        }
        // Only valid after the whole tree was walked: until then unclaimed heads may still belong
        // to entries not yet read.
        return CheckLostChains();
    }

  private:
    // An entry's first cluster must start a chain that nothing else owns.
    CheckResult Claim(CLUSTER first, const std::string& what) {
        // The range test comes first because the marks are looked up by cluster number below.
        // Labels 0 and 1 name no cluster, so with 1000 labels the valid numbers are 2 to 999.
        if (first < 2 || first >= layout_.labels)
            return Judge(Finding::kFirstClusterOutside,
                         what + " names first cluster " + Number(first) + ", outside the volume");
        if (marks_.Owned(first))
            return Judge(Finding::kCrossLinked,
                         what + " starts at cluster " + Number(first) +
                             ", where another entry starts too (cross-linked)");
        // The marks only say that the cluster is not in use; the label is read again to tell a
        // free cluster from a bad one for the message.
        if (!marks_.InUse(first)) {
            CLUSTER label = 0;
            if (!ReadLabel(handle_, first, &label)) return Failed("read error on the FAT");
            if (label == FREE_CLUSTER_LABEL)
                return Judge(Finding::kChainIntoFree,
                             what + " starts at free cluster " + Number(first));
            return Judge(Finding::kChainIntoBad, what + " starts at bad cluster " + Number(first));
        }
        // With a chain 5, 6, 7, an entry may start at 5 only; one that starts at 6 is caught here,
        // since cluster 5 leads to it.
        if (marks_.Entered(first))
            return Judge(Finding::kCrossLinked, what + " starts at cluster " + Number(first) +
                                                    ", inside another chain (cross-linked)");
        marks_.SetOwned(first);
        return Sound();
    }

    // Reads the directory's slots into `slots_`, up to the FAT limit.
    CheckResult ReadDirectory(const PendingDirectory& directory) {
        // The buffer is reused, so the slots of the previous directory are gone from here on.
        slots_.clear();
        // The FAT12/16 root lies in a fixed area before the data clusters and has no chain. Its
        // size is rounded up to whole sectors: at 16 entries per sector, 20 entries take (20 + 15)
        // / 16 = 2.
        if (directory.first == 0 && layout_.fatType != FAT32) {
            const std::uint32_t sectors =
                (layout_.rootEntries + ENTRIES_PER_SECTOR - 1) / ENTRIES_PER_SECTOR;
            return ReadRun(layout_.rootStart, sectors);
        }
        CLUSTER c = directory.first == 0 ? layout_.rootCluster : directory.first;
        // The chains are known to end: the loop check came first.
        for (;;) {
            // Tested before each further cluster is read, so a directory that fills the limit
            // exactly still passes: its chain ends before the loop comes back here.
            if (slots_.size() >= kMaxDirectoryEntries * DIRECTORY_ENTRY_BYTES)
                return Judge(Finding::kDirectoryTooLarge,
                             "directory " + directory.path + " holds more than " +
                                 Number(kMaxDirectoryEntries) + " entries");
            // Cluster numbers start at 2, hence the subtraction: with data from sector 100 and 4
            // sectors per cluster, cluster 5 starts at 100 + 3 * 4 = 112.
            const SECTOR sector = layout_.dataStart + (c - 2) * layout_.sectorsPerCluster;
            const CheckResult read = ReadRun(sector, layout_.sectorsPerCluster);
            if (!IsSound(read)) return read;
            CLUSTER label = 0;
            if (!ReadLabel(handle_, c, &label)) return Failed("read error on the FAT");
            if (label == END_OF_CHAIN_LABEL) return Sound();
            c = label;
        }
    }

    // Appends the sectors to `slots_`, so the clusters of a directory end up in chain order as one
    // array of entries. On a read error the part not read stays zeroed, and the callers give up
    // the directory.
    CheckResult ReadRun(SECTOR sector, std::uint32_t sectors) {
        const std::size_t at = slots_.size();
        slots_.resize(at + std::size_t{sectors} * BYTES_PER_SECTOR);
        // Splits the run at the transfer limit: if that were 64, a run of 100 sectors would be
        // read as 64 and then 36.
        for (std::uint32_t done = 0; done < sectors; done += kTransferSectors) {
            const std::uint32_t n =
                sectors - done < kTransferSectors ? sectors - done : kTransferSectors;
            if (ReadSectors(handle_, static_cast<int>(n), sector + done,
                            slots_.data() + at + std::size_t{done} * BYTES_PER_SECTOR) == -1)
                return Failed("read error in a directory");
        }
        return Sound();
    }

    // Copies the entry out, since the byte buffer promises no alignment for the struct. The index
    // must be below the number of slots loaded.
    DirectoryEntry Slot(std::size_t index) const {
        DirectoryEntry entry;
        std::memcpy(&entry, slots_.data() + index * DIRECTORY_ENTRY_BYTES, sizeof entry);
        return entry;
    }

    CLUSTER FirstCluster(const DirectoryEntry& entry) const {
        return EntryFirstCluster(entry, layout_.fatType);
    }

    // "." names the directory itself, ".." its parent (0 for the root; FAT32
    // writers also name the root's cluster). fsck.fat takes them by their full
    // names and the directory bit, and so do the moves of the engine.
    CheckResult CheckDotEntries(const PendingDirectory& directory) {
        const std::size_t count = slots_.size() / DIRECTORY_ENTRY_BYTES;
        // Empty entries stand in for missing slots, so that nothing is read past the buffer; the
        // count test below then reports the directory.
        const DirectoryEntry dot = count > 0 ? Slot(0) : DirectoryEntry{};
        const DirectoryEntry dotdot = count > 1 ? Slot(1) : DirectoryEntry{};
        if (count < 2 || !HasName(dot, kDotName) || (dot.attribute & FA_DIREC) == 0)
            return Judge(Finding::kDotEntries,
                         "directory " + directory.path + " has no \".\" entry");
        if (!HasName(dotdot, kDotDotName) || (dotdot.attribute & FA_DIREC) == 0)
            return Judge(Finding::kDotEntries,
                         "directory " + directory.path + " has no \"..\" entry");
        if (FirstCluster(dot) != directory.first)
            return Judge(Finding::kDotEntries, "the \".\" entry of directory " + directory.path +
                                                   " names cluster " + Number(FirstCluster(dot)) +
                                                   " instead of " + Number(directory.first));
        const CLUSTER parent = FirstCluster(dotdot);
        // For a directory directly below the root, ".." may hold 0 or, on FAT32, the root's own
        // cluster. With the root at cluster 2, both 0 and 2 pass there, but 2 is refused one level
        // deeper.
        const bool rootByCluster =
            layout_.fatType == FAT32 && directory.parent == 0 && parent == layout_.rootCluster;
        if (parent != directory.parent && !rootByCluster)
            return Judge(Finding::kDotEntries, "the \"..\" entry of directory " + directory.path +
                                                   " names cluster " + Number(parent) +
                                                   " instead of its parent's " +
                                                   Number(directory.parent));
        return Sound();
    }

    // Clusters in the chain from `first` (known to end); false when the FAT
    // cannot be read.
    bool ChainLength(CLUSTER first, std::uint64_t* length) const {
        *length = 0;
        // Counts the cluster before reading its label, so a chain of one gives 1. The bound on the
        // length ends the loop even if the labels never did.
        for (CLUSTER c = first; *length < layout_.labels;) {
            ++*length;
            CLUSTER label = 0;
            if (!ReadLabel(handle_, c, &label)) return false;
            if (label == END_OF_CHAIN_LABEL) break;
            c = label;
        }
        return true;
    }

    // A file's size against its chain: fsck.fat truncates either to the other.
    CheckResult CheckFileSize(const DirectoryEntry& entry, CLUSTER first, const std::string& path) {
        const std::uint64_t clusterBytes =
            std::uint64_t{layout_.sectorsPerCluster} * BYTES_PER_SECTOR;
        // Both findings may be accepted: then the chain need not be followed.
        if (!Refuses(Finding::kFileSizeAboveChain) && !Refuses(Finding::kChainAboveFileSize))
            return Sound();
        std::uint64_t chain = 0;
        if (first != 0 && !ChainLength(first, &chain)) return Failed("read error on the FAT");
        // Rounds up to whole clusters: 5000 bytes at 4096 per cluster need (5000 + 4095) / 4096 =
        // 2. The 64-bit sum cannot wrap for sizes near 4 GiB. An empty file needs 0, so it must
        // have no chain at all.
        const std::uint64_t needed = (entry.filesize + clusterBytes - 1) / clusterBytes;
        if (needed > chain)
            return Judge(Finding::kFileSizeAboveChain, path + " is " + Number(entry.filesize) +
                                                           " bytes, its chain " +
                                                           Number(chain * clusterBytes));
        if (needed < chain)
            return Judge(Finding::kChainAboveFileSize, path + " is " + Number(entry.filesize) +
                                                           " bytes, its chain " + Number(chain) +
                                                           " clusters");
        return Sound();
    }

    // One used entry, read as fsck.fat reads it: a directory when the directory
    // bit is set, else a file, whatever other bits (the volume label's too) it
    // carries; on FAT12/16 the first cluster is the low word alone.
    CheckResult CheckEntry(const PendingDirectory& directory, const DirectoryEntry& entry,
                           bool behindEnd) {
        const bool root = directory.first == 0;
        const std::string path = (root ? "/" : directory.path + "/") + ShortName(entry);
        const CLUSTER first = FirstCluster(entry);
        const bool isDirectory = (entry.attribute & FA_DIREC) != 0;
        // Returns whatever the judgement, so a subdirectory with cluster 0 never gets onto the
        // stack, where it would be read as the root.
        if (isDirectory && first == 0)
            return Judge(Finding::kDirectoryWithoutChain,
                         "directory " + path + " has no first cluster");
        if (first != 0 && behindEnd)
            return Judge(Finding::kEntryBehindEndMark,
                         path +
                             " lies behind the end mark of its directory, where tidyfat does "
                             "not look");
        if (first != 0 && (entry.attribute & FA_LABEL) &&
            (entry.attribute & (FA_HIDDEN | FA_SYSTEM)))
            return Judge(Finding::kHiddenLabelEntry,
                         path +
                             " is hidden or system and carries the volume-label bit: tidyfat "
                             "would not keep it in place");
        // An entry without clusters has nothing to claim; for a file the size check then expects a
        // size of 0.
        if (first != 0) {
            const CheckResult claim = Claim(first, path);
            if (!IsSound(claim)) return claim;
        }
        if (!isDirectory) return CheckFileSize(entry, first, path);
        if (entry.filesize != 0) {
            const CheckResult size =
                Judge(Finding::kDirectorySize, "directory " + path + " has a size");
            if (!IsSound(size)) return size;
        }
        // The root is level 0, so a subdirectory at exactly the maximum depth is still accepted.
        if (directory.depth + 1 > MAX_DIRECTORY_DEPTH)
            return Unsupported("the directory tree is deeper than " + Number(MAX_DIRECTORY_DEPTH) +
                               " levels (at " + path + "), deeper than tidyfat can walk");
        // Only queued, not read at once: the caller is still going through `slots_`, which reading
        // another directory would overwrite.
        pending_.push_back({first, directory.first, path, directory.depth + 1});
        return Sound();
    }

    CheckResult CheckDirectory(const PendingDirectory& directory) {
        const CheckResult read = ReadDirectory(directory);
        if (!IsSound(read)) return read;
        const bool root = directory.first == 0;
        if (!root) {
            const CheckResult dots = CheckDotEntries(directory);
            if (!IsSound(dots)) return dots;
        }
        // fsck.fat reads every slot, also those behind a never-used one, where
        // the engine's walks stop.
        bool behindEnd = false;
        const std::size_t count = slots_.size() / DIRECTORY_ENTRY_BYTES;
        // Slots 0 and 1 of a subdirectory were checked as its dot entries; the root has none, so
        // its scan starts at slot 0.
        for (std::size_t i = root ? 0 : 2; i < count; i++) {
            const DirectoryEntry entry = Slot(i);
            if (IsLastLabel(entry)) {
                behindEnd = true;
                continue;
            }
            // Long-name slots must be dropped here, as CheckEntry would take them for files.
            if (IsDeletedLabel(entry) || IsLFNEntry(entry)) continue;
            // The moves of the engine take "." and ".." by their names wherever
            // they stand; fsck.fat expects them in the first two slots only.
            if (IsCurrentDir(entry) || IsPreviousDir(entry))
                return Judge(Finding::kDotEntries, "directory " + directory.path + " holds a \"" +
                                                       (IsCurrentDir(entry) ? "." : "..") +
                                                       "\" entry in slot " + Number(i));
            const CheckResult result = CheckEntry(directory, entry, behindEnd);
            if (!IsSound(result)) return result;
        }
        return Sound();
    }

    // Every chain in use belongs to a file or directory.
    CheckResult CheckLostChains() const {
        std::uint32_t lost = 0;
        CLUSTER firstLost = 0;
        // Steps over the clusters in use only. A chain counts once, by its head; its other
        // clusters are entered from a predecessor.
        for (CLUSTER c = marks_.NextInUse(2, layout_.labels); c < layout_.labels;
             c = marks_.NextInUse(c + 1, layout_.labels)) {
            if (!marks_.IsHead(c)) continue;
            if (lost++ == 0) firstLost = c;
        }
        if (lost == 0) return Sound();
        return Judge(Finding::kLostChain,
                     Number(lost) + (lost == 1 ? " cluster chain" : " cluster chains") +
                         " in use by no file (lost chains, the first at cluster " +
                         Number(firstLost) + ")");
    }

    // The layout and the marks are held by reference and must outlive the walk; changes to the
    // marks reach the caller.
    RDWRHandle handle_;
    const CheckLayout& layout_;
    ClusterMarks& marks_;
    std::vector<PendingDirectory> pending_;
    std::vector<std::uint8_t> slots_;
};

}  // namespace

CheckResult CheckTree(RDWRHandle handle, const CheckLayout& layout, ClusterMarks* marks) {
    return TreeCheck(handle, layout, marks).Run();
}

}  // namespace tidyfat::check
