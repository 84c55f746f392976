// An injection pattern as an element of a list attribute: utf8 text, i32 match type, u8 ignore
// case, u8 detected automatically.
#pragma once

#include <cstdint>

#include "technology/webserver/config/ListAttribute.h"
#include "technology/webserver/config/StringPatternEx.h"

namespace technology::ws::config {

struct StringPatternCodec {
    static constexpr uint32_t MIN_SIZE = 12;
    static void write(AbstractByteBuffer& buffer, const StringPatternEx& pattern);
    static StringPatternEx read(AbstractByteBuffer& buffer);
};

using StringPatternListAttribute = ListAttribute<StringPatternEx, StringPatternCodec>;

}  // namespace technology::ws::config
