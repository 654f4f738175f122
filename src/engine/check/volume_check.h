#pragma once
// The check before writing, as the public header declares it (see
// tidyfat/engine/check.h); the check's modules live beside this file.

#include "tidyfat/engine/check.h"
