#pragma once
// Whole-disk images for end-to-end tests: partition tables written by sfdisk
// and sgdisk, volumes copied into partitions and out again with dd.

#include <cstdint>
#include <string>

namespace tidyfat::testing {

// Creates `disk` (sparse, `sectors` sectors of 512 bytes) and partitions it:
// `sfdiskScript` is an sfdisk script ("label: dos\nstart=2048, size=2880, type=6\n").
// With a `fillSeed`, every sector is first filled with pseudo-random bytes, so
// that what lies outside the partition tables is data a test can check.
// Throws std::runtime_error when sfdisk fails.
void MakeMbrDisk(const std::string& disk, std::uint64_t sectors, const std::string& sfdiskScript,
                 unsigned fillSeed = 0);
// The same with a GPT made by `sgdisk -o` and `sgdiskArgs` ("-n 1:2048:+2M -t 1:0700").
void MakeGptDisk(const std::string& disk, std::uint64_t sectors, const std::string& sgdiskArgs);

// Copies the image file `volume` into `disk` from sector `start` on.
void PlaceVolume(const std::string& disk, const std::string& volume, std::uint64_t start);
// Copies `count` sectors from sector `start` of `disk` into the new file `out`.
void ExtractVolume(const std::string& disk, std::uint64_t start, std::uint64_t count,
                   const std::string& out);
// Writes `count` sectors of pseudo-random bytes (from `seed`) at sector `start`.
void FillRandom(const std::string& disk, std::uint64_t start, std::uint64_t count, unsigned seed);

}  // namespace tidyfat::testing
