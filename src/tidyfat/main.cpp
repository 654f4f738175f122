// tidyfat: defragments a FAT12, FAT16 or FAT32 volume in an image file or on a
// block device, or reports on it (-a).
//
// Standard output carries exactly the engine's messages, one per line, and then
// the result of the run (1 or 0); the summary, the progress bar and problems go
// to standard error. Exit status: 0 done, 1 the work failed, 2 usage error,
// 3 stopped on request (the volume is consistent).

#include "tidyfat/analyze_command.h"
#include "tidyfat/cli_host.h"
#include "tidyfat/defrag_command.h"
#include "tidyfat/engine.h"
#include "tidyfat/file_command.h"
#include "tidyfat/options.h"
#include "tidyfat/safe_volume.h"
#include "tidyfat/volume_open.h"

namespace {

// The driver's one global: the open volume, kept for the life of the process.
tidyfat::RDWRHandle theHandle = nullptr;

}  // namespace

int main(int argc, char* argv[]) {
    using namespace tidyfat::cli;

    KeepStandardStreamsOpen();
    Options options;
    if (const auto status = ParseOptions(argc, argv, &options)) return *status;
    tidyfat::SetMemoryBudget(std::uint64_t{options.memoryMiB} << 20);
    if (!options.files.empty() && !options.dryRun) {
        // Paths that name nothing are a usage error found before the volume is
        // opened for writing: they are looked up on it opened for reading only.
        Options look = options;
        look.dryRun = true;
        if (!OpenVolume(look, &theHandle)) return kExitFailed;
        const int found = FindNamedFilesOrTell(look, theHandle);
        CloseClaimedVolume(&theHandle);
        if (found != kExitDone) return found;
    }
    if (!OpenVolume(options, &theHandle)) return kExitFailed;
    if (!options.checks.empty()) return CheckNamedFilesWhole(options, theHandle);
    if (options.analyze) return ReportOnVolume(options, theHandle);
    if (!options.files.empty()) return MakeNamedFilesWhole(options, theHandle);
    return DefragmentOpenVolume(options, theHandle);
}
