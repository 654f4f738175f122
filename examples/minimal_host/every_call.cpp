// Links every call the public header declares, so that a declaration the
// library does not define fails the build of this program; prints how many.
#include <tidyfat/engine.h>

#include <cstdio>

namespace {

// Turns a function pointer into an object pointer so that functions of different signatures fit in
// one array; the language has no implicit conversion between the two. Function is deduced from the
// argument, so an overloaded name has to be cast to one signature before it is passed.
template <class Function>
const void* Address(Function* function) {
    return reinterpret_cast<const void*>(function);
}

}  // namespace

int main() {
    using namespace tidyfat;
    // Storing an address here is a use of the function, so the linker must find its definition
    // although nothing is called. The list is kept by hand: a call newly declared in the header is
    // covered only once it has a row. The static_casts each pick one signature, which is how both
    // forms of DestroyFixedClusterMap get a row.
    const void* const calls[] = {
        Address(&InitReadWriteSectors),
        Address(&InitReadSectors),
        Address(&InitReadWriteSectorsAt),
        Address(&InitReadSectorsAt),
        Address(&CloseReadWriteSectors),
        Address(&HasAllFloppyForm),
        Address(&GetVolumeFileDescriptor),
        Address(&SyncSectors),
        Address(&SetWriteBarriers),
        Address(&FlushSectors),
        Address(&InstallDryRunRoute),
        Address(&DryRunChangedSectors),
        Address(&SetMemoryBudget),
        Address(&GetMemoryBudget),
        Address(&GetFatType),
        Address(&GetSectorsPerCluster),
        Address(&GetReservedSectors),
        Address(&GetNumberOfFats),
        Address(&GetNumberOfRootEntries),
        Address(&GetNumberOfSectors),
        Address(&GetSectorsPerFat),
        Address(&GetFAT32RootCluster),
        Address(&GetClustersInDataArea),
        Address(&GetLabelsInFat),
        Address(&GetDataAreaStart),
        Address(&IsVolumeDataFilled),
        Address(&GetBPBVolumeLabel),
        Address(&CheckVolume),
        Address(&SetCheckNameText),
        Address(&AnalyzeVolume),
        Address(&FindNamedFiles),
        Address(&CurrentFirstCluster),
        Address(static_cast<int (*)(RDWRHandle)>(&CreateFixedClusterMap)),
        Address(static_cast<void (*)()>(&DestroyFixedClusterMap)),
        Address(static_cast<void (*)(RDWRHandle)>(&DestroyFixedClusterMap)),
        Address(&DefragFAT),
        Address(&ReadChainClusters),
        Address(&CountExtents),
        Address(&MakeChainContiguous),
        Address(&BeginContiguousRun),
        Address(&EndContiguousRun),
        Address(&InstallHost),
        Address(&ForgetStopRequest),
        Address(&GetFTEerror),
        Address(&GetFTEerrno),
        Address(&ClearFTEerror),
        Address(&GetFirstFTEError),
        Address(&GetNextFTEError),
        Address(&UntrackFTEErrors),
        Address(&TraceFileName),
    };
    unsigned linked = 0;
    // The comparison gives 0 or 1, so the sum is the number of non-null addresses.
    for (const void* call : calls) linked += call != nullptr;
    // A member function has no plain function pointer for Address to take, so it is linked by
    // calling it below on a default analysis, which must give exactly 100.0.
    const VolumeAnalysis none;  // and the one member function defined in the library
    std::printf("%u calls linked\n", linked);
    return linked == sizeof calls / sizeof calls[0] && none.ContiguousPercent() == 100.0 ? 0 : 1;
}
