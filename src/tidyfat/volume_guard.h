#pragma once
// Claiming the image file or block device for the length of a run, so that
// nothing else works on it meanwhile: a mounted device is refused, a device is
// opened exclusively, and a file lock keeps a second run out.

#include <cstdint>
#include <string>

namespace tidyfat::cli {

class VolumeGuard {
  public:
    VolumeGuard() = default;
    ~VolumeGuard();
    VolumeGuard(const VolumeGuard&) = delete;
    VolumeGuard& operator=(const VolumeGuard&) = delete;

    // Opens `path` (an image that will be written for reading and writing,
    // anything else for reading) and claims it: refuses a block device that is
    // mounted (or one whose partition is), opens a block device exclusively, and
    // locks the file, exclusively for a run that writes and shared for one that
    // only reads, never waiting. False with `problem` set for the user.
    [[nodiscard]] bool Claim(const std::string& path, bool writes, std::string* problem);

    // Gives the claim up (closing its descriptor), so that it can be made again.
    void Release();

    // The descriptor of the claim, for reading the partition table.
    int Fd() const { return fd_; }
    // Bytes of the file or device.
    std::uint64_t Bytes() const { return bytes_; }
    // True when `fd` is open on the very file or device claimed.
    [[nodiscard]] bool Holds(int fd) const;

  private:
    int fd_ = -1;
    std::uint64_t bytes_ = 0;
};

}  // namespace tidyfat::cli
