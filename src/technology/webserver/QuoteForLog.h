// Bytes of traffic as one readable, unambiguous log text.
#pragma once

#include <cstdint>

#include "util/String.h"

namespace technology::ws {

// The bytes in double quotes: bytes 0 to 31 and 127 to 255 as "\x" and two lower-case hex digits;
// a double quote, single quote or backslash preceded by a backslash; a hex digit that directly
// follows a "\x" escape preceded by a closing and a reopening double quote.
util::String quoteForLog(const uint8_t* bytes, int64_t length);

}  // namespace technology::ws
