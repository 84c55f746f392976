// A URL pattern as an element of a list attribute: query, path and host (utf8 text, i32 type
// each), u8 enabled.
#pragma once

#include <cstdint>

#include "agent/UrlPattern.h"
#include "technology/webserver/config/ListAttribute.h"

namespace technology::ws::config {

struct UrlPatternCodec {
    static constexpr uint32_t MIN_SIZE = 31;
    static void write(AbstractByteBuffer& buffer, const agent::UrlPattern& pattern);
    static agent::UrlPattern read(AbstractByteBuffer& buffer);
};

using UrlPatternListAttribute = ListAttribute<agent::UrlPattern, UrlPatternCodec>;

}  // namespace technology::ws::config
