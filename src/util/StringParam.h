// A text handed on without copying: bytes, their count (no terminator) and the coded character
// set identifier of their encoding (1209 UTF-8, 1201 UTF-16, 367 ASCII). The record never owns
// the bytes; whoever fills it keeps them alive while it is used.
#pragma once

#include <cstdint>

namespace util {

struct StringParam {
    const char* text;
    int32_t length;
    uint16_t ccsid;
};

}  // namespace util
