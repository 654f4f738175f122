// Runs with nothing to move, on volumes made by mkfs.fat and filled by mtools:
// each method (every one on the floppy, a few on the larger volumes, whose
// runs take long in sanitizer builds), run again on the volume it has just
// defragmented, writes no sector at all (its tables stay in memory, the dirty mark is set only
// before a first write, and FAT copies that agree are not copied). With no memory budget (--memory
// 0) the tables go to free clusters, so such a run writes them and the dirty mark around them; it
// still leaves every byte outside the free clusters as it was.

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <ostream>
#include <string>
#include <vector>

#include "engine/fat/fat_access.h"
#include "engine/support/types.h"
#include "engine/volume/boot_sector.h"
#include "engine/volume/rdwr_handle.h"
#include "tests/support/budget_scope.h"
#include "tests/support/engine_run.h"
#include "tests/support/engine_state.h"
#include "tests/support/mtools_image.h"
#include "tests/support/scratch_files.h"

namespace tidyfat {
namespace {

struct QuietCase {
    const char* name;
    testing::SampleOptions sample;
    std::vector<int> methods;
    bool spilled;  // also run without a memory budget (slow: kept to the floppy)
};

void PrintTo(const QuietCase& c, std::ostream* os) {
    *os << c.name;
}

testing::SampleOptions Sample(int fatType, unsigned kib, unsigned spc, unsigned seed,
                              std::vector<unsigned> bad = {}) {
    testing::SampleOptions options;
    options.fatType = fatType;
    options.kib = kib;
    options.spc = spc;
    options.seed = seed;
    options.badBlocks = std::move(bad);
    return options;
}

std::vector<std::uint8_t> ReadImage(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void WriteImage(const std::string& path, const std::vector<std::uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
    ASSERT_TRUE(out.good());
}

// Per sector of the volume: whether it lies in a cluster the FAT shows free.
std::vector<bool> FreeSectors(const std::string& image, SECTOR dataFrom) {
    std::vector<bool> free;
    RDWRHandle handle = nullptr;
    if (!InitReadSectors(image.c_str(), &handle)) return free;
    const std::uint32_t spc = GetSectorsPerCluster(handle);
    const std::uint32_t labels = GetLabelsInFat(handle);
    free.assign(GetNumberOfSectors(handle), false);
    for (CLUSTER c = 2; c < labels; c++) {
        CLUSTER label = 0;
        if (!GetNthCluster(handle, c, &label) || label != FREE_CLUSTER_LABEL) continue;
        const SECTOR first = ConvertToDataSector(handle, c);
        for (SECTOR s = first; s < first + spc && s < free.size() && s >= dataFrom; s++)
            free[s] = true;
    }
    CloseReadWriteSectors(&handle);
    return free;
}

class QuietRun : public testing::EngineTest, public ::testing::WithParamInterface<QuietCase> {};

TEST_P(QuietRun, EveryMethodRunAgainWritesNothing) {
    testing::TempDir scratch;
    const std::string pristine = scratch.FilePath("pristine.img");
    const std::string image = scratch.FilePath("run.img");
    (void)testing::BuildSampleVolume(pristine, GetParam().sample);
    const std::vector<std::uint8_t> start = ReadImage(pristine);
    const std::vector<std::uint8_t> boot(start.begin(), start.begin() + 512);
    const SECTOR fatStart = boot[14] | boot[15] << 8;
    const SECTOR perFat = (boot[22] | boot[23] << 8) != 0
                              ? SECTOR(boot[22] | boot[23] << 8)
                              : boot[36] | boot[37] << 8 | boot[38] << 16 | SECTOR{boot[39]} << 24;
    const SECTOR dataFrom = fatStart + boot[16] * perFat;

    for (const int method : GetParam().methods) {
        SCOPED_TRACE("method " + std::to_string(method));
        WriteImage(image, start);
        const testing::EngineRun first = testing::RunEngine(image, method);
        ASSERT_EQ(first.result, TRUE) << "error " << first.error;
        const std::vector<std::uint8_t> done = ReadImage(image);

        const testing::EngineRun again = testing::RunEngine(image, method);
        EXPECT_EQ(again.result, TRUE) << "error " << again.error;
        EXPECT_EQ(again.writes, 0u);
        EXPECT_TRUE(ReadImage(image) == done);

        if (!GetParam().spilled) continue;
        testing::BudgetScope nothingHeld(0);
        const testing::EngineRun spilled = testing::RunEngine(image, method);
        EXPECT_EQ(spilled.result, TRUE) << "error " << spilled.error;
        const std::vector<std::uint8_t> after = ReadImage(image);
        EXPECT_TRUE(std::equal(done.begin(), done.begin() + dataFrom * 512, after.begin()))
            << "the boot sector, the FATs or the root directory changed";
        const std::vector<bool> free = FreeSectors(image, dataFrom);
        for (const testing::Transfer& t : spilled.log) {
            if (!t.write) continue;
            // The mark's sectors (boot sector, the first sector of each FAT,
            // written back as they were), or the tables in free clusters.
            const bool mark = t.lsect == 0 || (t.lsect >= fatStart && t.lsect < dataFrom &&
                                               (t.lsect - fatStart) % perFat == 0);
            const bool table = t.area == WR_DATA && t.lsect < free.size() && free[t.lsect];
            EXPECT_TRUE(mark || table) << "write at sector " << t.lsect;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Samples, QuietRun,
    ::testing::Values(
        QuietCase{"fat12_floppy", Sample(12, 1440, 1, 11), {1, 2, 3, 4, 5, 6}, true},
        QuietCase{"fat16_bad_clusters", Sample(16, 16384, 2, 12, {300, 301, 900}), {2, 5}, false},
        QuietCase{"fat32", Sample(32, 40000, 1, 13), {3}, false}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tidyfat
