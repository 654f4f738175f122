#pragma once
// Real volumes for end-to-end tests: images made by mkfs.fat, filled and
// fragmented with mtools, and the tools' own verdicts on them.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "engine/support/types.h"
#include "tests/support/scratch_files.h"

namespace tidyfat::testing {

// Makes a new image file of `kib` KiB with `mkfs.fat -C -F fatType -s spc`.
// Throws std::runtime_error when mkfs.fat fails.
void MakeFatImage(const std::string& image, int fatType, unsigned kib, unsigned spc = 1,
                  const std::string& extraOptions = "");

// The mkfs.fat option that marks these 1 KiB blocks bad (" -l LIST", the list
// written into `scratch`); empty for no blocks.
[[nodiscard]] std::string BadBlocksOption(const TempDir& scratch,
                                          const std::vector<unsigned>& blocks);

// Runs an mtools command (`tool` such as "mcopy") on `image`; `args` are
// appended as they are (quote them with ShellQuote).
[[nodiscard]] CommandResult Mtools(const std::string& tool, const std::string& image,
                                   const std::string& args);

// A file the fill put on the volume, with the contents it holds.
struct DosFile {
    std::string path;  // "::/DIR/NAME.EXT"
    std::vector<std::uint8_t> contents;
};

// Fills the volume with files of deterministic contents in the root and in a
// subdirectory, deletes every other one and writes larger files into the holes,
// so that some of the files end up fragmented. Returns the files left.
[[nodiscard]] std::vector<DosFile> FillFragmented(const std::string& image, unsigned seed,
                                                  unsigned files = 12,
                                                  std::uint32_t clusterBytes = 512);

// What a sample volume holds besides its fragmented files.
struct SampleOptions {
    int fatType = 12;
    unsigned kib = 1440;
    unsigned spc = 1;
    std::vector<unsigned> badBlocks;  // 1 KiB blocks that mkfs.fat marks bad
    bool nearlyFull = false;          // fill until about 95 percent is used
    unsigned seed = 1;
};

// A volume as users have them: long names, a tree 12 levels deep, a directory
// spanning several clusters, hidden and system files and a hidden directory,
// empty files, a volume label, and files fragmented by deletions and rewrites.
// Returns the files written (the sample's own bookkeeping, for cross-checks).
std::vector<DosFile> BuildSampleVolume(const std::string& image, const SampleOptions& options);

// The clusters of a file or directory in chain order, as mshowfat lists them.
[[nodiscard]] std::vector<CLUSTER> ClustersOf(const std::string& image, const std::string& path);

// The contents of a file, read back through mcopy.
[[nodiscard]] std::vector<std::uint8_t> ReadDosFile(const std::string& image,
                                                    const std::string& path);

// Every file of the volume with its contents, read back through one recursive
// mcopy; the keys are paths as in DosFile ("::/DIR/NAME.EXT").
[[nodiscard]] std::map<std::string, std::vector<std::uint8_t>> ReadAllDosFiles(
    const std::string& image);

// fsck.fat -n: exit status 0 and its output.
[[nodiscard]] CommandResult FsckCheck(const std::string& image);

}  // namespace tidyfat::testing
