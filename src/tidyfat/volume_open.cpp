#include "tidyfat/volume_open.h"

#include <cstdio>
#include <string>

#include "tidyfat/analyze_command.h"
#include "tidyfat/engine.h"
#include "tidyfat/failure_text.h"
#include "tidyfat/safe_volume.h"

namespace tidyfat::cli {

bool OpenVolume(const Options& options, RDWRHandle* handle) {
    std::string problem;
    if (!OpenClaimedVolume(options, handle, &problem)) {
        (void)ReportFailure(options.volume, problem);
        return false;
    }
    // Before a run, dry or not, the volume must be sound: nothing is written
    // otherwise. The analysis makes the same check and tells what a run would
    // refuse. The check names what is wrong with a damaged layout, so it goes
    // before the plain test that there are clusters at all.
    if (!CheckBeforeWriting(*handle, &problem)) {
        if (options.analyze && options.json)
            std::fputs(RefusalJson(options.volume, problem).c_str(), stdout);
        (void)ReportFailure(options.volume, problem);
        return false;
    }
    if (GetLabelsInFat(*handle) == 0) {
        (void)ReportFailure(options.volume, "not a FAT file system");
        return false;
    }
    return true;
}

}  // namespace tidyfat::cli
