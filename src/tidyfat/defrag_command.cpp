#include "tidyfat/defrag_command.h"

#include <unistd.h>

#include <cstdio>

#include "engine/defrag/dispatcher.h"
#include "engine/defrag/fixed_cluster_map.h"
#include "engine/defrag/host_interface.h"
#include "engine/support/types.h"
#include "tidyfat/analysis_report.h"
#include "tidyfat/analyze_command.h"
#include "tidyfat/cli_host.h"
#include "tidyfat/failure_text.h"
#include "tidyfat/progress_meter.h"
#include "tidyfat/safe_volume.h"
#include "tidyfat/volume_analysis.h"

namespace tidyfat::cli {

int DefragmentOpenVolume(const Options& options, RDWRHandle handle) {
    // The volume is looked at whole before anything is written: a damaged FAT
    // chain or directory tree stops the run here, with the volume untouched.
    VolumeAnalysis before;
    if (!AnalyzeVolume(handle, &before)) return ReportFailure(options.volume, RunFailureText());
    const OpenedPlace opened = OpenedVolumePlace();
    before.place = opened.place;
    before.table = opened.table;

    const bool bar = !options.quiet && isatty(STDERR_FILENO);
    ProgressMeter meter(stderr, before.ClusterBytes(), bar);
    CliHost host(handle, &meter, options.verbose);
    InstallHost(&host);
    CatchStopSignals();
    if (!CreateFixedClusterMap(handle)) {
        InstallHost(nullptr);
        return ReportFailure(options.volume, RunFailureText());
    }

    const int result = DefragFAT(options.method);
    const double seconds = meter.Seconds();
    meter.Clear();
    InstallHost(nullptr);
    // On a terminal the digit ends its line, so that the summary, a problem or
    // the prompt start on one of their own; a pipe gets the digit alone.
    std::printf("%d", result);
    if (isatty(STDOUT_FILENO)) std::fputc('\n', stdout);
    std::fflush(stdout);
    if (result != TRUE) return ReportFailure(options.volume, RunFailureText());

    const bool wantSummary = !options.quiet;
    if (wantSummary || !options.mapPicture.empty()) {
        VolumeAnalysis after;
        if (!AnalyzeVolume(handle, &after)) return ReportFailure(options.volume, RunFailureText());
        if (wantSummary)
            std::fprintf(stderr, "%s%s\n",
                         RunSummary(options.volume, before.fragmentedFiles, after.fragmentedFiles,
                                    meter.ClustersMoved(), seconds)
                             .c_str(),
                         PlaceNote(before).c_str());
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
