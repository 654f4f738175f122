/*
 * Turns a finished volume analysis into report text, a JSON document, caption lines and the
 * summary of a run. The functions keep no state and print nothing: the figures come in as
 * arguments and the caller writes out the returned string. The helpers at the top settle plurals,
 * units, padding and the size of the volume's place, so that text, captions and summary word them
 * alike. The place and table fields must be filled in before a call that tells where the volume
 * lies; the commands do this after the analysis.
 */
#include "tidyfat/analysis_report.h"

#include <nlohmann/json.hpp>

#include <cstdio>

#include "tidyfat/name_text.h"
#include "tidyfat/options.h"

namespace tidyfat::cli {
namespace {

// The singular is for exactly 1, so zero reads "0 files".
std::string Count(std::uint64_t n, const char* one, const char* many) {
    return std::to_string(n) + " " + (n == 1 ? one : many);
}

// The format must take exactly one double. Text beyond 31 characters would be cut by snprintf; the
// formats used here stay below that even for the largest 64-bit size.
std::string Format(const char* format, double value) {
    char text[32];
    std::snprintf(text, sizeof text, format, value);
    return text;
}

// Picks the largest unit the size reaches: 104857600 bytes give "100.0 MiB" and 512 bytes give
// "0.5 KiB". The unit is chosen before rounding, so one byte less than 1 MiB reads "1024.0 KiB".
std::string Size(std::uint64_t bytes) {
    if (bytes >= (1ULL << 30)) return Format("%.1f GiB", static_cast<double>(bytes) / (1 << 30));
    if (bytes >= (1ULL << 20)) return Format("%.1f MiB", static_cast<double>(bytes) / (1 << 20));
    return Format("%.1f KiB", static_cast<double>(bytes) / (1 << 10));
}

// Values start in column 15. The resize pads a short key but would also cut one longer than 14
// characters; the longest in use, "File system:", has 12.
std::string Line(const char* key, const std::string& value) {
    std::string line = key;
    line.resize(14, ' ');
    return line + value + "\n";
}

// kNone leaves the switch and shares the final return with a value outside the enumeration.
const char* TableName(TableKind table) {
    switch (table) {
        case TableKind::kMbr:
            return "MBR";
        case TableKind::kGpt:
            return "GPT";
        case TableKind::kNone:
            break;
    }
    return "none";
}

// Sectors are 512 bytes, hence the shift by 9. A count whose byte size might not fit in 64 bits
// gives 0, which PlaceText takes as no known size and leaves out, while the JSON report shows the
// 0.
std::uint64_t PlaceBytes(const VolumePlace& place) {
    return place.sectors < (UINT64_MAX >> 9) ? place.sectors << 9 : 0;
}

}  // namespace

// Partition 0 at offset 0 means the volume starts where its file does. Partition 0 at another
// offset reads "none, from byte N". For a partition of 204800 sectors the size comes out as 204800
// * 512 = 104857600 bytes.
std::string PlaceText(const VolumeAnalysis& a) {
    std::string text;
    if (a.place.partition == 0 && a.place.offset == 0) {
        text = "whole image";
    } else {
        text = a.place.partition == 0
                   ? std::string("none")
                   : std::to_string(a.place.partition) + " of the " + TableName(a.table);
        text += ", from byte " + std::to_string(a.place.offset);
    }
    const std::uint64_t bytes = PlaceBytes(a.place);
    if (bytes != 0) text += ", " + Count(bytes, "byte", "bytes") + " (" + Size(bytes) + ")";
    return text;
}

// Starts with "; " because the caller prints it directly behind RunSummary's text. A volume found
// at an offset without a partition number gets the byte position alone.
std::string PlaceNote(const VolumeAnalysis& a) {
    if (a.place.partition == 0 && a.place.offset == 0) return "";
    std::string note = "; ";
    if (a.place.partition != 0)
        note += "partition " + std::to_string(a.place.partition) + " of the " + TableName(a.table) +
                ", ";
    return note + "from byte " + std::to_string(a.place.offset);
}

// The root's path is already a slash, so adding another would show "//".
std::string ShownPath(const FragmentedEntry& entry) {
    return entry.directory && entry.path != "/" ? entry.path + "/" : entry.path;
}

std::string AnalysisText(const std::string& volume, const VolumeAnalysis& a, bool verbose) {
    std::string text;
    text += Line("Volume:", volume + (a.label.empty() ? "" : " (label " + a.label + ")"));
    text += Line("Partition:", PlaceText(a));
    text += Line("File system:", "FAT" + std::to_string(a.fatType) + ", " +
                                     Count(a.clusters, "cluster", "clusters") + " of " +
                                     std::to_string(a.ClusterBytes()) + " bytes, " +
                                     Size(a.ClusterBytes() * a.clusters) + " of data");
    std::string layout = Count(a.reservedSectors, "reserved sector", "reserved sectors") + ", " +
                         Count(a.fats, "FAT", "FATs") + " of " +
                         Count(a.sectorsPerFat, "sector", "sectors");
    // FAT32 keeps its root directory in an ordinary cluster chain, so a count of fixed root
    // entries says nothing there. The JSON report gives the field for each FAT type.
    if (a.fatType != 32) layout += ", " + Count(a.rootEntries, "root entry", "root entries");
    text += Line("Layout:", layout);
    text +=
        Line("Files:", Count(a.files, "file", "files") + " (" + std::to_string(a.filesWithData) +
                           " holding data) in " + Count(a.directories, "directory", "directories") +
                           " below the root");
    text += Line("Fragmented:", Count(a.fragmentedFiles, "file", "files") + " in " +
                                    Count(a.fileFragments, "fragment", "fragments") + ", " +
                                    Count(a.fragmentedDirectories, "directory", "directories") +
                                    " in " + Count(a.directoryFragments, "fragment", "fragments"));
    text +=
        Line("Contiguous:", Format("%.1f%%", a.ContiguousPercent()) + " of the files holding data");
    text += Line("Free space:", Count(a.freeClusters, "cluster", "clusters") + " in " +
                                    Count(a.freeRuns, "run", "runs") + ", the largest " +
                                    Count(a.largestFreeRun, "cluster", "clusters"));
    text += Line("Unmovable:", Count(a.unmovableClusters, "cluster", "clusters"));
    text += Line("Bad:", Count(a.badClusters, "cluster", "clusters"));
    // The heading depends on the list too, so a volume without fragmentation gets no empty
    // section.
    if (verbose && !a.fragmented.empty()) {
        text += "Fragmented files and directories:\n";
        for (const FragmentedEntry& entry : a.fragmented)
            text += "  " + ShownPath(entry) + "  " +
                    Count(entry.fragments, "fragment", "fragments") + ", " +
                    Count(entry.clusters, "cluster", "clusters") + "\n";
    }
    return text;
}

// Gives the full list of fragmented entries whatever the verbosity. Paths go in as stored, without
// ShownPath's trailing slash, since the "directory" field tells the two kinds apart.
std::string AnalysisJson(const std::string& volume, const VolumeAnalysis& a) {
    // Made as an array explicitly: a default-constructed value is null, and a volume without
    // fragmented entries would then report null instead of []. The ordered type keeps keys in the
    // order they are inserted.
    nlohmann::ordered_json fragmented = nlohmann::ordered_json::array();
    for (const FragmentedEntry& entry : a.fragmented) {
        nlohmann::ordered_json extents = nlohmann::ordered_json::array();
        for (const ChainExtent& extent : entry.extents)
            extents.push_back({{"cluster", extent.first},
                               {"clusters", extent.clusters},
                               {"offset", a.DeviceOffset(extent.first)}});
        fragmented.push_back({{"path", entry.path},
                              {"directory", entry.directory},
                              {"fragments", entry.fragments},
                              {"clusters", entry.clusters},
                              {"extents", extents}});
    }
    // The library makes an object of a braced list when each element is a pair starting with a
    // string, and an array otherwise; a new field must keep that form or its whole level changes
    // shape. The free cluster count appears under both "clusters" and "free_space", from the same
    // field.
    const nlohmann::ordered_json report = {
        {"volume", volume},
        {"label", a.label},
        {"partition",
         {{"number", a.place.partition},
          {"table", TableName(a.table)},
          {"start_byte", a.place.offset},
          {"bytes", PlaceBytes(a.place)}}},
        {"fat_type", a.fatType},
        {"geometry",
         {{"bytes_per_sector", 512},
          {"sectors_per_cluster", a.sectorsPerCluster},
          {"cluster_bytes", a.ClusterBytes()},
          {"total_sectors", a.totalSectors},
          {"clusters", a.clusters},
          {"reserved_sectors", a.reservedSectors},
          {"fats", a.fats},
          {"sectors_per_fat", a.sectorsPerFat},
          {"root_entries", a.rootEntries}}},
        {"files", a.files},
        {"files_with_data", a.filesWithData},
        {"directories", a.directories},
        {"fragmented_files", a.fragmentedFiles},
        {"file_fragments", a.fileFragments},
        {"fragmented_directories", a.fragmentedDirectories},
        {"directory_fragments", a.directoryFragments},
        {"contiguous_percent", a.ContiguousPercent()},
        {"clusters",
         {{"used", a.usedClusters},
          {"free", a.freeClusters},
          {"bad", a.badClusters},
          {"unmovable", a.unmovableClusters}}},
        {"free_space",
         {{"clusters", a.freeClusters}, {"runs", a.freeRuns}, {"largest_run", a.largestFreeRun}}},
        {"fragmented", fragmented},
    };
    // Names from the volume are valid UTF-8; the volume's own path, as the
    // command line gave it, may not be: its stray bytes become replacement
    // characters rather than failing the whole report.
    return report.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
}

// A null `after` selects the analysis caption, and `method` is then not used. Both forms have
// three lines, and label and place come from `before`.
std::vector<std::string> PictureCaption(const std::string& volume, const VolumeAnalysis& before,
                                        const VolumeAnalysis* after, int method) {
    // The path may hold bytes that are not UTF-8, so it passes through ValidUtf8 here, while
    // AnalysisText prints it as given.
    std::vector<std::string> caption{
        "Volume: " + ValidUtf8(volume) +
            (before.label.empty() ? "" : " (label " + before.label + ")"),
        "Partition: " + PlaceText(before)};
    if (after)
        caption.push_back("Method " + std::to_string(method) + " (" + MethodName(method) + "): " +
                          Count(before.fragmentedFiles, "fragmented file", "fragmented files") +
                          " before, " + std::to_string(after->fragmentedFiles) + " after");
    else
        caption.push_back("Fragmented: " + Count(before.fragmentedFiles, "file", "files") + ", " +
                          Count(before.fragmentedDirectories, "directory", "directories"));
    return caption;
}

// The second fragment count stands bare because the noun before it serves both: "1 fragmented file
// before, 0 after; 1 cluster moved in 0.05 s".
std::string RunSummary(const std::string& volume, std::uint32_t fragmentedBefore,
                       std::uint32_t fragmentedAfter, std::uint64_t clustersMoved, double seconds) {
    return volume + ": " + Count(fragmentedBefore, "fragmented file", "fragmented files") +
           " before, " + std::to_string(fragmentedAfter) + " after; " +
           Count(clustersMoved, "cluster", "clusters") + " moved in " + Format("%.2f s", seconds);
}

}  // namespace tidyfat::cli
