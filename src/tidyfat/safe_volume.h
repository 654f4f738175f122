#pragma once
// Opening the volume for a run so that nothing can go wrong before the first
// write: the image or device claimed against other programs, the partition of
// a whole-disk image found, a dry run kept in memory, and the file system
// checked before the engine touches it.

#include <cstdint>
#include <string>

#include "engine/volume/rdwr_handle.h"
#include "tidyfat/volume_guard.h"

namespace tidyfat::cli {

struct SafetyOptions {
    bool dryRun = false;  // work against an in-memory overlay; write nothing
    int partition = 0;    // the partition of a whole-disk image; 0 chooses by itself
};

class SafeVolume {
  public:
    SafeVolume(std::string volume, SafetyOptions options)
        : volume_(std::move(volume)), options_(options) {}

    // Claims the image or device (see VolumeGuard), finds the volume in it and
    // opens the engine's handle on it; a dry run opens for reading only, under
    // the overlay. False with Problem() set.
    [[nodiscard]] bool Open(RDWRHandle* handle);
    // Checks the open volume before anything is written (see CheckVolume).
    // False with Problem() set: a damaged volume is refused.
    [[nodiscard]] bool Check(RDWRHandle handle);
    // What went wrong, for the user.
    const std::string& Problem() const { return problem_; }
    // After a dry run: tells on standard error what a real run would have changed.
    void ReportDryRun(RDWRHandle handle) const;

  private:
    std::string volume_;
    SafetyOptions options_;
    VolumeGuard guard_;  // held for the life of the run
    std::uint64_t volumeSectors_ = 0;
    std::string problem_;
};

}  // namespace tidyfat::cli
