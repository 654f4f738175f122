#pragma once
// The engine's look at a volume (AnalyzeVolume) as the reports use it: with
// names in the chosen code page and where the volume lies in its file.

#include "tidyfat/engine.h"
#include "tidyfat/partition_table.h"

namespace tidyfat::cli {

using tidyfat::ChainExtent;
using tidyfat::ClusterState;
using tidyfat::FragmentedEntry;
using tidyfat::kClusterStates;

struct VolumeAnalysis : tidyfat::VolumeAnalysis {
    // Where the volume lies in its file: not seen through the handle, so the
    // caller that opened the volume fills it in after AnalyzeVolume.
    VolumePlace place;
    TableKind table = TableKind::kNone;
};

// Looks at the whole volume through `handle` without writing to it, its names
// read as name_text reads them. TRUE, or FALSE with the engine's error code and
// trace (FTE_FILESYSTEM_BAD for a damaged FAT chain or directory tree).
[[nodiscard]] int AnalyzeVolume(RDWRHandle handle, VolumeAnalysis* analysis);

}  // namespace tidyfat::cli
