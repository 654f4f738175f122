#include "tidyfat/defrag_command.h"

#include <unistd.h>

#include <cstdio>

#include "engine/defrag/dispatcher.h"
#include "engine/defrag/fixed_cluster_map.h"
#include "engine/defrag/host_interface.h"
#include "engine/support/types.h"
#include "engine/volume/rdwr_handle.h"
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

    const bool bar = !options.quiet && isatty(STDERR_FILENO);
    ProgressMeter meter(stderr, before.ClusterBytes(), bar);
    CliHost host(handle, &meter, options.verbose);
    InstallHost(&host);
    CatchStopSignals();
    if (!CreateFixedClusterMap(handle)) {
        InstallHost(nullptr);
        return ReportFailure(options.volume, RunFailureText());
    }

    int result = DefragFAT(options.method);
    // What the run wrote is on the medium before its result is told.
    if (SyncSectors(handle) == -1 && result == TRUE) result = FALSE;
    const double seconds = meter.Seconds();
    meter.Clear();
    InstallHost(nullptr);
    std::printf("%d", result);
    std::fflush(stdout);
    if (result != TRUE) return ReportFailure(options.volume, RunFailureText());

    const bool wantSummary = !options.quiet;
    if (wantSummary || !options.mapPicture.empty()) {
        VolumeAnalysis after;
        if (!AnalyzeVolume(handle, &after)) return ReportFailure(options.volume, RunFailureText());
        if (wantSummary) {
            // On a terminal the summary starts below the result digit.
            if (isatty(STDOUT_FILENO) && isatty(STDERR_FILENO)) std::fputs("\n", stderr);
            std::fprintf(stderr, "%s\n",
                         RunSummary(options.volume, before.fragmentedFiles, after.fragmentedFiles,
                                    meter.ClustersMoved(), seconds)
                             .c_str());
        }
        if (options.verbose)
            for (const FragmentedEntry& entry : after.fragmented)
                std::fprintf(stderr, "still fragmented: %s%s (%u fragments)\n", entry.path.c_str(),
                             entry.directory ? "/" : "", entry.fragments);
        if (!options.mapPicture.empty() &&
            !WritePicture(options.mapPicture,
                          {MapPanel{"Before", before.states}, MapPanel{"After", after.states}}))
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
