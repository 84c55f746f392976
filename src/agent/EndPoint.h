// A collector address: host name and port, copied by value.
#pragma once

#include <cstdint>

#include "util/String.h"

namespace agent {

struct EndPoint {
    static constexpr int64_t DEFAULT_PORT = 9998;

    EndPoint() : port(0) {}
    EndPoint(const util::String& h, int64_t p) : host(h), port(p) {}

    // "host:port".
    util::String toString() const;

    // The host is the whole text and the port defaultPort when the text has no ':' or its last
    // ':' is the first character. Otherwise the host is the text before the last ':' and the port
    // the decimal number after it when that is 1..65535, else defaultPort. Never throws for bad
    // text.
    static EndPoint parse(const util::String& text, int64_t defaultPort);

    // Host byte for byte and port.
    bool operator==(const EndPoint& other) const;
    bool operator!=(const EndPoint& other) const { return !(*this == other); }

    util::String host;
    int64_t port;
};

}  // namespace agent
