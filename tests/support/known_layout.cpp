/*
 * Builds one FAT volume through an ImageBuilder and records in a KnownLayout what a report on it
 * must show. DirectoryLayout picks the clusters of the plain entries, while the fragmented files
 * get hand-chosen chains from cluster 100 up, so their fragment counts are known in advance. The
 * expected totals are written out by hand and have to change with the layout; free space is
 * counted last, from the finished labels.
 */
#include "tests/support/known_layout.h"

#include <cstring>

#include "engine/directory/dir_entry.h"
#include "tests/support/directory_layout.h"

namespace tidyfat::testing {
namespace {

// Copies the encoded entry into the engine's raw type so that the engine's own checksum routine
// can run on it. Long-name slots must carry this value to belong to their short entry.
std::uint8_t Checksum(const ShortEntry& entry) {
    const auto bytes = EncodeShortEntry(entry);
    DirectoryEntry raw{};
    std::memcpy(&raw, bytes.data(), sizeof raw);
    return CalculateSFNCheckSum(&raw);
}

// A file entry in `directory` whose chain the caller chooses.
void AddChainedFile(ImageBuilder& builder, DirectoryLayout& layout, CLUSTER directory,
                    const std::string& name, std::uint8_t attributes,
                    const std::vector<CLUSTER>& chain) {
    // `chain` must not be empty, as its first cluster goes into the entry. The size counts 512
    // bytes per cluster: six clusters give 3072.
    builder.SetChain(chain);
    (void)layout.AddSlot(directory, ShortEntry{ShortName(name), attributes, chain.front(),
                                               static_cast<std::uint32_t>(chain.size() * 512)});
}

}  // namespace

VolumeGeometry KnownGeometry(int fatType) {
    VolumeGeometry geometry = fatType == FAT12 ? FloppyGeometry() : DefaultGeometry(fatType);
    geometry.volumeLabel = "TESTVOL";
    return geometry;
}

KnownLayout LayOutKnownVolume(ImageBuilder& builder) {
    KnownLayout k;
    DirectoryLayout layout(builder);
    (void)layout.AddSlot(0, ShortEntry{"TESTVOL    ", ATTR_VOLUME});
    k.consecutiveCluster = layout.AddFile(0, "ONE.TXT", 3);
    const CLUSTER docs = layout.AddDirectory(0, "DOCS");
    (void)layout.AddFile(docs, "INNER.TXT", 2);
    k.unmovableCluster = layout.AddFile(0, "HIDDEN.SYS", 2, ATTR_HIDDEN | ATTR_SYSTEM);
    (void)layout.AddFile(0, "EMPTY.TXT");
    (void)layout.AddSlot(0, DeletedSlot(ShortEntry{ShortName("GONE.TXT"), ATTR_ARCHIVE, 0, 0}));
    const CLUSTER split = layout.AddDirectory(0, "SPLIT");
    (void)layout.AddFile(0, "GAP.TXT", 1);
    layout.Grow(split, 1);  // its second cluster lies behind GAP.TXT

    AddChainedFile(builder, layout, 0, "FRAG.DAT", ATTR_ARCHIVE, {100, 101, 102, 200, 201, 300});
    AddChainedFile(builder, layout, 0, "HIDFRAG.BIN", ATTR_HIDDEN, {500, 510});
    const ShortEntry report{"ALONGR~1TXT", ATTR_ARCHIVE, 400, 1500};
    // Long-name slots precede their short entry in reverse order: slot 2 with ".txt", then slot 1
    // with the 13 characters that fill it.
    const std::uint8_t checksum = Checksum(report);
    (void)layout.AddSlot(docs, LongNameSlot(2, true, ".txt", checksum));
    (void)layout.AddSlot(docs, LongNameSlot(1, false, "A long report", checksum));
    // No two of these clusters are adjacent, so each is a fragment of its own; 1500 bytes need all
    // three at 512 bytes each.
    builder.SetChain({400, 402, 404});
    (void)layout.AddSlot(docs, report);
    for (const CLUSTER bad : {700U, 701U, 1500U}) builder.MarkBad(bad);

    k.files = 8;  // ONE, INNER, HIDDEN, EMPTY, GAP, FRAG, HIDFRAG, the long-named one
    k.filesWithData = 7;
    k.directories = 2;
    // Clusters 100-102, 200-201 and 300 make three fragments of six clusters.
    k.fragmented = {{"/FRAG.DAT", {false, 3, 6}},
                    {"/HIDFRAG.BIN", {false, 2, 2}},
                    {"/DOCS/A long report.txt", {false, 3, 3}},
                    {"/SPLIT", {true, 2, 2}}};
    k.fragmentedFiles = 3;
    // 3 of FRAG.DAT, 2 of HIDFRAG.BIN and 3 of the long-named file.
    k.fileFragments = 8;
    k.fragmentedDirectories = 1;
    k.directoryFragments = 2;
    k.unmovable = 4;  // HIDDEN.SYS and HIDFRAG.BIN
    // Only on FAT32 is the root directory itself a cluster chain, whose clusters then count as
    // unmovable too.
    if (builder.FatType() == FAT32)
        k.unmovable += static_cast<std::uint32_t>(layout.Chain(0).size());
    k.bad = 3;
    k.fragmentedCluster = 100;
    k.badCluster = 700;
    k.freeCluster = 2000;
    // Has to follow the last chain and bad mark, since it reads the labels as they stand.
    CountFreeSpace(builder, &k);
    return k;
}

void CountFreeSpace(const ImageBuilder& builder, KnownLayout* layout) {
    std::uint32_t run = 0;
    layout->freeClusters = layout->freeRuns = layout->largestFreeRun = 0;
    for (CLUSTER c = 2; c < builder.LabelsInFat(); c++) {
        if (builder.Label(c) != 0) {
            run = 0;
            continue;
        }
        layout->freeClusters++;
        // A run is counted at its first free cluster: free, free, used, free gives 3 clusters, 2
        // runs and a largest run of 2.
        if (run++ == 0) layout->freeRuns++;
        if (run > layout->largestFreeRun) layout->largestFreeRun = run;
    }
}

}  // namespace tidyfat::testing
