// A header or request parameter to capture: its name and where it comes from.
#pragma once

#include <cstdint>

#include "util/String.h"

namespace util {

struct Header {
    static constexpr int32_t REQUEST_HEADER = 0;
    static constexpr int32_t RESPONSE_HEADER = 1;
    static constexpr int32_t REQUEST_PARAMETER = 2;

    String name;
    int32_t source = REQUEST_HEADER;
};

}  // namespace util
