// Bytes of traffic as one readable, unambiguous log text.
#pragma once

#include <cstdint>

#include "util/String.h"

namespace technology::ws {

// The bytes in double quotes: bytes 0 to 31 and 127 to 255 as "\x" and two lower-case hex digits;
// a double quote, single quote or backslash preceded by a backslash; a hex digit that directly
// follows a "\x" escape preceded by a closing and a reopening double quote.
util::String quoteForLog(const uint8_t* bytes, int64_t length);
// Printable ASCII as it is; anything else quoted as above, so that no request text can split or
// forge a log line.
util::String textForLog(const util::String& text);

}  // namespace technology::ws
