#pragma once
// tidyfat -a: the read-only report on a volume, as text or JSON, with a drive
// map on a terminal and, when asked for, as a picture.

#include <string>
#include <vector>

#include "tidyfat/engine.h"
#include "tidyfat/map_picture.h"
#include "tidyfat/options.h"

namespace tidyfat::cli {

// Analyses the open volume and reports on it; the exit status.
[[nodiscard]] int ReportOnVolume(const Options& options, RDWRHandle handle);

// The JSON document of -a --json on a volume the check refuses: the volume and
// what a run would refuse it for, ending in a line end.
[[nodiscard]] std::string RefusalJson(const std::string& volume, const std::string& problem);

// Writes the --map picture of `panels` under `caption`; true, or false after
// telling why.
[[nodiscard]] bool WritePicture(const std::string& path, const std::vector<MapPanel>& panels,
                                const std::vector<std::string>& caption = {});

}  // namespace tidyfat::cli
