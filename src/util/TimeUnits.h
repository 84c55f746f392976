// The units the clocks and the time conversions count in.
#pragma once

#include <cstdint>

namespace util {

constexpr int64_t MICROS_PER_SECOND = 1000000;
constexpr int64_t NANOS_PER_SECOND = 1000000000;

}  // namespace util
