/*
 * Builds and edits whole-disk image files by composing shell commands. A new disk starts as a
 * fresh sparse file, is filled with random bytes if asked, and is then partitioned; the copy
 * functions move volumes in and out in 512-byte sectors. A command that exits with a non-zero
 * status becomes a std::runtime_error carrying the command and its output.
 */
#include "tests/support/disk_image.h"

#include <random>
#include <stdexcept>
#include <vector>

#include "tests/support/scratch_files.h"

namespace tidyfat::testing {
namespace {

void Run(const std::string& command) {
    const CommandResult result = RunCommand(command);
    if (result.exitStatus != 0)
        throw std::runtime_error("failed: " + command + "\n" + result.output);
}

void CreateSparse(const std::string& disk, std::uint64_t sectors) {
    // Removing the old file first means that truncate extends an empty one, so unwritten sectors
    // read as zeros; 2880 sectors give 1474560 bytes.
    Run("rm -f " + ShellQuote(disk) + " && truncate -s " + std::to_string(sectors * 512) + " " +
        ShellQuote(disk));
}

}  // namespace

void MakeMbrDisk(const std::string& disk, std::uint64_t sectors, const std::string& sfdiskScript,
                 unsigned fillSeed) {
    CreateSparse(disk, sectors);
    // Filling must come before sfdisk, or it would overwrite the partition table.
    if (fillSeed != 0) FillRandom(disk, 0, sectors, fillSeed);
    Run("printf '%s' " + ShellQuote(sfdiskScript) + " | sfdisk -q " + ShellQuote(disk));
}

void MakeGptDisk(const std::string& disk, std::uint64_t sectors, const std::string& sgdiskArgs) {
    CreateSparse(disk, sectors);
    Run("sgdisk -o " + sgdiskArgs + " " + ShellQuote(disk));
}

void PlaceVolume(const std::string& disk, const std::string& volume, std::uint64_t start) {
    // Without notrunc, dd would cut off whatever follows the volume on the disk.
    Run("dd if=" + ShellQuote(volume) + " of=" + ShellQuote(disk) +
        " bs=512 seek=" + std::to_string(start) + " conv=notrunc status=none");
}

void ExtractVolume(const std::string& disk, std::uint64_t start, std::uint64_t count,
                   const std::string& out) {
    Run("dd if=" + ShellQuote(disk) + " of=" + ShellQuote(out) + " bs=512 skip=" +
        std::to_string(start) + " count=" + std::to_string(count) + " status=none");
}

void FillRandom(const std::string& disk, std::uint64_t start, std::uint64_t count, unsigned seed) {
    std::mt19937 random(seed);
    std::vector<std::uint8_t> bytes(count * 512);
    for (auto& b : bytes) b = static_cast<std::uint8_t>(random());
    if (!WriteFileBytes(disk, start * 512, bytes))
        throw std::runtime_error("cannot write random bytes into " + disk);
}

}  // namespace tidyfat::testing
