#pragma once
// FAT labels decoded straight from the bytes of a FAT, without the engine, for
// the test-side readers of images.

#include <cstdint>
#include <vector>

#include "engine/support/types.h"

namespace tidyfat::testing {

// Label `n` of `fat` in the volume's own encoding; 0 for a label beyond the bytes.
[[nodiscard]] std::uint32_t RawFatLabel(const std::vector<std::uint8_t>& fat, int fatType,
                                        CLUSTER n);
// A raw label in generic form: FREE_CLUSTER_LABEL, BAD_CLUSTER_LABEL,
// END_OF_CHAIN_LABEL or the next cluster.
[[nodiscard]] CLUSTER GenericFatLabel(std::uint32_t raw, int fatType);

}  // namespace tidyfat::testing
