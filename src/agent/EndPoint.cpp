/*
 * Converts collector addresses between text and host with port, and compares them.
 */
#include "agent/EndPoint.h"

#include <apr.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace agent {

util::String EndPoint::toString() const {
    util::String text;
    text.format("%s:%" APR_INT64_T_FMT, host.c_str(), static_cast<apr_int64_t>(port));
    return text;
}

EndPoint EndPoint::parse(const util::String& text, int64_t defaultPort) {
    int32_t colon = text.lastIndexOf(':');
    // Covers both a missing colon and a leading one: ":9998" is kept whole as the host.
    if (colon <= 0) return EndPoint(text, defaultPort);
    const char* digits = text.c_str() + colon + 1;
    errno = 0;
    long number = std::strtol(digits, nullptr, 10);
    // With default port 9998, "col:5001" gives port 5001, while "col:70000" and "col:" give 9998.
    // errno is cleared beforehand because strtol sets it on overflow but does not reset it.
    bool valid = errno == 0 && number >= 1 && number <= 65535;
    return EndPoint(text.substring(0, colon), valid ? static_cast<int64_t>(number) : defaultPort);
}

bool EndPoint::operator==(const EndPoint& other) const {
    return port == other.port && host.length() == other.host.length() &&
           std::memcmp(host.c_str(), other.host.c_str(), static_cast<size_t>(host.length())) == 0;
}

}  // namespace agent
