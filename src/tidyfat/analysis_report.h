#pragma once
// The analysis of a volume told to a person (text) or to a program (JSON), and
// the one-line summary of a run.

#include <cstdint>
#include <string>

#include "tidyfat/volume_analysis.h"

namespace tidyfat::cli {

// The report as lines of text; with `verbose` a line for every fragmented file
// and directory.
[[nodiscard]] std::string AnalysisText(const std::string& volume, const VolumeAnalysis& analysis,
                                       bool verbose);
// The report as one JSON document (with every fragmented file and directory),
// ending in a line end.
[[nodiscard]] std::string AnalysisJson(const std::string& volume, const VolumeAnalysis& analysis);
// "IMAGE: 9 fragmented files before, 0 after; 812 clusters moved in 1.30 s"
[[nodiscard]] std::string RunSummary(const std::string& volume, std::uint32_t fragmentedBefore,
                                     std::uint32_t fragmentedAfter, std::uint64_t clustersMoved,
                                     double seconds);

}  // namespace tidyfat::cli
