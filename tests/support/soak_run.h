#pragma once
// The soak suite's runs and judgements: which seeds to run (from the
// environment), the tidyfat binary, fsck.fat's verdict in a form that can be
// compared across images, and the layout each method promises, checked on two
// decodings of the volume (before and after a run).

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "tests/support/fat_image_decoder.h"

namespace tidyfat::testing {

// The sweep settings from the environment (see tests/soak/ for the variables).
struct SoakSettings {
    bool sweep = false;  // any of SEED, SEEDS, SECONDS given
    unsigned firstSeed = 1;
    unsigned seeds = 0;  // 0: as many as SECONDS allow
    double seconds = 0;  // 0: no time limit
    std::vector<int> methods{1, 2, 3, 4, 5, 6};
    std::string binary;
    std::string keepDir;          // where images of failures are copied; empty: nowhere
    unsigned limitSeconds = 600;  // a run taking longer counts as hung: stopped, and failed
};
// `defaultBinary` serves when TIDYFAT_SOAK_BINARY is not set.
[[nodiscard]] SoakSettings ReadSoakSettings(const std::string& defaultBinary);

// Calls `run` for every seed of the sweep until the count or the time is used up.
// Returns how many seeds ran.
unsigned ForEachSweepSeed(const SoakSettings& settings, const std::function<void(unsigned)>& run);

struct TidyfatOutcome {
    int exitStatus = -1;  // 124: stopped after the time limit
    std::string out;
    std::string err;
};
// Runs `binary -m method image` with a time limit of `limitSeconds`.
[[nodiscard]] TidyfatOutcome RunTidyfat(const std::string& binary, const std::string& image,
                                        int method, unsigned limitSeconds);

struct FsckVerdict {
    int exitStatus = -1;  // 124: fsck.fat did not finish within 20 s
    std::string text;     // the output, image path replaced by IMAGE, version line left out
    std::vector<std::string> shapes;  // each line with its digits replaced by '#'
};
[[nodiscard]] FsckVerdict FsckVerdictOf(const std::string& image);
// fsck.fat -a on the image: repairs what it can, answering every question itself.
void FsckRepair(const std::string& image);

// Copies an image keeping it sparse; throws std::runtime_error on failure.
void CopyImage(const std::string& from, const std::string& to);
[[nodiscard]] bool SameBytes(const std::string& a, const std::string& b);

// What the run may promise, given the room the volume leaves the engine.
struct RoomFacts {
    std::uint32_t reserve = 0;          // clusters the engine's tables may take
    std::uint32_t largestFree = 0;      // the largest free run before the run
    std::uint32_t largestMovable = 0;   // the longest movable chain
    bool roomy = false;                 // room enough for every promise
    std::uint32_t fragmentedTotal = 0;  // clusters of the movable chains not in one run
    // Method 2 moves a whole file only when no free run takes a fragmented
    // one; with every fragmented file fitting the largest run at once, it never does.
    bool roomyForUnfragment = false;
};
[[nodiscard]] RoomFacts RoomOf(const DecodedVolume& before);

// The checks every run must pass, whatever the method: fsck.fat's verdict the
// same as before, every entry the same to the user, the boot sector, the bad
// clusters, the number of free clusters and every unmovable chain unchanged,
// the FAT copies equal and the FSInfo free count right.
[[nodiscard]] std::vector<std::string> CheckUnharmed(const DecodedVolume& before,
                                                     const DecodedVolume& after,
                                                     const FsckVerdict& fsckBefore,
                                                     const FsckVerdict& fsckAfter);

// The layout method `method` promises (see the .cpp for exactly what is checked).
[[nodiscard]] std::vector<std::string> CheckLayout(int method, const DecodedVolume& before,
                                                   const DecodedVolume& after,
                                                   const RoomFacts& room, bool packed);

}  // namespace tidyfat::testing
