// A browser matcher as an element of a list attribute: i32 browser, comparison, major, minor, mobile filter.
#pragma once

#include <cstdint>

#include "technology/webserver/config/BrowserMatcher.h"
#include "technology/webserver/config/ListAttribute.h"

namespace technology::ws::config {

struct BrowserMatcherCodec {
    static constexpr uint32_t MIN_SIZE = 20;
    static void write(AbstractByteBuffer& buffer, const BrowserMatcher& matcher);
    static BrowserMatcher read(AbstractByteBuffer& buffer);
};

using BrowserMatcherListAttribute = ListAttribute<BrowserMatcher, BrowserMatcherCodec>;

}  // namespace technology::ws::config
