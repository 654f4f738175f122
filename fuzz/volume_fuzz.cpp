// Fuzz target: arbitrary bytes opened as a volume and asked every boot-sector,
// FSInfo and geometry question, then the FAT: single labels, the cluster and
// sector arithmetic, chains from a sample of first clusters, the linear walk
// and the free-space searches.

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "engine/fat/chain_walk.h"
#include "engine/fat/fat_access.h"
#include "engine/fat/fat_layout.h"
#include "engine/fat/free_space.h"
#include "engine/support/types.h"
#include "engine/volume/boot_sector.h"
#include "engine/volume/fsinfo.h"
#include "fuzz/support/fuzz_volume.h"

namespace {

using namespace tidyfat;
using fuzzing::Require;

// Labels read one by one from the start and from the end of the FAT.
constexpr CLUSTER kLabelsAtEachEnd = 4096;
// Chains followed, from the first clusters 2, 3, ...
constexpr CLUSTER kChainsFollowed = 64;

// Answers are thrown away: what is tested is that each question returns and that no transfer
// leaves the declared volume, which would abort in the route. It runs before the FAT type is
// checked, so these calls meet boot sectors of no usable type as well.
void AskBootSector(RDWRHandle handle) {
    (void)GetSectorsPerCluster(handle);
    (void)GetReservedSectors(handle);
    (void)GetNumberOfFats(handle);
    (void)GetNumberOfRootEntries(handle);
    (void)GetMediaDescriptor(handle);
    (void)GetNumberOfSectors(handle);
    (void)GetSectorsPerFat(handle);
    (void)GetSectorsPerTrack(handle);
    (void)GetReadWriteHeads(handle);
    (void)GetBiosDriveNumber(handle);
    (void)IsVolumeDataFilled(handle);
    (void)IsVolumeDataFilled_NT(handle);
    (void)GetDiskSerialNumber(handle);
    // Sized for the 11 bytes of the boot sector's label field, with no room for a terminating
    // zero; the 8 bytes of type below likewise.
    char label[11];
    (void)GetBPBVolumeLabel(handle, label);
    char type[8];
    (void)GetBPBFileSystemString(handle, type);
    (void)GetClustersInDataArea(handle);
}

// Called only once the label size has come out as FAT32.
void AskFat32Fields(RDWRHandle handle) {
    (void)GetFAT32RootCluster(handle);
    (void)GetFSInfoSector(handle);
    (void)GetFAT32Version(handle);
    (void)GetFAT32BackupBootSector(handle);
    int faulty = 0;
    (void)CheckFSInfo(handle, &faulty);
    unsigned long freeCount = 0;
    (void)GetNumberOfFreeClusters(handle, &freeCount);
}

// Reads the label of cluster n, then takes n to its data sector and back, which must give n again.
// A sector of 0 means there was nothing to convert, so the round trip is skipped.
void AskLabel(RDWRHandle handle, CLUSTER n) {
    CLUSTER label = 0;
    if (!GetNthCluster(handle, n, &label)) return;
    (void)IsLabelValid(handle, label);
    (void)IsLabelValidInFile(handle, label);
    const SECTOR sector = ConvertToDataSector(handle, n);
    if (sector != 0)
        Require(DataSectorToCluster(handle, sector) == n,
                "DataSectorToCluster does not invert ConvertToDataSector");
}

// Shared by the chain walks and the linear walk: *structure points to the caller's count. It
// returns TRUE every time, so a walk is never cut short from here and the totals can be checked.
int CountingWalker(RDWRHandle, CLUSTER, SECTOR, void** structure) {
    ++*static_cast<unsigned long*>(*structure);
    return TRUE;
}

void AskLabels(RDWRHandle handle, CLUSTER labels) {
    // With 10000 labels this reads 2 to 4097, then 5904 to 9999. With 5000, the tail would begin
    // at 904, so max moves it to 4098 and no label is read twice. The comparison before the
    // subtraction keeps a small unsigned count from wrapping.
    const CLUSTER head = std::min<CLUSTER>(labels, 2 + kLabelsAtEachEnd);
    for (CLUSTER n = 2; n < head; n++) AskLabel(handle, n);
    for (CLUSTER n = std::max(head, labels > kLabelsAtEachEnd ? labels - kLabelsAtEachEnd : 0);
         n < labels; n++)
        AskLabel(handle, n);
}

// Chain walks are bounded by the cluster count only, so they run on volumes of
// bounded size.
void FollowChains(RDWRHandle handle, CLUSTER labels) {
    for (CLUSTER first = 2; first < std::min<CLUSTER>(labels, 2 + kChainsFollowed); first++) {
        (void)CalculateFileSize(handle, first);
        (void)IsFileFragmented(handle, first);
        std::int16_t past = 0;
        (void)GetNthFileCluster(handle, first, 5, &past);
        // Starts at 0 for each chain. A chain that loops must make the walk fail or stop; a walk
        // that reports TRUE after more visits than labels breaks the rule.
        unsigned long visited = 0;
        void* context = &visited;
        if (FileTraverseFat(handle, first, CountingWalker, &context) == TRUE)
            Require(visited <= labels, "a chain walk visited more clusters than the volume has");
    }
}

void WalkWholeFat(RDWRHandle handle, CLUSTER labels) {
    // Clusters are numbered from 2, so 100 labels mean clusters 2 to 99 and exactly 98 visits.
    unsigned long visited = 0;
    void* context = &visited;
    if (LinearTraverseFat(handle, CountingWalker, &context) == TRUE)
        Require(visited == labels - 2, "the linear walk missed clusters");

    CLUSTER space = 0;
    std::uint32_t length = 0;
    if (FindFirstFreeSpace(handle, &space, &length)) {
        // At most 64 runs are looked at, however fragmented the free space is; a space of 0 ends
        // the search.
        for (int i = 0; i < 64 && space != 0; i++) {
            // With 100 labels, a run starting at 90 may be 10 clusters long at most, 90 to 99.
            // Testing space < labels first keeps the subtraction from wrapping.
            Require(space >= 2 && space < labels && length <= labels - space,
                    "a free run lies outside the data area");
            if (!FindNextFreeSpace(handle, &space, &length)) break;
        }
    }
    CLUSTER found = 0;
    (void)FindLastFreeCluster(handle, &found);
    (void)GetPreviousFreeCluster(handle, labels - 1, &found);
    (void)FindFirstFittingFreeSpace(handle, 3, &found);
    std::uint32_t freeClusters = 0;
    if (GetFreeDiskSpace(handle, &freeClusters) == TRUE)
        Require(freeClusters <= labels - 2, "more free clusters than clusters");
    (void)CalculateFreeSpace(handle, 2, &length);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzzing::FuzzVolume volume(data, size);
    if (!volume.Opened()) return 0;
    RDWRHandle handle = volume.Handle();

    AskBootSector(handle);
    // A size of 0 means no FAT type to work with, and everything below depends on one.
    const int labelSize = GetFatLabelSize(handle);
    if (labelSize == 0) return 0;
    if (labelSize == FAT32) AskFat32Fields(handle);
    CLUSTER start = 0;
    (void)GetFreeClusterSearchStart(handle, &start);

    const CLUSTER labels = GetLabelsInFat(handle);
    // Later steps compute labels - 1 and labels - 2, which would wrap on 0.
    if (labels == 0) return 0;
    (void)GetFatStart(handle);
    (void)GetDataAreaStart(handle);
    (void)GetBytesInFat(handle);
    AskLabels(handle, labels);
    // Tested last, not on entry, so a volume declaring more sectors still gets the questions and
    // label samples above.
    if (fuzzing::DeclaredSectors(data, size) <= fuzzing::kMaxWalkedSectors) {
        FollowChains(handle, labels);
        WalkWholeFat(handle, labels);
    }
    return 0;
}
