/*
 * Runs the analysis of an open volume and sends the result to standard output as text or JSON,
 * then writes a picture if one was asked for. ReportOnVolume drives the sequence and leaves the
 * wording to the report functions. WritePicture and RefusalJson also serve callers outside this
 * sequence.
 */
#include "tidyfat/analyze_command.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <cstdio>

#include "tidyfat/analysis_report.h"
#include "tidyfat/drive_map.h"
#include "tidyfat/failure_text.h"
#include "tidyfat/safe_volume.h"
#include "tidyfat/volume_analysis.h"

namespace tidyfat::cli {
namespace {

// At most 64 * 8 = 512 cells: a volume of 65525 clusters is shown at 128 clusters a cell.
constexpr unsigned kTextMapColumns = 64;
constexpr unsigned kTextMapRows = 8;

// Cells in one line of the terminal on standard output.
unsigned TerminalColumns() {
    winsize size{};
    // A terminal may report a width of 0, which counts as unknown and gives the full 64 columns,
    // as a failed call does. A width of 40 gives 40, one of 200 gives 64.
    if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0)
        return size.ws_col < kTextMapColumns ? size.ws_col : kTextMapColumns;
    return kTextMapColumns;
}

}  // namespace

std::string RefusalJson(const std::string& volume, const std::string& problem) {
    const nlohmann::ordered_json document = {{"volume", volume}, {"refused", problem}};
    return document.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

bool WritePicture(const std::string& path, const std::vector<MapPanel>& panels,
                  const std::vector<std::string>& caption) {
    std::string error;
    if (WriteMapPicture(path, panels, &error, caption)) return true;
    (void)ReportFailure(path, error);
    return false;
}

int ReportOnVolume(const Options& options, RDWRHandle handle) {
    VolumeAnalysis analysis;
    if (!AnalyzeVolume(handle, &analysis))
        return ReportFailure(options.volume, AnalysisFailureText());
    // The place comes from opening the volume, not from the analysis, and must be set before
    // either report is built.
    const OpenedPlace opened = OpenedVolumePlace();
    analysis.place = opened.place;
    analysis.table = opened.table;
    analysis.volumeOffset = opened.place.offset;

    if (options.json) {
        std::fputs(AnalysisJson(options.volume, analysis).c_str(), stdout);
    } else {
        std::fputs(AnalysisText(options.volume, analysis, options.verbose).c_str(), stdout);
        // The map is full of colour escapes, so it is left out when output goes to a pipe or file.
        if (!options.quiet && isatty(STDOUT_FILENO)) {
            std::fputs("\n", stdout);
            std::fputs(TextDriveMap(analysis.states, TerminalColumns(), kTextMapRows).c_str(),
                       stdout);
        }
    }
    // The report goes out before the picture is tried, so it precedes any failure WritePicture
    // tells. Such a failure still makes the exit status kExitFailed.
    std::fflush(stdout);
    if (!options.mapPicture.empty() &&
        !WritePicture(options.mapPicture, {MapPanel{"Volume", analysis.states}},
                      PictureCaption(options.volume, analysis, nullptr, 0)))
        return kExitFailed;
    return kExitDone;
}

}  // namespace tidyfat::cli
