#pragma once
// Small real volumes for the interruption and I/O error suites, and the check
// that a volume left by a broken-off run is repairable by fsck.fat without the
// loss or change of any file.

#include <cstdint>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/counting_route.h"
#include "tests/support/engine_run.h"
#include "tests/support/scratch_files.h"

namespace tidyfat::proof {

// What a user must find again after a repair: every entry with its name, size,
// date and time, the attributes, and every file's contents.
struct Reference {
    std::vector<std::string> listing;
    std::vector<std::string> attributes;
    std::map<std::string, std::vector<std::uint8_t>> contents;
};

// A volume of `fatType` made by mkfs.fat, as small as the type allows, filled
// with a few dozen files (some fragmented) in the root, a subdirectory spanning
// two clusters and a directory below it, and a hidden system file among them.
// `nearlyFull`: then filled up and holes opened all over, so that the engine's
// tables lie among the data and moves must clear them out of the way.
void BuildProofVolume(const std::string& image, int fatType, bool nearlyFull = false);

// A FAT12 volume whose free space is one hole of `holeClusters` clusters near
// the start and the few clusters at the end, with a fragmented file above the
// hole: the tables a run builds on its first moves find room only next to the
// destinations of those moves.
void BuildTightVolume(const std::string& image, unsigned holeClusters);

// The image's listing, attributes and contents; the files fsck.fat makes of
// lost chains (FSCKnnnn.REC in the root) are left out.
[[nodiscard]] Reference TakeReference(const std::string& image);

// Repairs `image` in place with `fsck.fat -a` (at most a few passes), then
// checks that fsck.fat -n finds nothing and that the volume holds exactly what
// `before` holds. Returns an empty string, or what went wrong.
[[nodiscard]] std::string RepairAndCompare(const std::string& image, const Reference& before);

// Up to `count` write or read numbers out of 1 ... total: all of them when
// total <= count or the exhaustive sweep is asked for, else the first, the last
// and one from each of `count` equal stretches between, taken at a different
// place in each stretch so that cuts do not all fall at the same step of a
// repeating pattern of writes.
[[nodiscard]] std::vector<unsigned long> Spread(unsigned long total, unsigned long count);

// The writes at which to cut a run whose transfers `log` lists (numbered from 1):
// every one in the exhaustive sweep or when `count` is 0; else a few spread over
// the whole run and `count` spread over the writes that change what a user
// sees at once (the first FAT, directories, boot and FSInfo sectors) and the
// writes right after them. Data writes go to clusters the FAT shows as free
// (copies not yet linked, the engine's own tables), so cutting there or at the
// next of those writes leaves the same volume, but for a copy over live data.
// `image` is read for where the first FAT lies.
[[nodiscard]] std::vector<unsigned long> CutPoints(const std::string& image,
                                                   const std::vector<testing::Transfer>& log,
                                                   unsigned long count);

// TIDYFAT_PROOF_EXHAUSTIVE=1 in the environment: every cut and every fault.
[[nodiscard]] bool ExhaustiveSweep();

// One case of the suites: a volume and a method.
struct ProofCase {
    int fatType;
    bool nearlyFull;
    int method;
};

inline void PrintTo(const ProofCase& c, std::ostream* os) {
    *os << "FAT" << c.fatType << (c.nearlyFull ? " nearly full" : "") << " method " << c.method;
}
// FAT12, FAT16 and FAT32 with each of the six methods, then the nearly full FAT12
// (the engine's tables then lie in the holes among the data) with each.
[[nodiscard]] std::vector<ProofCase> ProofCases();
// The case's test name: "fat16_m2", "fat12_full_m3".
[[nodiscard]] std::string ProofCaseName(const ::testing::TestParamInfo<ProofCase>& info);

// A case made ready in a scratch directory: its volume, what the volume holds,
// its bytes, and the engine's run without a fault on a copy in `image`.
struct ProofStart {
    std::string pristine;
    std::string image;
    Reference before;
    std::vector<std::uint8_t> start;
    testing::EngineRun whole;
};
[[nodiscard]] ProofStart StartProofCase(const testing::TempDir& scratch, const ProofCase& c);

// Writes `bytes` to `path`, replacing it.
void WriteImage(const std::string& path, const std::vector<std::uint8_t>& bytes);
// The whole file.
[[nodiscard]] std::vector<std::uint8_t> ReadImage(const std::string& path);

}  // namespace tidyfat::proof
