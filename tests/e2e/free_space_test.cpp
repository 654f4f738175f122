// The free space a run needs, through the built tidyfat: on nearly full volumes
// (mkfs.fat, fragmented by mtools, 0 to 25 free clusters) a run is refused
// before it starts, naming what its working tables take and what is free, and
// nothing is written. What the message counts is measured against the tables
// the engine itself makes for the run.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "engine/defrag/defrag_maps.h"
#include "engine/defrag/fixed_cluster_map.h"
#include "engine/directory/dir_entry.h"
#include "engine/relocation/dir_references.h"
#include "engine/relocation/fat_references.h"
#include "engine/vfs/keep_free.h"
#include "engine/volume/rdwr_handle.h"
#include "tests/support/engine_state.h"
#include "tests/support/fat_image_decoder.h"
#include "tests/support/image_compare.h"
#include "tests/support/mtools_image.h"
#include "tests/support/program_run.h"
#include "tests/support/scratch_files.h"

namespace tidyfat {
namespace {

using testing::FileContents;
using testing::ProgramRun;
using testing::ShellQuote;

struct Shape {
    int fatType;
    unsigned kib;
    unsigned spc;
};

void Format(const std::string& image, const Shape& shape) {
    std::remove(image.c_str());
    testing::MakeFatImage(image, shape.fatType, shape.kib, shape.spc);
}

// Clusters the working tables of a run of `method` take on a fresh volume of
// `shape`, made through the engine: the map of fixed clusters, the method's own
// maps, and the relocation's maps and reference tables.
std::uint32_t MeasuredTableClusters(const std::string& image, int method) {
    testing::ResetEngineState();
    RDWRHandle handle = nullptr;
    EXPECT_EQ(InitReadWriteSectors(image.c_str(), &handle), TRUE);
    EXPECT_EQ(CreateFixedClusterMap(handle), TRUE);
    if (method == 1 || method == 2) {
        EXPECT_EQ(CreateFastSelectMap(handle), 1);
    }
    if (method == 2) {
        EXPECT_EQ(CreateNotFragmentedMap(handle), 1);
    }
    EXPECT_EQ(CreateFatReferedMap(handle), TRUE);
    CLUSTER referrer = 0;
    EXPECT_EQ(FindClusterInFAT(handle, 2, &referrer), TRUE);
    DirectoryPosition position{};
    std::int16_t found = FALSE;
    EXPECT_EQ(FindClusterInDirectories(handle, 2, &position, &found), TRUE);
    std::uint32_t used = 0;
    EXPECT_EQ(GetVirtualFileSpaceUsed(handle, &used), TRUE);
    testing::ResetEngineState();
    CloseReadWriteSectors(&handle);
    return used;
}

// A volume of `shape` with fragmented files and then one more file that leaves
// exactly `free` clusters free.
void MakeNearlyFull(const std::string& image, const Shape& shape, std::uint32_t free) {
    Format(image, shape);
    (void)testing::FillFragmented(image, 5, 24, shape.spc * 512);
    const std::uint32_t now = testing::DecodeImage(image, false).FreeClusters();
    ASSERT_GE(now, free);
    testing::TempDir scratch;
    const std::string filler = scratch.FilePath("FILL.BIN");
    std::ofstream(filler) << std::string(std::size_t{now - free} * shape.spc * 512, 'x');
    if (now > free) {
        ASSERT_EQ(testing::Mtools("mcopy", image, ShellQuote(filler) + " ::/FILL.BIN").exitStatus,
                  0);
    }
    ASSERT_EQ(testing::DecodeImage(image, false).FreeClusters(), free);
}

// A FAT12 volume of 512-byte clusters whose free space is single clusters
// between one-cluster files, filled by 26 files of about 30 clusters that each
// lie in as many pieces, with `free` clusters left at its end.
void MakeRiddled(const std::string& image, std::uint32_t free) {
    Format(image, Shape{12, 1040, 1});
    testing::TempDir scratch;
    const auto put = [&](const std::string& name, std::size_t bytes) {
        std::ofstream(scratch.FilePath(name)) << std::string(bytes, static_cast<char>(name[1]));
        return ShellQuote(scratch.FilePath(name));
    };
    ASSERT_EQ(testing::Mtools("mmd", image, "::/D").exitStatus, 0);
    const std::uint32_t holes = testing::DecodeImage(image, false).FreeClusters() * 4 / 10;
    std::string small, odd;
    for (std::uint32_t i = 0; i < 2 * holes; i++) {
        small += " " + put("S" + std::to_string(i), 512);
        if (i % 2 == 0) odd += " ::/D/S" + std::to_string(i);
    }
    ASSERT_EQ(testing::Mtools("mcopy", image, small + " ::/D/").exitStatus, 0);
    ASSERT_EQ(testing::Mtools("mdel", image, odd).exitStatus, 0);
    std::string big;
    for (int i = 0; i < 26; i++) big += " " + put("B" + std::to_string(i), holes / 30 * 512 - 100);
    ASSERT_EQ(testing::Mtools("mcopy", image, big + " ::/").exitStatus, 0);
    const std::uint32_t now = testing::DecodeImage(image, false).FreeClusters();
    ASSERT_GE(now, free);
    if (now > free) {
        ASSERT_EQ(
            testing::Mtools("mcopy", image, put("FILL", std::size_t{now - free} * 512) + " ::/FILL")
                .exitStatus,
            0);
    }
    ASSERT_EQ(testing::DecodeImage(image, false).FreeClusters(), free);
}

TEST(FreeSpace, TooFullForTheWorkingTablesIsRefusedBeforeTheRun) {
    const Shape shapes[] = {{12, 1040, 1}, {12, 2048, 2}, {16, 16384, 4}, {32, 34816, 1}};
    testing::TempDir dir;
    for (const Shape& shape : shapes) {
        SCOPED_TRACE("FAT" + std::to_string(shape.fatType) + ", " + std::to_string(shape.spc) +
                     " sectors per cluster");
        for (int method : {1, 2, 3}) {
            const std::string fresh = dir.FilePath("fresh.img");
            Format(fresh, shape);
            const std::uint32_t tables = MeasuredTableClusters(fresh, method);
            // Up to as many free clusters as the tables take: one more and the
            // run starts.
            for (std::uint32_t free : {0u, 3u, tables}) {
                SCOPED_TRACE("method " + std::to_string(method) + ", " + std::to_string(free) +
                             " free");
                const std::string image = dir.FilePath("full.img");
                MakeNearlyFull(image, shape, free);
                const auto before = FileContents(image);
                for (const char* mode : {"", "-n "}) {
                    const ProgramRun run =
                        testing::RunTidyfat(mode + std::string("-m ") + std::to_string(method) +
                                            " " + ShellQuote(image));
                    EXPECT_EQ(run.exitStatus, 1);
                    EXPECT_EQ(run.out, "");
                    EXPECT_EQ(run.err, "tidyfat: " + image +
                                           ": too little free space: the run needs at least " +
                                           std::to_string(tables + 1) + " free clusters (" +
                                           std::to_string(tables) +
                                           " for its working tables, 1 to move into), the "
                                           "volume has " +
                                           std::to_string(free) + "\n");
                }
                EXPECT_TRUE(FileContents(image) == before);
            }
        }
    }
}

// With room for the tables but not beside a move's clusters the run fails at a
// table, and says so instead of guessing.
TEST(FreeSpace, TableWithoutRoomBesideAMoveIsNamed) {
    const Shape shape{12, 1040, 1};
    testing::TempDir dir;
    const std::string fresh = dir.FilePath("fresh.img");
    Format(fresh, shape);
    const std::uint32_t tables = MeasuredTableClusters(fresh, 2);
    const std::string image = dir.FilePath("full.img");
    MakeNearlyFull(image, shape, tables + 1);
    const ProgramRun run = testing::RunTidyfat("-m 2 " + ShellQuote(image));
    EXPECT_EQ(run.exitStatus, 1);
    EXPECT_EQ(run.err, "tidyfat: " + image + ": too little free space: the working tables need " +
                           std::to_string(tables) +
                           " free clusters besides the clusters of a move, the volume has " +
                           std::to_string(tables + 1) + "\n");
    EXPECT_EQ(run.err.find("defragmentation"), std::string::npos);
    const testing::CommandResult fsck = testing::FsckCheck(image);
    EXPECT_EQ(fsck.exitStatus, 0) << fsck.output;
}

// A run that leaves files fragmented because no free run holds them says so
// after its summary, with the figures the analysis of the result gives; one
// that made every file whole says nothing more.
TEST(FreeSpace, FilesLeftFragmentedForWantOfAFreeRunAreTold) {
    const Shape shape{12, 1040, 1};
    testing::TempDir dir;
    const std::string fresh = dir.FilePath("fresh.img");
    Format(fresh, shape);
    const std::uint32_t tables = MeasuredTableClusters(fresh, 2);
    bool told = false;
    for (std::uint32_t extra : {60u, 100u, 150u, 300u}) {
        SCOPED_TRACE(extra);
        const std::string image = dir.FilePath("full.img");
        MakeRiddled(image, tables + extra);
        const ProgramRun run = testing::RunTidyfat("-m 2 " + ShellQuote(image));
        if (run.exitStatus != 0) continue;  // a table found no room beside a move
        const ProgramRun analysis = testing::RunTidyfat("-a --json " + ShellQuote(image));
        ASSERT_EQ(analysis.exitStatus, 0);
        const auto report = nlohmann::json::parse(analysis.out);
        const std::uint32_t left = report["fragmented_files"];
        const std::uint32_t longest = report["free_space"]["largest_run"];
        std::uint32_t smallest = UINT32_MAX;
        for (const auto& entry : report["fragmented"])
            if (!entry["directory"].get<bool>())
                smallest = std::min(smallest, entry["clusters"].get<std::uint32_t>());
        const std::string line =
            image + ": " + std::to_string(left) + (left == 1 ? " file" : " files") +
            " left fragmented: no free run is long enough for them (the longest is " +
            std::to_string(longest) + (longest == 1 ? " cluster" : " clusters") +
            ", the smallest file takes " + std::to_string(smallest) + ")\n";
        if (left > 0 && longest < smallest) {
            told = true;
            EXPECT_TRUE(run.err.ends_with(line)) << run.err;
        } else {
            EXPECT_EQ(run.err.find("left fragmented"), std::string::npos) << run.err;
        }
        EXPECT_EQ(testing::FsckCheck(image).exitStatus, 0);
    }
    EXPECT_TRUE(told) << "no volume left files fragmented for want of a free run";
}

}  // namespace
}  // namespace tidyfat
