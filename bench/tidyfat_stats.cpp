// tidyfat-stats: the run tidyfat makes (open, fixed-cluster map, DefragFAT with
// the method given), for the benchmarks in bench/. It counts what the run did
// and, when the environment variable TIDYFAT_STATS is set, prints one line on
// standard error:
//
//   tidyfat-stats: method=2 cluster_bytes=4096 clusters_moved=... bytes_moved=...
//     reads=... writes=... sectors_read=... sectors_written=...
//     fragmented_before=... fragmented_after=... files=... syncs=...
//
// Clusters moved are the destinations of the moves the engine announces to its
// host (drive-map symbol DRIVEMAP_WRITING); transfers are the calls of the sector
// routes and the sectors they moved; syncs are the write barriers that reached
// the route (fdatasync calls). The fragmentation counts come from tree
// walks before and after the run. Exit status: 0 done, 1 failed, 2 usage.
//
//   tidyfat-stats [-m METHOD] IMAGE

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "engine/defrag/dispatcher.h"
#include "engine/defrag/fixed_cluster_map.h"
#include "engine/defrag/host_interface.h"
#include "engine/directory/dir_entry.h"
#include "engine/directory/dir_traversal.h"
#include "engine/directory/tree_walk.h"
#include "engine/fat/chain_walk.h"
#include "engine/support/types.h"
#include "engine/volume/boot_sector.h"
#include "engine/volume/rdwr_handle.h"

namespace {

using namespace tidyfat;

struct TransferCounts {
    ReadRoutine read = nullptr;
    WriteRoutine write = nullptr;
    SyncRoutine sync = nullptr;
    unsigned long long reads = 0;
    unsigned long long writes = 0;
    unsigned long long sectorsRead = 0;
    unsigned long long sectorsWritten = 0;
    unsigned long long syncs = 0;
};

TransferCounts counts;

unsigned SectorCount(std::int16_t nsects) {
    return static_cast<std::uint16_t>(nsects);
}

int CountedRead(std::int16_t handle, std::int16_t nsects, SECTOR lsect, void* buffer) {
    counts.reads++;
    counts.sectorsRead += SectorCount(nsects);
    return counts.read(handle, nsects, lsect, buffer);
}

int CountedWrite(std::int16_t handle, std::int16_t nsects, SECTOR lsect, void* buffer,
                 unsigned area) {
    counts.writes++;
    counts.sectorsWritten += SectorCount(nsects);
    return counts.write(handle, nsects, lsect, buffer, area);
}

int CountedSync(std::int16_t handle) {
    counts.syncs++;
    return counts.sync != nullptr ? counts.sync(handle) : 0;
}

// A quiet host that adds up the clusters of every move the engine announces.
class StatsHost : public Host {
  public:
    explicit StatsHost(RDWRHandle volume) : volume_(volume) {}
    RDWRHandle GetCurrentVolumeHandle() override { return volume_; }
    void DrawOnDriveMap(CLUSTER /*cluster*/, std::int16_t symbol) override {
        if (symbol == DRIVEMAP_WRITING) moved_++;
    }
    void DrawMoreOnDriveMap(CLUSTER /*cluster*/, std::int16_t symbol, CLUSTER n) override {
        if (symbol == DRIVEMAP_WRITING) moved_ += n;
    }
    [[nodiscard]] unsigned long long Moved() const { return moved_; }

  private:
    RDWRHandle volume_;
    unsigned long long moved_ = 0;
};

struct Fragmentation {
    unsigned long files = 0;  // files and directories with clusters
    unsigned long fragmented = 0;
};

int FragmentationCounter(RDWRHandle handle, DirectoryPosition* pos, void** structure) {
    auto* count = static_cast<Fragmentation*>(*structure);
    DirectoryEntry entry{};
    if (!GetDirectory(handle, pos, &entry)) return FAIL;
    if (IsLFNEntry(entry) || IsDeletedLabel(entry) || IsVolumeLabel(entry)) return TRUE;
    if (IsCurrentDir(entry) || IsPreviousDir(entry)) return TRUE;
    const CLUSTER first = GetFirstCluster(&entry);
    if (first == 0) return TRUE;
    count->files++;
    const int fragmented = IsFileFragmented(handle, first);
    if (fragmented == FAIL) return FAIL;
    if (fragmented == TRUE) count->fragmented++;
    return TRUE;
}

Fragmentation CountFragmentation(RDWRHandle handle) {
    Fragmentation count;
    void* context = &count;
    if (WalkDirectoryTree(handle, FragmentationCounter, &context) != TRUE) return {};
    return count;
}

int Usage() {
    std::fprintf(stderr, "usage: tidyfat-stats [-m METHOD] IMAGE\n");
    return 2;
}

}  // namespace

int main(int argc, char* argv[]) {
    int method = METHOD_UNFRAGMENT;
    const char* image = nullptr;
    for (int i = 1; i < argc; i++) {
        if (std::strcmp(argv[i], "-m") == 0 && i + 1 < argc) {
            method = std::atoi(argv[++i]);
        } else if (image == nullptr && argv[i][0] != '-') {
            image = argv[i];
        } else {
            return Usage();
        }
    }
    if (image == nullptr || method < METHOD_FULL || method > METHOD_CRUNCH) return Usage();

    RDWRHandle handle = nullptr;
    if (!InitReadWriteSectors(image, &handle) || GetLabelsInFat(handle) == 0) {
        std::fprintf(stderr, "tidyfat-stats: %s: cannot open the volume\n", image);
        return 1;
    }
    const bool stats = std::getenv("TIDYFAT_STATS") != nullptr;
    const Fragmentation before = stats ? CountFragmentation(handle) : Fragmentation{};

    counts.read = handle->ReadFunc;
    counts.write = handle->WriteFunc;
    counts.sync = handle->SyncFunc;
    handle->ReadFunc = CountedRead;
    handle->WriteFunc = CountedWrite;
    handle->SyncFunc = CountedSync;
    StatsHost host(handle);
    InstallHost(&host);
    int result = CreateFixedClusterMap(handle) ? DefragFAT(method) : FALSE;
    // As tidyfat does: the run is on the medium before its result is told.
    if (SyncSectors(handle) == -1) result = FALSE;
    InstallHost(nullptr);
    handle->ReadFunc = counts.read;
    handle->WriteFunc = counts.write;
    handle->SyncFunc = counts.sync;

    if (stats) {
        const Fragmentation after = CountFragmentation(handle);
        const unsigned long long clusterBytes =
            std::uint64_t{GetSectorsPerCluster(handle)} * BYTES_PER_SECTOR;
        std::fprintf(stderr,
                     "tidyfat-stats: method=%d result=%d cluster_bytes=%llu clusters_moved=%llu "
                     "bytes_moved=%llu reads=%llu writes=%llu sectors_read=%llu "
                     "sectors_written=%llu fragmented_before=%lu fragmented_after=%lu files=%lu "
                     "syncs=%llu\n",
                     method, result, clusterBytes, host.Moved(), host.Moved() * clusterBytes,
                     counts.reads, counts.writes, counts.sectorsRead, counts.sectorsWritten,
                     before.fragmented, after.fragmented, before.files, counts.syncs);
    }
    CloseReadWriteSectors(&handle);
    return result == TRUE ? 0 : 1;
}
