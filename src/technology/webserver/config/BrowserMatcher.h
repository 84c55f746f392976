// Which browsers and versions an application's restriction names.
#pragma once

#include <cstdint>
#include <string>

#include "technology/webserver/foundation/UserAgent.h"

namespace technology::ws::config {

struct BrowserMatcher {
    static constexpr int32_t AT_MOST = 1;
    static constexpr int32_t AT_LEAST = 3;
    static constexpr int32_t MOBILE_ONLY = 1;
    static constexpr int32_t DESKTOP_ONLY = 2;

    int32_t browser = 0;
    int32_t comparison = 0;
    int32_t major = 0;
    int32_t minor = 0;
    int32_t mobileFilter = 0;

    // Mobile filter and version comparison; the caller has selected matchers of the user agent's
    // browser.
    bool matches(const UserAgent& userAgent) const;
    // "BrowserMatcher[<browser>,<comparison>,<major>.<minor>,<filter>]"
    std::string toString() const;
};

}  // namespace technology::ws::config
