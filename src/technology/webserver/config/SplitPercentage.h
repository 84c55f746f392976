// Chainlet shares: a percentage as the pass and block counts of a cycle.
#pragma once

#include <cstdint>

#include "technology/webserver/config/Attribute.h"

namespace technology::ws::config {

// A share in 1/1000 percent as the reduced pair (pass, block): 100000 or more (1, 0), 0 or less
// (0, 1).
void splitPercentage(int32_t share, int32_t& pass, int32_t& block);
// The same pair set into the cycle's two attributes.
void setSplitPercentage(int32_t share, IntAttribute& pass, IntAttribute& block);

}  // namespace technology::ws::config
