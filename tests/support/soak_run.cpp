#include "tests/support/soak_run.h"

#include <algorithm>
#include <cstdlib>
#include <regex>
#include <set>
#include <sstream>
#include <stdexcept>

#include "engine/fat/fat_access.h"
#include "tests/support/program_run.h"
#include "tests/support/scratch_files.h"

namespace tidyfat::testing {
namespace {

const char* Env(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr && *value != '\0' ? value : nullptr;
}

std::string ReplaceAll(std::string text, const std::string& what, const std::string& with) {
    if (what.empty()) return text;
    for (std::size_t at = 0; (at = text.find(what, at)) != std::string::npos; at += with.size())
        text.replace(at, what.size(), with);
    return text;
}

// Ascending, and every cluster skipped is one the data may not use.
bool OnePiece(const std::vector<CLUSTER>& clusters, const std::vector<char>& blocked) {
    for (std::size_t i = 1; i < clusters.size(); i++) {
        if (clusters[i] <= clusters[i - 1]) return false;
        for (CLUSTER c = clusters[i - 1] + 1; c < clusters[i]; c++)
            if (c >= blocked.size() || !blocked[c]) return false;
    }
    return true;
}

bool Consecutive(const std::vector<CLUSTER>& clusters) {
    for (std::size_t i = 1; i < clusters.size(); i++)
        if (clusters[i] != clusters[i - 1] + 1) return false;
    return true;
}

std::string ParentOf(const std::string& path) {
    return path.substr(0, path.rfind('/'));
}

}  // namespace

SoakSettings ReadSoakSettings(const std::string& defaultBinary) {
    SoakSettings settings;
    settings.binary = Env("TIDYFAT_SOAK_BINARY") ? Env("TIDYFAT_SOAK_BINARY") : defaultBinary;
    if (const char* keep = Env("TIDYFAT_SOAK_KEEP")) settings.keepDir = keep;
    if (const char* methods = Env("TIDYFAT_SOAK_METHODS")) {
        settings.methods.clear();
        for (const char* c = methods; *c; c++)
            if (*c >= '1' && *c <= '6') settings.methods.push_back(*c - '0');
    }
    if (const char* limit = Env("TIDYFAT_SOAK_LIMIT"))
        settings.limitSeconds = static_cast<unsigned>(std::stoul(limit));
    if (const char* first = Env("TIDYFAT_SOAK_FIRST_SEED"))
        settings.firstSeed = static_cast<unsigned>(std::stoul(first));
    if (const char* count = Env("TIDYFAT_SOAK_SEEDS"))
        settings.seeds = static_cast<unsigned>(std::stoul(count)), settings.sweep = true;
    if (const char* seconds = Env("TIDYFAT_SOAK_SECONDS"))
        settings.seconds = std::stod(seconds), settings.sweep = true;
    if (const char* one = Env("TIDYFAT_SOAK_SEED")) {
        settings.firstSeed = static_cast<unsigned>(std::stoul(one));
        settings.seeds = 1;
        settings.seconds = 0;
        settings.sweep = true;
    }
    if (settings.sweep && settings.seeds == 0 && settings.seconds == 0) settings.seeds = 1;
    return settings;
}

unsigned ForEachSweepSeed(const SoakSettings& settings, const std::function<void(unsigned)>& run) {
    const auto start = std::chrono::steady_clock::now();
    unsigned done = 0;
    for (unsigned seed = settings.firstSeed;; seed++) {
        if (settings.seeds != 0 && done >= settings.seeds) break;
        const std::chrono::duration<double> spent = std::chrono::steady_clock::now() - start;
        if (settings.seconds != 0 && spent.count() >= settings.seconds) break;
        run(seed);
        done++;
    }
    return done;
}

TidyfatOutcome RunTidyfat(const std::string& binary, const std::string& image, int method,
                          unsigned limitSeconds) {
    // After the limit tidyfat gets SIGTERM, finishes the move in progress and
    // stops with the volume consistent; only if it does not, it is killed.
    const ProgramRun run =
        RunProgram("timeout -k 600 " + std::to_string(limitSeconds) + " " + ShellQuote(binary) +
                   " -q -m " + std::to_string(method) + " " + ShellQuote(image));
    return {run.exitStatus, run.out, run.err};
}

FsckVerdict FsckVerdictOf(const std::string& image) {
    // fsck.fat takes minutes over some damaged FATs; such a verdict counts as none.
    const CommandResult result = RunCommand("timeout 20 fsck.fat -n " + ShellQuote(image));
    FsckVerdict verdict;
    verdict.exitStatus = result.exitStatus;
    std::istringstream lines(ReplaceAll(result.output, image, "IMAGE"));
    static const std::regex digits("[0-9]+");
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind("fsck.fat ", 0) == 0) continue;  // the version
        verdict.text += line + "\n";
        verdict.shapes.push_back(std::regex_replace(line, digits, "#"));
    }
    return verdict;
}

