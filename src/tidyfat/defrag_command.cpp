#include "tidyfat/defrag_command.h"

#include <unistd.h>

#include <cstdio>

#include "tidyfat/analysis_report.h"
#include "tidyfat/analyze_command.h"
#include "tidyfat/cli_host.h"
#include "tidyfat/engine.h"
#include "tidyfat/failure_text.h"
#include "tidyfat/progress_meter.h"
#include "tidyfat/run_needs.h"
#include "tidyfat/safe_volume.h"
#include "tidyfat/volume_analysis.h"

namespace tidyfat::cli {
namespace {

std::string Clusters(std::uint64_t count) {
    return std::to_string(count) + (count == 1 ? " free cluster" : " free clusters");
}

// Before a run: "too little free space: the run needs at least 48 free clusters
// (47 for its working tables, 1 to move into), the volume has 40"
std::string FreeSpaceText(std::uint64_t tables, std::uint64_t free) {
    return "too little free space: the run needs at least " + Clusters(tables + 1) + " (" +
           std::to_string(tables) + " for its working tables, 1 to move into), the volume has " +
           std::to_string(free);
}

// After a run whose working tables found no room beside a move's clusters.
std::string TablesLeftNoRoomText(std::uint64_t tables, std::uint64_t free) {
    return "too little free space: the working tables need " + Clusters(tables) +
           " besides the clusters of a move, the volume has " + std::to_string(free);
}

// Why the run failed: a working table that found no free cluster for itself,
// made or moved out of a move's way, is told as such.
std::string FailureText(std::uint64_t tables, std::uint64_t free) {
    if (ErrorCodeText().empty() &&
        (FailureBeganIn("virtual_file.cpp") || FailureBeganIn("keep_free.cpp")))
        return TablesLeftNoRoomText(tables, free);
    return RunFailureText();
}

// The reason files stayed fragmented after a run of a method that makes files
// whole, when it is the free space: no free run holds the smallest of them.
// Empty otherwise.
std::string LeftFragmentedText(int method, const VolumeAnalysis& after) {
    if (method == 6 || after.fragmentedFiles == 0) return {};
    std::uint32_t smallest = UINT32_MAX;
    for (const FragmentedEntry& entry : after.fragmented)
        if (!entry.directory && entry.clusters < smallest) smallest = entry.clusters;
    if (smallest == UINT32_MAX || after.largestFreeRun >= smallest) return {};
    return std::to_string(after.fragmentedFiles) +
           (after.fragmentedFiles == 1 ? " file" : " files") +
           " left fragmented: no free run is long enough for them (the longest is " +
           std::to_string(after.largestFreeRun) +
           (after.largestFreeRun == 1 ? " cluster" : " clusters") + ", the smallest file takes " +
           std::to_string(smallest) + ")";
}

}  // namespace

int DefragmentOpenVolume(const Options& options, RDWRHandle handle) {
    // The volume is looked at whole before anything is written: a damaged FAT
    // chain or directory tree stops the run here, with the volume untouched.
    VolumeAnalysis before;
    if (!AnalyzeVolume(handle, &before)) return ReportFailure(options.volume, RunFailureText());
    const OpenedPlace opened = OpenedVolumePlace();
    before.place = opened.place;
    before.table = opened.table;
    // Without room for the working tables nothing can be moved: a volume with
    // fragmented files is refused before a run that would make them whole,
    // untouched.
    const std::uint64_t tables =
        WorkingTableClusters(options.method, before.clusters, before.sectorsPerCluster);
    if (options.method != 6 && before.freeClusters <= tables &&
        before.fragmentedFiles + before.fragmentedDirectories > 0)
        return ReportFailure(options.volume, FreeSpaceText(tables, before.freeClusters));

    const bool bar = !options.quiet && isatty(STDERR_FILENO);
    ProgressMeter meter(stderr, before.ClusterBytes(), bar);
    CliHost host(handle, &meter, options.verbose);
    InstallHost(&host);
    CatchStopSignals();
    if (!CreateFixedClusterMap(handle)) {
        InstallHost(nullptr);
        return ReportFailure(options.volume, FailureText(tables, before.freeClusters));
    }

    int result = DefragFAT(options.method);
    // What the run wrote is on the medium before its result is told.
    if (FlushSectors(handle) == -1 && result == TRUE) result = FALSE;
    const double seconds = meter.Seconds();
    meter.Clear();
    InstallHost(nullptr);
    // On a terminal the digit ends its line, so that the summary, a problem or
    // the prompt start on one of their own; a pipe gets the digit alone.
    std::printf("%d", result);
    if (isatty(STDOUT_FILENO)) std::fputc('\n', stdout);
    std::fflush(stdout);
    if (result != TRUE)
        return ReportFailure(options.volume, FailureText(tables, before.freeClusters));

    const bool wantSummary = !options.quiet;
    if (wantSummary || !options.mapPicture.empty()) {
        VolumeAnalysis after;
        if (!AnalyzeVolume(handle, &after)) return ReportFailure(options.volume, RunFailureText());
        if (wantSummary) {
            std::fprintf(stderr, "%s%s\n",
                         RunSummary(options.volume, before.fragmentedFiles, after.fragmentedFiles,
                                    meter.ClustersMoved(), seconds)
                             .c_str(),
                         PlaceNote(before).c_str());
            const std::string left = LeftFragmentedText(options.method, after);
            if (!left.empty())
                std::fprintf(stderr, "%s: %s\n", options.volume.c_str(), left.c_str());
        }
        if (options.verbose)
            for (const FragmentedEntry& entry : after.fragmented)
                std::fprintf(stderr, "still fragmented: %s (%u fragments)\n",
                             ShownPath(entry).c_str(), entry.fragments);
        if (!options.mapPicture.empty() &&
            !WritePicture(options.mapPicture,
                          {MapPanel{"Before", before.states}, MapPanel{"After", after.states}},
                          PictureCaption(options.volume, before, &after, options.method)))
            return kExitFailed;
    }
    ReportDryRun(options, handle);
    if (StopRequested()) {
        std::fprintf(stderr, "tidyfat: %s: stopped on request; the volume is consistent\n",
                     options.volume.c_str());
        return kExitStopped;
    }
    return kExitDone;
}

}  // namespace tidyfat::cli
