#include "fuzz/support/fuzz_volume.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "engine/support/le_bytes.h"
#include "tests/support/engine_state.h"

namespace tidyfat::fuzzing {
namespace {

// One memory file for the whole process, emptied and refilled for every input.
int MemoryFile() {
    static const int fd = [] {
        const int made = memfd_create("fuzz-volume", MFD_CLOEXEC);
        if (made < 0) {
            std::perror("memfd_create");
            std::abort();
        }
        return made;
    }();
    return fd;
}

void FillMemoryFile(const std::uint8_t* data, std::size_t size) {
    const int fd = MemoryFile();
    if (ftruncate(fd, 0) != 0) std::abort();
    std::size_t done = 0;
    while (done < size) {
        const ssize_t put = pwrite(fd, data + done, size - done, static_cast<off_t>(done));
        if (put <= 0) std::abort();
        done += static_cast<std::size_t>(put);
    }
}

[[noreturn]] void TransferOutsideVolume(bool write, std::int16_t nsects, SECTOR lsect,
                                        SECTOR limit) {
    std::fprintf(stderr,
                 "fuzz: %s of %u sector(s) at sector %u reaches past the end of the volume "
                 "(%u sectors)\n",
                 write ? "write" : "read",
                 static_cast<unsigned>(static_cast<std::uint16_t>(nsects)),
                 static_cast<unsigned>(lsect), static_cast<unsigned>(limit));
    std::abort();
}

}  // namespace

std::uint32_t DeclaredSectors(const std::uint8_t* data, std::size_t size) {
    // Bytes past the input read as zeros, as the route serves them.
    std::uint8_t head[36] = {};
    std::memcpy(head, data, size < sizeof head ? size : sizeof head);
    const std::uint16_t small = ReadLE16(head + 19);
    return small != 0 ? small : ReadLE32(head + 32);
}

FuzzVolume::FuzzVolume(const std::uint8_t* data, std::size_t size) {
    testing::ResetEngineState();
    FillMemoryFile(data, size);
    const std::string path = "/proc/self/fd/" + std::to_string(MemoryFile());
    if (!InitReadWriteSectors(path.c_str(), &handle_)) {
        handle_ = nullptr;
        return;
    }
    route_ = std::make_unique<testing::MemoryRoute>(handle_,
                                                    std::vector<std::uint8_t>(data, data + size));
    // Sector 0 is read before the engine knows the size: it always counts as inside.
    const std::uint32_t declared = DeclaredSectors(data, size);
    route_->SetVolumeEnd(declared == 0 ? 1 : declared, TransferOutsideVolume);
}

FuzzVolume::~FuzzVolume() {
    // The maps and tables live on the volume: they go while the route still serves it.
    testing::ResetEngineState(handle_);
    route_.reset();
    CloseReadWriteSectors(&handle_);
}

void Require(bool holds, const char* what) {
    if (holds) return;
    std::fprintf(stderr, "fuzz: %s\n", what);
    std::abort();
}

}  // namespace tidyfat::fuzzing