void FsckRepair(const std::string& image) {
    (void)RunCommand("timeout 20 fsck.fat -a " + ShellQuote(image));
}

void CopyImage(const std::string& from, const std::string& to) {
    const CommandResult copied =
        RunCommand("cp --sparse=always " + ShellQuote(from) + " " + ShellQuote(to));
    if (copied.exitStatus != 0) throw std::runtime_error("cp failed: " + copied.output);
}

bool SameBytes(const std::string& a, const std::string& b) {
    return RunCommand("cmp -s " + ShellQuote(a) + " " + ShellQuote(b)).exitStatus == 0;
}

RoomFacts RoomOf(const DecodedVolume& before) {
    RoomFacts room;
    // The engine's tables live in free clusters: four bytes (FAT references),
    // six bytes (directory references) and five bits (cluster maps) per label,
    // plus the four-byte link each virtual-file cluster begins with.
    const std::uint64_t bytes = std::uint64_t{before.labelCount} * 11 + 10 * 4096;
    room.reserve = static_cast<std::uint32_t>(bytes / std::max(1u, before.clusterBytes - 4) + 10);
    std::uint32_t run = 0;
    for (CLUSTER c = 2; c < before.labels.size(); c++) {
        run = before.labels[c] == FREE_CLUSTER_LABEL ? run + 1 : 0;
        room.largestFree = std::max(room.largestFree, run);
    }
    for (const DecodedEntry& entry : before.entries)
        if (!entry.Unmovable())
            room.largestMovable =
                std::max(room.largestMovable, static_cast<std::uint32_t>(entry.clusters.size()));
    room.roomy = room.largestFree >= 2 * std::uint64_t{room.largestMovable} + room.reserve;
    for (const DecodedEntry& entry : before.entries)
        if (!entry.Unmovable() && !Consecutive(entry.clusters))
            room.fragmentedTotal += static_cast<std::uint32_t>(entry.clusters.size());
    room.roomyForUnfragment =
        room.roomy && room.largestFree >= std::uint64_t{room.fragmentedTotal} + room.reserve;
    return room;
}

std::vector<std::string> CheckUnharmed(const DecodedVolume& before, const DecodedVolume& after,
                                       const FsckVerdict& fsckBefore,
                                       const FsckVerdict& fsckAfter) {
    std::vector<std::string> problems;
    if (fsckAfter.exitStatus != 0 || fsckAfter.text != fsckBefore.text)
        problems.push_back("fsck.fat -n now says (exit " + std::to_string(fsckAfter.exitStatus) +
                           "):\n" + fsckAfter.text + "where before it said:\n" + fsckBefore.text);
    for (const std::string& fault : after.faults)
        problems.push_back("decoding after the run: " + fault);
    for (std::string& difference : CompareVolumes(before, after))
        problems.push_back(std::move(difference));
    if (after.bootSector != before.bootSector) problems.push_back("the boot sector changed");
    if (!after.fatCopiesEqual) problems.push_back("the FAT copies differ");
    if (after.FreeClusters() != before.FreeClusters())
        problems.push_back("free clusters: " + std::to_string(before.FreeClusters()) + " before, " +
                           std::to_string(after.FreeClusters()) + " after");
    for (CLUSTER c = 2; c < before.labels.size() && c < after.labels.size(); c++)
        if ((before.labels[c] == BAD_CLUSTER_LABEL) != (after.labels[c] == BAD_CLUSTER_LABEL))
            problems.push_back("cluster " + std::to_string(c) + " changed its bad mark");
    if (after.rootClusters != before.rootClusters)
        problems.push_back("the FAT32 root directory moved");
    for (const DecodedEntry& entry : before.entries) {
        const DecodedEntry* now = after.Find(entry.path);
        if (entry.Unmovable() && now != nullptr && now->clusters != entry.clusters)
            problems.push_back(entry.path + ": hidden or system, yet moved");
    }
    if (after.fsinfoFree != 0xFFFFFFFF && after.fsinfoFree != after.FreeClusters())
        problems.push_back("FSInfo counts " + std::to_string(after.fsinfoFree) +
                           " free clusters, the FAT " + std::to_string(after.FreeClusters()));
    return problems;
}

