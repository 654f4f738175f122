/*
 * Turns the command line into an Options, or into the exit status with which the program must end
 * at once. CLI11 writes the values straight into the caller's Options and enforces which options
 * need or exclude each other; what it cannot express is done after the parse, namely the method's
 * number, the code page and the test of the picture's path. The method table feeds both the help
 * text and the translation between names and numbers. Choosing a code page also changes the state
 * that name_text keeps for the whole process.
 */
#include "tidyfat/options.h"

#include <CLI/CLI.hpp>

#include "tidyfat/name_text.h"

#include <array>
#include <cctype>
#include <cstdio>

#include "tidyfat/output_path.h"

namespace tidyfat::cli {
namespace {

struct MethodEntry {
    // Must be lower case, as SameName folds only the text it is compared with.
    const char* name;
    const char* what;
};

// Index + 1 is the method number.
constexpr std::array<MethodEntry, 6> kMethods{{
    {"full", "every movable file packed from the start of the data area"},
    {"unfragment",
     "fragmented files made whole, each in the first gap or free run that holds it; whole "
     "files stay in place unless a fragmented file fits no free run: then the next whole file "
     "moves down into the gap"},
    {"files-first", "files packed first, then directories"},
    {"dirs-first", "directories packed first, then files"},
    {"dirs-with-files", "each directory followed by its files"},
    {"crunch", "all movable data packed to the start, files not made whole"},
}};

// Ignores case in `text` only. The cast matters because std::tolower is undefined for negative
// values, which a plain char above 0x7F may have.
bool SameName(std::string_view text, std::string_view name) {
    if (text.size() != name.size()) return false;
    for (std::size_t i = 0; i < text.size(); i++)
        if (std::tolower(static_cast<unsigned char>(text[i])) != name[i]) return false;
    return true;
}

// Built from the table, so a new method shows up here by itself; the digit range in MethodNumber
// and the error text in ParseOptions spell out the six by hand.
std::string MethodHelp() {
    std::string help = "Method, by number or name (default 2, unfragment):";
    for (std::size_t i = 0; i < kMethods.size(); i++)
        help += "\n  " + std::to_string(i + 1) + " " + kMethods[i].name + ": " + kMethods[i].what;
    return help;
}

}  // namespace

// Takes a single digit or a name in any case: "3" gives 3, "Crunch" gives 6. 0 means unknown, as
// for "7", "02" or an empty text.
int MethodNumber(std::string_view text) {
    if (text.size() == 1 && text[0] >= '1' && text[0] <= '6') return text[0] - '0';
    for (std::size_t i = 0; i < kMethods.size(); i++)
        if (SameName(text, kMethods[i].name)) return static_cast<int>(i) + 1;
    return 0;
}

// The inverse of MethodNumber for 1 to 6; any other number gives an empty string, not a null
// pointer.
const char* MethodName(int method) {
    if (method < 1 || method > static_cast<int>(kMethods.size())) return "";
    return kMethods[static_cast<std::size_t>(method - 1)].name;
}

// An empty result means go on; a value is the exit status, and *options may then be only partly
// filled.
std::optional<int> ParseOptions(int argc, char* argv[], Options* options) {
    CLI::App app{
        "Defragments a FAT12, FAT16 or FAT32 volume in an image file or on a block device, "
        "or reports how fragmented it is (-a).",
        "tidyfat"};
    app.get_formatter()->column_width(24);
    // CLI11 keeps a reference to this string and fills it during the parse. It stays empty when -m
    // is not given, which leaves the method already in *options alone.
    std::string method;
    app.add_option("volume", options->volume, "Disk image file or block device")->required();
    auto* methodOption =
        app.add_option("-m,--method", method, MethodHelp())
            ->type_name("METHOD")
            ->check(CLI::Validator(
                [](std::string& text) -> std::string {
                    // In a CLI11 validator an empty result accepts the text and any other is the
                    // error message.
                    if (MethodNumber(text) != 0) return {};
                    return "unknown method '" + text +
                           "': use 1 to 6 or full, unfragment, files-first, dirs-first, "
                           "dirs-with-files, crunch";
                },
                "", ""));
    auto* analyze = app.add_flag("-a,--analyze", options->analyze,
                                 "Report on the volume without changing it (opened read-only)");
    app.add_flag("--json", options->json, "With -a: the report as JSON on standard output")
        ->needs(analyze);
    app.add_option("--map", options->mapPicture,
                   "Write a PNG picture of the drive map: before and after a run, or the "
                   "volume as it is with -a")
        ->type_name("FILE.png");
    auto* verbose = app.add_flag("-v,--verbose", options->verbose,
                                 "Tell more: every fragmented file with -a, the engine's log "
                                 "lines during a run");
    app.add_flag("-q,--quiet", options->quiet,
                 "No summary line, progress bar or drive map; errors are still told")
        ->excludes(verbose);
    app.add_flag("-n,--dry-run", options->dryRun,
                 "Do the whole run in memory and report it; the volume is not written "
                 "(opened read-only)")
        ->excludes(analyze);
    app.add_flag("--no-sync", options->noSync,
                 "Do not wait for the medium between the steps of a run (faster; a stop or "
                 "kill stays safe, a power cut or system crash during the run may not)")
        ->excludes(analyze);
    app.add_option("-p,--partition", options->partition,
                   "Partition N of a whole-disk image (MBR or GPT); without it the one FAT "
                   "partition is chosen")
        ->type_name("N")
        ->check(CLI::Range(1, 32768));
    // The upper limit is 2^20 MiB; main shifts the value left by 20 in 64 bits, so it reaches at
    // most 2^40 bytes.
    app.add_option("--memory", options->memoryMiB,
                   "MiB of memory the engine may hold to spare reads of the volume: the FAT "
                   "and its working tables (default 64; 0 works from the volume alone)")
        ->type_name("MIB")
        ->check(CLI::Range(0u, 1u << 20));
    // Checked after the parse and not by a validator, because UseCodePage both tests the page and
    // switches to it.
    auto* codePage =
        app.add_option("--codepage", options->codePage,
                       "DOS code page of 8.3 names and labels in the reports (default 850, as in "
                       "mtools; long names need none)")
            ->type_name("N");
    auto* offsetOption =
        app.add_option("--offset", options->offset,
                       "The volume starts BYTES into the file, which has no partition table "
                       "(as mtools' @@offset)")
            ->type_name("BYTES")
            ->check(CLI::Validator(
                [](std::string& text) -> std::string {
                    // Digits only, so "-5", "0x200" and "1M" are refused. The test for empty is
                    // needed because a search in an empty text finds no wrong character either.
                    if (!text.empty() && text.find_first_not_of("0123456789") == std::string::npos)
                        return {};
                    return "not a number of bytes: '" + text + "'";
                },
                "", ""));
    // Looked up by name, so --partition must have been added before this line. The two are rival
    // ways to say where the volume starts.
    offsetOption->excludes("--partition");
    // Stated here because the -a flag did not exist yet when -m was added.
    methodOption->excludes(analyze);
    // Without allow_extra_args(false) a list option goes on taking the arguments that follow, so
    // in "--file /A.TXT disk.img" it would swallow the volume. Each --file takes one path;
    // repeating it adds to the list.
    auto* files = app.add_option("--file", options->files,
                                 "Make the file or directory at PATH on the volume one extent, "
                                 "moving other data only to make room (repeatable; long or 8.3 "
                                 "names, any case, '*' and '?' as in /ISO/*.iso)")
                      ->type_name("PATH")
                      ->allow_extra_args(false)
                      ->excludes(analyze)
                      ->excludes(methodOption);
    app.add_option("--check", options->checks,
                   "With -a: exit 0 when every file at PATH is one extent, 1 when one is not "
                   "(repeatable, paths as for --file)")
        ->type_name("PATH")
        ->allow_extra_args(false)
        ->needs(analyze)
        ->excludes(files);
    app.set_version_flag("-V,--version", "tidyfat " TIDYFAT_VERSION);
    app.footer(
        "Exit status: 0 done, 1 the work failed, 2 usage error, 3 stopped on request "
        "(the volume is consistent).");

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& error) {
        // Help and version are printed as CLI11 lays them out; usage errors in
        // the form of every other message of the program.
        if (error.get_exit_code() == static_cast<int>(CLI::ExitCodes::Success)) {
            (void)app.exit(error);
            // Help and version count as parse errors in CLI11, with a success code. Returning a
            // value, though nothing failed, makes main stop before it opens a volume.
            return kExitDone;
        }
        // Flushed first so that the order holds when both streams go to one place.
        std::fflush(stdout);
        std::fprintf(stderr, "tidyfat: %s\nTry 'tidyfat --help' for more information.\n",
                     error.what());
        return kExitUsage;
    }
    // The default code page is opened on first use; without a converter for
    // it names fall back to ASCII rather than stop every run.
    if (codePage->count() > 0 && !UseCodePage(options->codePage)) {
        std::fflush(stdout);
        std::fprintf(stderr,
                     "tidyfat: --codepage: unknown code page %d: use one of %s\n"
                     "Try 'tidyfat --help' for more information.\n",
                     options->codePage, KnownCodePages().c_str());
        return kExitUsage;
    }
    // The validator has already refused unknown methods, so this is 1 to 6: "dirs-first" gives 4.
    if (!method.empty()) options->method = MethodNumber(method);
    // Kept apart from the value, so that "--offset 0" differs from no --offset at all.
    options->atOffset = offsetOption->count() != 0;
    // The picture is written after the work: a path it cannot take is found
    // before the volume is opened.
    std::string problem;
    if (!options->mapPicture.empty() && !CanWriteFileAt(options->mapPicture, &problem)) {
        std::fflush(stdout);
        std::fprintf(stderr, "tidyfat: %s: %s\n", options->mapPicture.c_str(), problem.c_str());
        return kExitUsage;
    }
    // Reached only when each check has passed, so main can act on *options from here on.
    return std::nullopt;
}

}  // namespace tidyfat::cli
