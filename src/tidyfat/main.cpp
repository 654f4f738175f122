// tidyfat: defragments a FAT12, FAT16 or FAT32 volume in an image file or on a
// block device.
//
// Standard output carries exactly the engine's messages, one per line, and then
// the result of the run (1 or 0). Problems are told on standard error.
// Exit status: 0 done, 1 the work failed, 2 usage error, 3 stopped on request
// (the volume is consistent).

#include <CLI/CLI.hpp>

#include <cstdio>
#include <string>

#include "engine/defrag/dispatcher.h"
#include "engine/defrag/fixed_cluster_map.h"
#include "engine/defrag/host_interface.h"
#include "engine/support/types.h"
#include "engine/volume/boot_sector.h"
#include "engine/volume/rdwr_handle.h"
#include "tidyfat/cli_host.h"
#include "tidyfat/failure_text.h"
#include "tidyfat/safe_volume.h"

namespace {

constexpr int kExitDone = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;
constexpr int kExitStopped = 3;

// The driver's one global: the open volume.
tidyfat::RDWRHandle theHandle = nullptr;

int Fail(const std::string& volume, const std::string& what) {
    std::fflush(stdout);
    std::fprintf(stderr, "tidyfat: %s: %s\n", volume.c_str(), what.c_str());
    return kExitFailed;
}

}  // namespace

int main(int argc, char* argv[]) {
    using namespace tidyfat;

    CLI::App app{"Defragments a FAT12, FAT16 or FAT32 volume: an image file or a block device.",
                 "tidyfat"};
    std::string volume;
    int method = METHOD_UNFRAGMENT;
    app.add_option("volume", volume, "Disk image file or block device")->required();
    app.add_option("-m,--method", method,
                   "1 full, 2 unfragment files (default), 3 files first, 4 directories first, "
                   "5 directories with their files, 6 crunch")
        ->check(CLI::Range(METHOD_FULL, METHOD_CRUNCH));
    cli::SafetyOptions safety;
    app.add_flag("-n,--dry-run", safety.dryRun,
                 "Do the whole run in memory and report it; the volume is not written");
    app.add_option("-p,--partition", safety.partition,
                   "Partition N of a whole-disk image (chosen by itself when only one holds FAT)")
        ->check(CLI::Range(1, 32768));
    app.set_version_flag("-V,--version", "tidyfat 0.1.0");
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& error) {
        const int status = app.exit(error);
        return status == 0 ? kExitDone : kExitUsage;
    }

    cli::SafeVolume safe(volume, safety);  // holds the claim on the volume until the end
    if (!safe.Open(&theHandle)) return Fail(volume, safe.Problem());
    if (GetLabelsInFat(theHandle) == 0) return Fail(volume, "not a FAT file system");
    if (!safe.Check(theHandle)) return Fail(volume, safe.Problem());

    cli::CliHost host(theHandle);
    InstallHost(&host);
    cli::CatchStopSignals();
    if (!CreateFixedClusterMap(theHandle)) return Fail(volume, cli::RunFailureText());

    const int result = DefragFAT(method);
    std::printf("%d", result);
    std::fflush(stdout);
    safe.ReportDryRun(theHandle);
    if (result != TRUE) return Fail(volume, cli::RunFailureText());
    if (cli::StopRequested()) {
        std::fprintf(stderr, "tidyfat: %s: stopped on request; the volume is consistent\n",
                     volume.c_str());
        return kExitStopped;
    }
    return kExitDone;
}
