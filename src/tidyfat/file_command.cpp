/*
 * Resolves named paths on an open volume, then either just tells which ones are missing, moves
 * each file's clusters into one unbroken run, or lists which files lie in pieces. FindAll comes
 * first in all three jobs, so a path that names nothing ends the command before any cluster moves.
 * The two longer jobs then take the files one at a time, read the chain afresh with ReadNamedChain
 * and decide by its number of extents. Moves happen only between BeginContiguousRun and
 * EndContiguousRun, while a host is installed. Failures are told where they occur and travel
 * upward as exit statuses.
 */
#include "tidyfat/file_command.h"

#include <nlohmann/json.hpp>

#include <cstdio>
#include <set>
#include <string>
#include <vector>

#include "tidyfat/analyze_command.h"
#include "tidyfat/cli_host.h"
#include "tidyfat/engine.h"
#include "tidyfat/failure_text.h"
#include "tidyfat/progress_meter.h"
#include "tidyfat/safe_volume.h"
#include "tidyfat/volume_analysis.h"

namespace tidyfat::cli {
namespace {

// Zero takes the plural: 0 gives "0 clusters", 1 gives "1 cluster".
std::string Count(std::uint32_t n, const char* one, const char* many) {
    return std::to_string(n) + " " + (n == 1 ? one : many);
}

std::string Clusters(std::uint32_t n) {
    return Count(n, "cluster", "clusters");
}

// Every file and directory the paths name, each once, in the order named.
// kExitDone; kExitUsage after telling which paths name nothing; kExitFailed
// after telling why the volume could not be read.
int FindAll(RDWRHandle handle, const std::string& volume, const std::vector<std::string>& paths,
            std::vector<NamedFile>* files) {
    bool missing = false;
    // Keyed by short path, so a file reached through two of the given paths is handled once, at
    // its first place in the order.
    std::set<std::string> seen;
    for (const std::string& path : paths) {
        std::vector<NamedFile> found;
        if (!FindNamedFiles(handle, path, &found)) return ReportFailure(volume, RunFailureText());
        if (found.empty()) {
            std::fflush(stdout);
            std::fprintf(stderr, "tidyfat: %s: %s: no such file or directory on the volume\n",
                         volume.c_str(), path.c_str());
            // The search goes on after a miss, so that one run tells every path that names
            // nothing.
            missing = true;
        }
        for (NamedFile& file : found)
            if (seen.insert(file.shortPath).second) files->push_back(std::move(file));
    }
    return missing ? kExitUsage : kExitDone;
}

// The chain of the named file now; empty for an empty file or a fixed root.
int ReadNamedChain(RDWRHandle handle, const NamedFile& file, std::vector<CLUSTER>* chain) {
    // Callers reuse one vector for all files; without this an empty file would show the chain of
    // the file before it.
    chain->clear();
    CLUSTER first = 0;
    // The first cluster is looked up anew each time, because making an earlier file whole may have
    // moved this one's chain out of the way.
    if (!CurrentFirstCluster(handle, file, &first)) return FALSE;
    if (first == 0) return TRUE;
    return ReadChainClusters(handle, first, chain);
}

std::string Shown(const NamedFile& file) {
    return file.path + (file.directory && !file.root ? "/" : "");
}

// What became of one file, for its line.
std::string OutcomeText(const ContiguousResult& r) {
    switch (r.outcome) {
        case ContiguousOutcome::kAlreadyWhole:
            if (r.clusters == 0) return "already whole (no clusters of its own)";
            return "already whole (" + Clusters(r.clusters) + ")";
        case ContiguousOutcome::kMadeWhole: {
            std::string text = "made whole (" + Clusters(r.clusters) + " from cluster " +
                               std::to_string(r.first) + ")";
            // With 2 other chains of 7 clusters in all, the line reads "made whole (12 clusters
            // from cluster 300); room made by moving 2 chains (7 clusters)".
            if (r.otherChains > 0)
                text += "; room made by moving " + Count(r.otherChains, "chain", "chains") + " (" +
                        Clusters(r.otherClusters) + ")";
            return text;
        }
        case ContiguousOutcome::kUnmovable:
            return "cannot be made whole: it may not move (hidden, system or the FAT32 root)";
        case ContiguousOutcome::kNoStretch:
            return "cannot be made whole: needs " + Clusters(r.needed) +
                   " in a row, the longest stretch clear of bad and unmovable clusters has " +
                   std::to_string(r.available) + "; nothing changed";
        case ContiguousOutcome::kNoRoom:
            return "cannot be made whole: needs " + Clusters(r.needed) +
                   " moved, no free cluster to move them through; nothing changed";
        case ContiguousOutcome::kStopped:
            return "stopped before it was whole";
    }
    return {};
}

// The refusals, which make the exit status a failure. A stop is not among them, since it has an
// exit status of its own.
bool Failed(ContiguousOutcome outcome) {
    return outcome == ContiguousOutcome::kUnmovable || outcome == ContiguousOutcome::kNoStretch ||
           outcome == ContiguousOutcome::kNoRoom;
}

// Runs the named files through the engine, one after the other.
int MakeWhole(const Options& options, RDWRHandle handle, const std::vector<NamedFile>& files,
              bool* moved) {
    // The cluster map is built at the first file in pieces and kept for the later ones; when every
    // file is whole already it is never built.
    bool mapCreated = false;
    int status = kExitDone;
    std::vector<CLUSTER> chain;
    for (const NamedFile& file : files) {
        // A stop between two files leaves the remaining ones without a line of output.
        if (StopRequested()) return kExitStopped;
        ContiguousResult result;
        if (!ReadNamedChain(handle, file, &chain))
            return ReportFailure(options.volume, RunFailureText());
        // Set before any move, so that a file already whole, which never reaches
        // MakeChainContiguous, still shows its size.
        result.clusters = static_cast<std::uint32_t>(chain.size());
        if (CountExtents(chain) > 1) {
            if (!mapCreated && !CreateFixedClusterMap(handle))
                return ReportFailure(options.volume, RunFailureText());
            mapCreated = true;
            const int made = MakeChainContiguous(handle, chain.front(), &result);
            // An error may come after some moves; a refusal comes before any.
            if (!made || result.outcome == ContiguousOutcome::kMadeWhole ||
                result.outcome == ContiguousOutcome::kStopped)
                *moved = true;
            if (!made) return ReportFailure(options.volume, RunFailureText());
        }
        // What is told done is on the medium.
        if (*moved && SyncSectors(handle) == -1)
            return ReportFailure(options.volume, RunFailureText());
        std::printf("%s: %s\n", Shown(file).c_str(), OutcomeText(result).c_str());
        std::fflush(stdout);
        if (result.outcome == ContiguousOutcome::kStopped) return kExitStopped;
        // A refusal does not end the loop: the files after it are still tried, and the status
        // stays failed even if they succeed.
        if (Failed(result.outcome)) status = kExitFailed;
    }
    return status;
}

}  // namespace

int FindNamedFilesOrTell(const Options& options, RDWRHandle handle) {
    std::vector<NamedFile> files;
    return FindAll(handle, options.volume, options.files, &files);
}

int MakeNamedFilesWhole(const Options& options, RDWRHandle handle) {
    std::vector<NamedFile> files;
    if (const int found = FindAll(handle, options.volume, options.files, &files);
        found != kExitDone)
        return found;

    VolumeAnalysis before;
    // The "Before" panel has to be taken here, ahead of the first move.
    const bool picture = !options.mapPicture.empty();
    if (picture && !AnalyzeVolume(handle, &before))
        return ReportFailure(options.volume, RunFailureText());

    ProgressMeter meter(stderr, 0, false);
    CliHost host(handle, &meter, options.verbose);
    InstallHost(&host);
    CatchStopSignals();
    // Clears an earlier request, which would otherwise end MakeWhole at its first file.
    ForgetStopRequest();
    BeginContiguousRun(handle);
    bool moved = false;
    int status = MakeWhole(options, handle, files, &moved);
    // Runs however MakeWhole ended. A stopped run is closed with TRUE like a finished one; a
    // refusal or an error passes FALSE.
    int ended = EndContiguousRun(handle, status == kExitFailed ? FALSE : TRUE, moved);
    if (FlushSectors(handle) == -1) ended = FALSE;
    // The host and the meter are locals of this function, so the pointer must be withdrawn before
    // they go out of scope.
    InstallHost(nullptr);
    // A failed status has already been explained, so no second reason is told. A failure here
    // turns a stopped run into a failed one, which also keeps the "volume is consistent" message
    // from appearing.
    if (ended != TRUE && status != kExitFailed)
        status = ReportFailure(options.volume, RunFailureText());

    // A stopped run still gets its picture, a failed or refused one does not.
    if (picture && status != kExitFailed) {
        VolumeAnalysis after;
        if (!AnalyzeVolume(handle, &after)) return ReportFailure(options.volume, RunFailureText());
        if (!WritePicture(options.mapPicture,
                          {MapPanel{"Before", before.states}, MapPanel{"After", after.states}}))
            return kExitFailed;
    }
    ReportDryRun(options, handle);
    if (status == kExitStopped)
        std::fprintf(stderr, "tidyfat: %s: stopped on request; the volume is consistent\n",
                     options.volume.c_str());
    return status;
}

int CheckNamedFilesWhole(const Options& options, RDWRHandle handle) {
    std::vector<NamedFile> files;
    if (const int found = FindAll(handle, options.volume, options.checks, &files);
        found != kExitDone)
        return found;
    const std::uint64_t clusterBytes = GetSectorsPerCluster(handle) * 512ULL;
    // Widened before multiplying: in 32 bits the product would wrap from sector 8388608 on, at 4
    // GiB.
    const std::uint64_t dataStart =
        VolumeByteOffset() + std::uint64_t{GetDataAreaStart(handle)} * 512;
    nlohmann::ordered_json listed = nlohmann::ordered_json::array();
    int status = kExitDone;
    std::vector<CLUSTER> chain;
    for (const NamedFile& file : files) {
        if (!ReadNamedChain(handle, file, &chain))
            return ReportFailure(options.volume, RunFailureText());
        const std::uint32_t extents = CountExtents(chain);
        const auto clusters = static_cast<std::uint32_t>(chain.size());
        // One file in pieces is enough to fail the check, but the rest are still listed.
        if (extents > 1) status = kExitFailed;
        if (options.json) {
            // Every named file with its extents, whole or not: a script finds
            // the first sector of each here.
            nlohmann::ordered_json pieces = nlohmann::ordered_json::array();
            for (std::size_t i = 0; i < chain.size(); i++) {
                // Clusters 5, 6, 9 give two pieces: 5 with a count of 2, then 9 with 1. Data
                // starts at cluster 2, so with 4096-byte clusters their offsets are dataStart +
                // 12288 and dataStart + 28672. An empty chain gives an empty list.
                if (i > 0 && chain[i] == chain[i - 1] + 1) {
                    pieces.back()["clusters"] = pieces.back()["clusters"].get<std::uint32_t>() + 1;
                    continue;
                }
                pieces.push_back({{"cluster", chain[i]},
                                  {"clusters", 1},
                                  {"offset", dataStart + (chain[i] - 2ULL) * clusterBytes}});
            }
            listed.push_back({{"path", file.path},
                              {"directory", file.directory},
                              {"whole", extents <= 1},
                              {"clusters", clusters},
                              {"extents", pieces}});
        } else if (extents > 1) {
            std::printf("%s: %s (%s)\n", Shown(file).c_str(),
                        Count(extents, "extent", "extents").c_str(), Clusters(clusters).c_str());
        } else if (options.verbose) {
            std::printf("%s: whole (%s)\n", Shown(file).c_str(), Clusters(clusters).c_str());
        }
    }
    // Printed only after the last file, so a read error on the way leaves no half-written JSON on
    // standard output.
    if (options.json) {
        const nlohmann::ordered_json report = {{"volume", options.volume}, {"files", listed}};
        // The replace handler puts a substitute character for bytes that are not valid UTF-8; the
        // default handler would throw on such a path.
        std::fputs(
            (report.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n")
                .c_str(),
            stdout);
    }
    std::fflush(stdout);
    return status;
}

}  // namespace tidyfat::cli
