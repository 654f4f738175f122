/*
 * Drives mkfs.fat, mtools and fsck.fat through command lines to build FAT images, fill them with
 * files and read them back. Fragmentation comes from writing files, deleting some and writing
 * larger ones into the holes, with the FSInfo hint cleared in between so that FAT32 reuses the
 * holes too. The builders return the surviving files with their contents, ready to compare with a
 * later read of the image. Helpers that need a tool to succeed throw std::runtime_error with its
 * output, while Mtools and FsckCheck leave the verdict to the caller.
 */
#include "tests/support/mtools_image.h"

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

namespace tidyfat::testing {
namespace {

std::vector<std::uint8_t> Contents(std::mt19937& random, std::size_t size) {
    std::vector<std::uint8_t> bytes(size);
    // Takes one draw per byte, so the size of a file shifts all later draws: adding or reordering
    // files changes the rest of the volume for the same seed.
    for (auto& b : bytes) b = static_cast<std::uint8_t>(random());
    return bytes;
}

void PutFile(const std::string& image, const TempDir& scratch, const std::string& dospath,
             const std::vector<std::uint8_t>& contents) {
    const std::string host = scratch.FilePath("upload");
    {
        // The inner scope closes the stream before mcopy runs; otherwise the tool could read a
        // file whose last bytes are still buffered. Each upload reuses the same host name, so the
        // old contents are truncated.
        std::ofstream out(host, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(contents.data()),
                  static_cast<std::streamsize>(contents.size()));
    }
    const CommandResult put = Mtools("mcopy", image, ShellQuote(host) + " " + ShellQuote(dospath));
    if (put.exitStatus != 0) throw std::runtime_error("mcopy failed: " + put.output);
}

// On FAT32 mtools allocates from the FSInfo next-free hint, past the holes the
// deletions left; without a hint it searches from the start and fills them.
void ForgetNextFreeHint(const std::string& image) {
    const auto boot = ReadFileBytes(image, 0, 512);
    // Bytes 22 and 23 hold the 16-bit FAT size, which is zero on FAT32 only; FAT12 and FAT16 have
    // no FSInfo sector to change.
    if (boot.size() < 512 || boot[22] != 0 || boot[23] != 0) return;  // not FAT32
    // The FSInfo sector number is little-endian. For sector 1 the hint lies at byte 512 + 492 =
    // 1004, and all ones there mean that no hint is known.
    const std::uint64_t fsinfo = boot[48] | (boot[49] << 8);
    if (fsinfo == 0 || !WriteFileBytes(image, fsinfo * 512 + 492, {0xFF, 0xFF, 0xFF, 0xFF}))
        throw std::runtime_error("cannot reset the FSInfo hint of " + image);
}

}  // namespace

void MakeFatImage(const std::string& image, int fatType, unsigned kib, unsigned spc,
                  const std::string& extraOptions) {
    // `extraOptions` goes in unquoted so that it can hold several options; a path inside it must
    // already be quoted.
    const CommandResult made =
        RunCommand("mkfs.fat -C -F " + std::to_string(fatType) + " -s " + std::to_string(spc) +
                   " " + extraOptions + " " + ShellQuote(image) + " " + std::to_string(kib));
    if (made.exitStatus != 0) throw std::runtime_error("mkfs.fat failed: " + made.output);
}

CommandResult Mtools(const std::string& tool, const std::string& image, const std::string& args) {
    // The variable makes mtools skip most of its sanity checks on the image, and set as a prefix
    // it applies to this one command.
    return RunCommand("MTOOLS_SKIP_CHECK=1 " + tool + " -i " + ShellQuote(image) + " " + args);
}

std::vector<DosFile> FillFragmented(const std::string& image, unsigned seed, unsigned files,
                                    std::uint32_t clusterBytes) {
    std::mt19937 random(seed);
    TempDir scratch;
    const CommandResult made = Mtools("mmd", image, "::/SUB");
    if (made.exitStatus != 0) throw std::runtime_error("mmd failed: " + made.output);

    std::vector<DosFile> all;
    for (unsigned i = 0; i < files; i++) {
        // Every third file goes to SUB and every second one is deleted below, so both directories
        // lose files: of 12 files, 2, 5, 8 and 11 are in SUB, and 2 and 8 of those go.
        const std::string dir = i % 3 == 2 ? "::/SUB/" : "::/";
        // One to four whole clusters plus a remainder below one cluster: 512 to 2559 bytes with
        // 512-byte clusters.
        DosFile file{dir + "FILE" + std::to_string(i) + ".DAT",
                     Contents(random, clusterBytes * (1 + random() % 4) + random() % clusterBytes)};
        PutFile(image, scratch, file.path, file.contents);
        all.push_back(std::move(file));
    }
    std::vector<DosFile> kept;
    for (std::size_t i = 0; i < all.size(); i++) {
        if (i % 2 == 0) {
            const CommandResult gone = Mtools("mdel", image, ShellQuote(all[i].path));
            if (gone.exitStatus != 0) throw std::runtime_error("mdel failed: " + gone.output);
        } else {
            kept.push_back(std::move(all[i]));
        }
    }
    ForgetNextFreeHint(image);
    // Larger files fill the holes and run on behind them.
    for (unsigned i = 0; i < files / 2; i++) {
        // Five to ten clusters plus a remainder, more than the file behind any single hole was
        // given, so a file that starts in a lone hole has to go on elsewhere. With `files` at 12,
        // six survivors, six of these and the empty file make 13 returned.
        DosFile file{"::/" + std::string(i % 2 ? "SUB/" : "") + "BIG" + std::to_string(i) + ".DAT",
                     Contents(random, clusterBytes * (5 + random() % 6) + random() % clusterBytes)};
        PutFile(image, scratch, file.path, file.contents);
        kept.push_back(std::move(file));
    }
    // An empty file has no clusters at all.
    DosFile empty{"::/EMPTY.TXT", {}};
    PutFile(image, scratch, empty.path, empty.contents);
    kept.push_back(std::move(empty));
    return kept;
}

std::string BadBlocksOption(const TempDir& scratch, const std::vector<unsigned>& blocks) {
    if (blocks.empty()) return {};
    const std::string list = scratch.FilePath("badblocks");
    std::ofstream out(list);
    for (unsigned block : blocks) out << block << "\n";
    out.close();
    // The leading space lets the result be appended straight to other options. It names a file
    // inside `scratch`, which must still exist when mkfs.fat runs.
    return " -l " + ShellQuote(list);
}

std::vector<DosFile> BuildSampleVolume(const std::string& image, const SampleOptions& options) {
    TempDir scratch;
    const std::string extra = "-n SAMPLEVOL" + BadBlocksOption(scratch, options.badBlocks);
    MakeFatImage(image, options.fatType, options.kib, options.spc, extra);
    // FillFragmented gets the same seed but runs its own generator, so its files do not depend on
    // the draws made here.
    std::mt19937 random(options.seed);
    const std::uint32_t clusterBytes = 512 * options.spc;
    auto run = [&](const std::string& tool, const std::string& args) {
        const CommandResult result = Mtools(tool, image, args);
        if (result.exitStatus != 0) throw std::runtime_error(tool + " failed: " + result.output);
    };
    std::vector<DosFile> files;
    auto put = [&](const std::string& path, std::size_t size) {
        DosFile file{path, Contents(random, size)};
        PutFile(image, scratch, file.path, file.contents);
        files.push_back(std::move(file));
    };

    // A tree 12 levels deep with a file at every level.
    std::string deep = "::";
    for (int level = 1; level <= 12; level++) {
        deep += "/Level" + std::to_string(level);
        run("mmd", ShellQuote(deep));
        put(deep + "/file at level " + std::to_string(level) + ".txt", 100 + random() % 3000);
    }
    // A directory spanning several clusters, with long names.
    run("mmd", "::/Many");
    // Each name takes three long-name slots and a short entry, 128 bytes in all, so 40 files need
    // 5120 bytes of directory: ten clusters of 512 bytes.
    for (int i = 0; i < 40; i++)
        put("::/Many/a rather long file name number " + std::to_string(i) + ".data",
            random() % (3 * clusterBytes));
    // Hidden and system files, and a hidden directory whose files are not.
    put("::/HIDDEN.SYS", 3 * clusterBytes + 17);
    run("mattrib", "+h +s ::/HIDDEN.SYS");
    // One byte over a cluster, so the second cluster is almost all slack.
    put("::/SYSTEM.BIN", clusterBytes + 1);
    run("mattrib", "+s ::/SYSTEM.BIN");
    run("mmd", "::/Secret");
    put("::/Secret/inside.txt", 2 * clusterBytes);
    run("mattrib", "+h ::/Secret");
    // Empty files.
    put("::/EMPTY1.TXT", 0);
    put("::/Many/empty with long name", 0);

    // Fragment: write, delete every other, write larger files into the holes.
    std::vector<DosFile> fill = FillFragmented(image, options.seed, 16, clusterBytes);
    files.insert(files.end(), fill.begin(), fill.end());
    for (std::size_t i = 0; i < files.size(); i += 7) {
        // Files of the deep tree stay so that every level keeps its file, and deleting an empty
        // file would free no clusters.
        if (files[i].path.find("Level") != std::string::npos || files[i].contents.empty()) continue;
        run("mdel", ShellQuote(files[i].path));
        // The list must match the volume, as callers check against it. Erasing moves later files
        // down one place, so the next step of 7 lands 8 places on in the former order.
        files.erase(files.begin() + static_cast<std::ptrdiff_t>(i));
    }
    // Needed again because mtools has been allocating since the last reset and the new holes lie
    // behind it.
    ForgetNextFreeHint(image);
    // Four to eleven clusters plus 5 bytes, so each file occupies 5 to 12 clusters.
    for (int i = 0; i < 6; i++)
        put("::/Many/grown later " + std::to_string(i) + ".bin",
            clusterBytes * (4 + random() % 8) + 5);

    if (options.nearlyFull) {
        run("mmd", "::/Fill");
        // Measured against the whole image size: 1440 KiB gives a target of 1400832 bytes.
        const std::uint64_t target = std::uint64_t{options.kib} * 1024 * 95 / 100;
        std::uint64_t used = 0;
        // The extra cluster per file allows for the rounding up to whole clusters. Directories,
        // FATs and bad blocks are not counted.
        for (const DosFile& file : files) used += file.contents.size() + clusterBytes;
        for (int i = 0; used < target; i++) {
            const std::size_t size = clusterBytes * (2 + random() % 6);
            // Stops at the first file that would pass the target. A file counts for at most 7 + 1
            // clusters, so the estimate ends less than 8 clusters short.
            if (used + size + clusterBytes > target) break;
            put("::/Fill/FILL" + std::to_string(i) + ".DAT", size);
            used += size + clusterBytes;
        }
    }
    return files;
}

std::vector<CLUSTER> ClustersOf(const std::string& image, const std::string& path) {
    const CommandResult shown = Mtools("mshowfat", image, ShellQuote(path));
    if (shown.exitStatus != 0) throw std::runtime_error("mshowfat failed: " + shown.output);
    // "::/NAME <2-6> <12-15>"
    std::vector<CLUSTER> clusters;
    std::size_t at = 0;
    // FAT names cannot contain '<', so each one opens a cluster run. The sample above gives 2 to 6
    // and then 12 to 15, nine clusters in chain order; output without a run gives an empty list.
    while ((at = shown.output.find('<', at)) != std::string::npos) {
        const std::size_t end = shown.output.find('>', at);
        const std::string run = shown.output.substr(at + 1, end - at - 1);
        const std::size_t dash = run.find('-');
        const CLUSTER first = static_cast<CLUSTER>(std::stoul(run.substr(0, dash)));
        // A run of one cluster has no dash, as in "<9>", and ends where it starts.
        const CLUSTER last = dash == std::string::npos
                                 ? first
                                 : static_cast<CLUSTER>(std::stoul(run.substr(dash + 1)));
        for (CLUSTER c = first; c <= last; c++) clusters.push_back(c);
        at = end;
    }
    return clusters;
}

std::vector<std::uint8_t> ReadDosFile(const std::string& image, const std::string& path) {
    TempDir scratch;
    const std::string host = scratch.FilePath("download");
    const CommandResult got = Mtools("mcopy", image, ShellQuote(path) + " " + ShellQuote(host));
    if (got.exitStatus != 0) throw std::runtime_error("mcopy failed: " + got.output);
    // Binary mode keeps line endings and control bytes as they are on the volume.
    std::ifstream in(host, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::map<std::string, std::vector<std::uint8_t>> ReadAllDosFiles(const std::string& image) {
    TempDir scratch;
    const std::string root = scratch.FilePath("volume");
    std::filesystem::create_directory(root);
    // The single quotes keep the host shell from expanding the star, so mcopy matches it on the
    // volume; -n stops it from asking before it overwrites a host file.
    const CommandResult got = Mtools("mcopy", image, "-s -n '::/*' " + ShellQuote(root + "/"));
    if (got.exitStatus != 0) throw std::runtime_error("mcopy -s failed: " + got.output);
    std::map<std::string, std::vector<std::uint8_t>> files;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
        // Directories are passed over, so an empty one leaves no trace in the result.
        if (!entry.is_regular_file()) continue;
        std::ifstream in(entry.path(), std::ios::binary);
        // The path relative to `root`, with forward slashes, becomes the key: SUB/FILE5.DAT below
        // it is stored as "::/SUB/FILE5.DAT".
        files["::/" + std::filesystem::relative(entry.path(), root).generic_string()] = {
            std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }
    return files;
}

CommandResult FsckCheck(const std::string& image) {
    // With -n the check leaves the image unchanged, so it can run between other steps. A bad
    // status does not throw here.
    return RunCommand("fsck.fat -n " + ShellQuote(image));
}

}  // namespace tidyfat::testing
