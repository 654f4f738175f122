#pragma once
// What a host of the tidyfat engine needs: opening and closing a volume, the
// check before writing, its layout and analysis, the memory budget, files looked up by their path,
// the fixed-cluster map, the methods and named files made whole, the callbacks the engine reports
// through, and the error code and trace of a failure. A host includes this header and links
// tidyfat::engine.
//
// A host's run, in outline:
//     RDWRHandle handle = nullptr;
//     if (!InitReadWriteSectors("disk.img", &handle)) ... GetFTEerror() ...
//     MyHost host(handle);          // derived from Host, returns handle as
//     InstallHost(&host);           // GetCurrentVolumeHandle()
//     if (CreateFixedClusterMap(handle)) result = DefragFAT(METHOD_FULL);
//     InstallHost(nullptr);
//     CloseReadWriteSectors(&handle);
#include "tidyfat/engine/analysis.h"
#include "tidyfat/engine/check.h"
#include "tidyfat/engine/defrag.h"
#include "tidyfat/engine/errors.h"
#include "tidyfat/engine/host.h"
#include "tidyfat/engine/layout.h"
#include "tidyfat/engine/memory.h"
#include "tidyfat/engine/named_files.h"
#include "tidyfat/engine/types.h"
#include "tidyfat/engine/volume.h"
