#include "tidyfat/volume_open.h"

#include "engine/volume/boot_sector.h"
#include "tidyfat/failure_text.h"

namespace tidyfat::cli {

bool OpenVolume(const Options& options, RDWRHandle* handle) {
    const char* name = options.volume.c_str();
    const int opened =
        options.analyze ? InitReadSectors(name, handle) : InitReadWriteSectors(name, handle);
    if (!opened) {
        (void)ReportFailure(options.volume, OpenFailureText(name));
        return false;
    }
    if (GetLabelsInFat(*handle) == 0) {
        (void)ReportFailure(options.volume, "not a FAT file system");
        return false;
    }
    return true;
}

}  // namespace tidyfat::cli
