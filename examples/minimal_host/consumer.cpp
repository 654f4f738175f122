// consumer IMAGE METHOD: defragments IMAGE with METHOD twice in one process,
// each time opening, mapping, running and closing, as a host of the engine
// does; prints the results and the engine's messages, exit status 0 when both
// runs succeed.
#include <tidyfat/engine.h>

#include <cstdio>
#include <cstdlib>

namespace {

class PrintingHost : public tidyfat::Host {
  public:
    explicit PrintingHost(tidyfat::RDWRHandle handle) : handle_(handle) {}
    void LogMessage(const char* message) override { std::printf("log: %s\n", message); }
    void SmallMessage(const char* message) override { std::printf("%s\n", message); }
    tidyfat::RDWRHandle GetCurrentVolumeHandle() override { return handle_; }

  private:
    tidyfat::RDWRHandle handle_;
};

bool Run(const char* image, int method) {
    using namespace tidyfat;
    RDWRHandle handle = nullptr;
    if (!InitReadWriteSectors(image, &handle)) {
        std::printf("cannot open %s: error %d\n", image, GetFTEerror());
        return false;
    }
    std::printf("FAT%d, %u clusters\n", GetFatType(handle), GetClustersInDataArea(handle));
    PrintingHost host(handle);
    InstallHost(&host);
    int result = CreateFixedClusterMap(handle);
    if (result) result = DefragFAT(method);
    if (result && FlushSectors(handle) != 0) result = FALSE;
    std::printf("result %d, error %d\n", result, GetFTEerror());
    InstallHost(nullptr);
    CloseReadWriteSectors(&handle);
    return result == TRUE && handle == nullptr;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: consumer IMAGE METHOD\n");
        return 2;
    }
    const int method = std::atoi(argv[2]);
    const bool first = Run(argv[1], method);
    const bool second = Run(argv[1], method);
    return first && second ? 0 : 1;
}
