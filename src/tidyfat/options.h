#pragma once
// The command line of tidyfat: what the user asked for, read into one record.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tidyfat::cli {

// Exit statuses.
inline constexpr int kExitDone = 0;
inline constexpr int kExitFailed = 1;
inline constexpr int kExitUsage = 2;    // before anything was opened
inline constexpr int kExitStopped = 3;  // on request; the volume is consistent

struct Options {
    std::string volume;        // image file or block device
    int method = 2;            // 1 to 6, see MethodNumber
    bool analyze = false;      // -a: a read-only report instead of a run
    bool json = false;         // --json: the report as JSON
    bool verbose = false;      // -v
    bool quiet = false;        // -q
    std::string mapPicture;    // --map: PNG file to write, empty for none
    bool dryRun = false;       // -n: the run against an in-memory overlay, nothing written
    int partition = 0;         // -p: partition of a whole-disk image; 0 chooses by itself
    unsigned memoryMiB = 64;   // --memory: MiB the engine may hold for speed
    bool noSync = false;       // --no-sync: no write barriers between the steps of a run
    int codePage = 850;        // --codepage: the DOS code page of 8.3 names in the reports
    bool atOffset = false;     // --offset given: the volume lies at `offset` of the file
    std::uint64_t offset = 0;  // --offset: bytes from the start of the file to the volume

    // --file: paths on the volume to make whole instead of running a method.
    std::vector<std::string> files;
    // --check (with -a): paths on the volume whose wholeness is the exit status.
    std::vector<std::string> checks;
};

// The method a name or a number (1 to 6) on the command line stands for, or 0
// when it names none. Names: full, unfragment, files-first, dirs-first,
// dirs-with-files, crunch; case does not matter.
[[nodiscard]] int MethodNumber(std::string_view text);
// The name of method `method` (1 to 6).
[[nodiscard]] const char* MethodName(int method);

// Reads the command line into `options`. Nothing when the program is to go on;
// otherwise the exit status to end with at once: 0 after --help or --version,
// 2 after a usage error (told on standard error).
[[nodiscard]] std::optional<int> ParseOptions(int argc, char* argv[], Options* options);

}  // namespace tidyfat::cli
