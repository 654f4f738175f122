#pragma once
// Basic types and result values shared by every engine module.

#include <bit>

#include "tidyfat/engine/types.h"

static_assert(std::endian::native == std::endian::little,
              "the engine reads on-disk records in place and needs a little-endian host");
