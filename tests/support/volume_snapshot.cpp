/*
 * Captures what mtools sees in an image as plain data that tests can compare. Each tool's output
 * passes through an exit-status check and is split into lines, and the recursive path listing then
 * drives the reading of contents and cluster chains. A second route extracts the whole tree with
 * one mcopy run and reads the files from the host, using the same "::/" form of path as key.
 */
#include "tests/support/volume_snapshot.h"

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "tests/support/mtools_image.h"

namespace tidyfat::testing {
namespace {

std::string Checked(const CommandResult& result, const std::string& what) {
    if (result.exitStatus != 0) throw std::runtime_error(what + " failed: " + result.output);
    return result.output;
}

// Drops empty lines, so callers may look at the last character of a line without a check.
std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        if (!line.empty()) lines.push_back(line);
    return lines;
}

}  // namespace

VolumeSnapshot TakeSnapshot(const std::string& image) {
    VolumeSnapshot snapshot;
    for (const std::string& line : Lines(Checked(Mtools("mdir", image, "-/ -a ::/"), "mdir"))) {
        // The free-space total is left out, so it cannot make two listings differ.
        if (line.find("bytes free") != std::string::npos) continue;
        snapshot.listing += line + "\n";
    }
    snapshot.attributes = Checked(Mtools("mattrib", image, "-/ ::/"), "mattrib");
    for (const std::string& line : Lines(snapshot.attributes)) {
        const std::size_t at = line.find("::/");
        if (at == std::string::npos) continue;
        // The flags stand before the path: "  A   ::/X" gives key "::/X" and flags "  A". Leading
        // spaces stay; a line without flags gives an empty string.
        std::string flags = line.substr(0, at);
        flags.erase(flags.find_last_not_of(' ') + 1);
        snapshot.attributesOf[line.substr(at)] = flags;
    }
    for (const std::string& path :
         Lines(Checked(Mtools("mdir", image, "-/ -a -b ::/"), "mdir -b"))) {
        // A trailing slash marks a directory; it is cut off for the cluster query but kept in the
        // key.
        if (path.back() == '/') {
            snapshot.directories.push_back(path);
            snapshot.clusters[path] = ClustersOf(image, path.substr(0, path.size() - 1));
        } else {
            snapshot.files.push_back(path);
            snapshot.contents[path] = ReadDosFile(image, path);
            snapshot.clusters[path] = ClustersOf(image, path);
        }
    }
    return snapshot;
}

std::map<std::string, std::vector<std::uint8_t>> ReadAllFiles(const std::string& image) {
    namespace fs = std::filesystem;
    TempDir scratch;
    const fs::path root = fs::path(scratch.Path()) / "volume";
    fs::create_directory(root);
    (void)Checked(Mtools("mcopy", image, "-s -n -m '::/*' " + ShellQuote(root.string())),
                  "mcopy -s");
    std::map<std::string, std::vector<std::uint8_t>> contents;
    for (const fs::directory_entry& entry : fs::recursive_directory_iterator(root)) {
        if (!entry.is_regular_file()) continue;
        // Sized in advance, so a short read sets failbit and throws below, while an empty file
        // reads zero bytes and passes.
        std::vector<std::uint8_t> bytes(static_cast<std::size_t>(entry.file_size()));
        std::ifstream in(entry.path(), std::ios::binary);
        in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        if (!in) throw std::runtime_error("cannot read " + entry.path().string());
        contents["::/" + fs::relative(entry.path(), root).generic_string()] = std::move(bytes);
    }
    return contents;
}

// True for an empty or single-cluster chain. {5, 6, 7} passes; {5, 7} and {7, 6} do not, as each
// cluster must be exactly one above its predecessor.
bool IsConsecutive(const std::vector<CLUSTER>& clusters) {
    for (std::size_t i = 1; i < clusters.size(); i++)
        if (clusters[i] != clusters[i - 1] + 1) return false;
    return true;
}

}  // namespace tidyfat::testing
