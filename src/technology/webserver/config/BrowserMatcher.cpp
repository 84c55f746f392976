/*
 * Decides whether a user agent falls under a matcher: the mobile filter can reject it first, then
 * major and minor are compared as a pair.
 */
#include "technology/webserver/config/BrowserMatcher.h"

#include <cstdio>

namespace technology::ws::config {

bool BrowserMatcher::matches(const UserAgent& userAgent) const {
    if (mobileFilter == MOBILE_ONLY && !userAgent.isMobile()) return false;
    if (mobileFilter == DESKTOP_ONLY && userAgent.isMobile()) return false;
    const int32_t uaMajor = userAgent.getMajor();
    const int32_t uaMinor = userAgent.getMinor();
    switch (comparison) {
    // The minor counts only when the majors are equal: for at most 11.0, 10.9 matches and 11.1
    // does not.
    case AT_MOST: return uaMajor < major || (uaMajor == major && uaMinor <= minor);
    case AT_LEAST: return uaMajor > major || (uaMajor == major && uaMinor >= minor);
    default: return uaMajor == major && uaMinor == minor;
    }
}

std::string BrowserMatcher::toString() const {
    char text[96];
    std::snprintf(text, sizeof(text), "BrowserMatcher[%d,%d,%d.%d,%d]", browser, comparison, major, minor, mobileFilter);
    return text;
}

}  // namespace technology::ws::config
