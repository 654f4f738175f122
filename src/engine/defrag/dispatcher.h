#pragma once
// The method dispatcher: runs one defragmentation method on the host's current
// volume, then the end sequence that leaves the volume consistent.
#include "tidyfat/engine/defrag.h"
