#pragma once
// The analysis of a volume told to a person (text) or to a program (JSON), and
// the one-line summary of a run.

#include <cstdint>
#include <string>
#include <vector>

#include "tidyfat/volume_analysis.h"

namespace tidyfat::cli {

// The report as lines of text; with `verbose` a line for every fragmented file
// and directory.
[[nodiscard]] std::string AnalysisText(const std::string& volume, const VolumeAnalysis& analysis,
                                       bool verbose);
// The report as one JSON document (with every fragmented file and directory),
// ending in a line end.
[[nodiscard]] std::string AnalysisJson(const std::string& volume, const VolumeAnalysis& analysis);
// Where the volume lies in its file: "2 of the MBR, from byte 1048576,
// 104857600 bytes (100.0 MiB)", or "whole image, 1474560 bytes (1.4 MiB)".
[[nodiscard]] std::string PlaceText(const VolumeAnalysis& analysis);
// What the summary adds after its figures when the volume does not fill its
// file: "; partition 2 of the MBR, from byte 1048576"; empty otherwise.
[[nodiscard]] std::string PlaceNote(const VolumeAnalysis& analysis);
// The path of a fragmented file or directory as the reports show it:
// directories end in '/', the root is "/".
[[nodiscard]] std::string ShownPath(const FragmentedEntry& entry);
// The caption of a --map picture: the volume with its label, where it lies,
// and the run (method `method`, fragmented files before and after) or, with
// no `after`, the analysis.
[[nodiscard]] std::vector<std::string> PictureCaption(const std::string& volume,
                                                      const VolumeAnalysis& before,
                                                      const VolumeAnalysis* after, int method);
// "IMAGE: 9 fragmented files before, 0 after; 812 clusters moved in 1.30 s"
[[nodiscard]] std::string RunSummary(const std::string& volume, std::uint32_t fragmentedBefore,
                                     std::uint32_t fragmentedAfter, std::uint64_t clustersMoved,
                                     double seconds);

}  // namespace tidyfat::cli
