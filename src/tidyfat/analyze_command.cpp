#include "tidyfat/analyze_command.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdio>

#include "tidyfat/analysis_report.h"
#include "tidyfat/drive_map.h"
#include "tidyfat/failure_text.h"
#include "tidyfat/safe_volume.h"
#include "tidyfat/volume_analysis.h"

namespace tidyfat::cli {
namespace {

constexpr unsigned kTextMapColumns = 64;
constexpr unsigned kTextMapRows = 8;

// Cells in one line of the terminal on standard output.
unsigned TerminalColumns() {
    winsize size{};
    if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0)
        return size.ws_col < kTextMapColumns ? size.ws_col : kTextMapColumns;
    return kTextMapColumns;
}

}  // namespace

bool WritePicture(const std::string& path, const std::vector<MapPanel>& panels) {
    std::string error;
    if (WriteMapPicture(path, panels, &error)) return true;
    (void)ReportFailure(path, error);
    return false;
}

int ReportOnVolume(const Options& options, RDWRHandle handle) {
    VolumeAnalysis analysis;
    if (!AnalyzeVolume(handle, &analysis)) return ReportFailure(options.volume, RunFailureText());
    analysis.volumeOffset = VolumeByteOffset();

    if (options.json) {
        std::fputs(AnalysisJson(options.volume, analysis).c_str(), stdout);
    } else {
        std::fputs(AnalysisText(options.volume, analysis, options.verbose).c_str(), stdout);
        if (!options.quiet && isatty(STDOUT_FILENO)) {
            std::fputs("\n", stdout);
            std::fputs(TextDriveMap(analysis.states, TerminalColumns(), kTextMapRows).c_str(),
                       stdout);
        }
    }
    std::fflush(stdout);
    if (!options.mapPicture.empty() &&
        !WritePicture(options.mapPicture, {MapPanel{"Volume", analysis.states}}))
        return kExitFailed;
    return kExitDone;
}

}  // namespace tidyfat::cli
