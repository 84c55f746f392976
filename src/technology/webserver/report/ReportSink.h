// Where a finished report record goes.
#pragma once

#include <cstdint>

namespace technology::ws {

class ReportSink {
public:
    virtual ~ReportSink() = default;
    // True when the whole record went out. Never blocks on the network, never throws.
    virtual bool send(const uint8_t* bytes, uint64_t size) = 0;
    // In a child after a fork: fresh locks, since a thread of the parent may have held them.
    virtual void afterForkChild() {}
};

}  // namespace technology::ws
