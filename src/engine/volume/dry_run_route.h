#pragma once
// Dry runs: a sector route that keeps every write in memory over a volume that
// stays untouched, so that a whole run shows what it would change. Hosts lay
// it, so InstallDryRunRoute and DryRunChangedSectors are declared in the
// public header.

#include "tidyfat/engine/volume.h"
