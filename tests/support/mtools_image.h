#pragma once
// Real volumes for end-to-end tests: images made by mkfs.fat, filled and
// fragmented with mtools, and the tools' own verdicts on them.

#include <cstdint>
#include <string>
#include <vector>

#include "engine/support/types.h"
#include "tests/support/scratch_files.h"

namespace tidyfat::testing {

// Makes a new image file of `kib` KiB with `mkfs.fat -C -F fatType -s spc`.
// Throws std::runtime_error when mkfs.fat fails.
void MakeFatImage(const std::string& image, int fatType, unsigned kib, unsigned spc = 1,
                  const std::string& extraOptions = "");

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

// The clusters of a file or directory in chain order, as mshowfat lists them.
[[nodiscard]] std::vector<CLUSTER> ClustersOf(const std::string& image, const std::string& path);

// The contents of a file, read back through mcopy.
[[nodiscard]] std::vector<std::uint8_t> ReadDosFile(const std::string& image,
                                                    const std::string& path);

// fsck.fat -n: exit status 0 and its output.
[[nodiscard]] CommandResult FsckCheck(const std::string& image);

}  // namespace tidyfat::testing