// What is checked, after a run that ended with result 1:
//  - blocked clusters are the ones movable data may not use: bad clusters, every
//    cluster of a hidden or system file or directory, the FAT32 root directory;
//  - "one piece": a chain ascends and skips only blocked clusters;
//  - "packed": no free cluster lies below the highest cluster of movable data.
// Methods 1, 3, 4, 5: every movable chain in one piece, and packed. Methods 3
// and 4 besides: every movable file lies below every movable directory (3), or
// the other way round (4); method 5: a movable directory's first cluster lies
// below those of its movable entries. Method 6: packed. Method 2: a movable
// chain that was consecutive stays in one piece, and where the largest free run
// takes every fragmented chain at once besides the engine's tables (else the
// method may slide a whole file down to make room) it stays where it was and
// every other movable chain ends in one piece. On an
// already packed volume methods 1, 2 and 6 move nothing at all.
// Where the volume is not roomy the engine may have too little free space for
// its tables and a run may leave the work undone; then only the layout claims
// that hold whatever was moved are made (chains that were whole stay whole).
std::vector<std::string> CheckLayout(int method, const DecodedVolume& before,
                                     const DecodedVolume& after, const RoomFacts& roomFacts,
                                     bool packed) {
    std::vector<std::string> problems;
    RoomFacts room = roomFacts;
    if (method == 2) room.roomy = roomFacts.roomyForUnfragment;
    std::vector<char> blocked(after.labels.size(), 0);
    for (CLUSTER c = 2; c < after.labels.size(); c++)
        blocked[c] = after.labels[c] == BAD_CLUSTER_LABEL;
    for (CLUSTER c : after.rootClusters) blocked[c] = 1;
    for (const DecodedEntry& entry : after.entries)
        if (entry.Unmovable())
            for (CLUSTER c : entry.clusters) blocked[c] = 1;

    CLUSTER lastMovable = 0;
    CLUSTER lastFile = 0, firstFile = ~CLUSTER{0}, lastDir = 0, firstDir = ~CLUSTER{0};
    unsigned pieces = 0;
    std::string firstInPieces;
    for (const DecodedEntry& entry : after.entries) {
        if (entry.Unmovable() || entry.clusters.empty()) continue;
        const auto [low, high] = std::minmax_element(entry.clusters.begin(), entry.clusters.end());
        lastMovable = std::max(lastMovable, *high);
        (entry.directory ? lastDir : lastFile) =
            std::max(entry.directory ? lastDir : lastFile, *high);
        (entry.directory ? firstDir : firstFile) =
            std::min(entry.directory ? firstDir : firstFile, *low);
        const bool whole = OnePiece(entry.clusters, blocked);
        const DecodedEntry* was = before.Find(entry.path);
        const bool wasWhole = was != nullptr && Consecutive(was->clusters);
        if (!whole && room.roomy && method != 6) {
            if (pieces++ == 0) firstInPieces = entry.path;
        }
        if (method == 2 && wasWhole && !whole)
            problems.push_back(entry.path + ": was whole, now in pieces");
        if (method == 2 && wasWhole && room.roomy && was->clusters != entry.clusters)
            problems.push_back(entry.path + ": was whole, yet moved");
        if (packed && (method == 1 || method == 2 || method == 6) && was != nullptr &&
            was->clusters != entry.clusters)
            problems.push_back(entry.path + ": moved on a packed volume");
    }
    if (pieces > 0)
        problems.push_back(std::to_string(pieces) + " movable chains not in one piece, " +
                           firstInPieces + " the first");
    if (method != 2 && room.roomy) {
        unsigned holes = 0;
        CLUSTER firstHole = 0;
        for (CLUSTER c = 2; c < lastMovable; c++)
            if (after.labels[c] == FREE_CLUSTER_LABEL && holes++ == 0) firstHole = c;
        if (holes > 0)
            problems.push_back(
                std::to_string(holes) + " free clusters below the last movable cluster " +
                std::to_string(lastMovable) + ", the first " + std::to_string(firstHole));
    }
    if (room.roomy && method == 3 && lastFile != 0 && firstDir != ~CLUSTER{0} &&
        lastFile > firstDir)
        problems.push_back("method 3: a file (up to " + std::to_string(lastFile) +
                           ") lies above a directory (from " + std::to_string(firstDir) + ")");
    if (room.roomy && method == 4 && lastDir != 0 && firstFile != ~CLUSTER{0} &&
        lastDir > firstFile)
        problems.push_back("method 4: a directory (up to " + std::to_string(lastDir) +
                           ") lies above a file (from " + std::to_string(firstFile) + ")");
    if (room.roomy && method == 5) {
        for (const DecodedEntry& entry : after.entries) {
            const DecodedEntry* parent = after.Find(ParentOf(entry.path));
            if (parent == nullptr || parent->Unmovable() || entry.Unmovable() ||
                entry.clusters.empty() || parent->clusters.empty())
                continue;
            if (parent->clusters.front() > entry.clusters.front())
                problems.push_back("method 5: " + entry.path + " lies before its directory");
        }
    }
    return problems;
}

}  // namespace tidyfat::testing
