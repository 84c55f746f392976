// What the relay hands to the proxy event processor: bytes that the processor copies into its
// send buffer. The events never own the bytes.
#pragma once

#include <cstdint>

#include "technology/zagent/base/CommandMessage.h"

namespace zagent::proxy {

class AbstractProxyMessageEvent : public base::CommandMessage {
public:
    explicit AbstractProxyMessageEvent(const uint8_t* bytes = nullptr) : bytes_(bytes) {}
    const uint8_t* getBytes() const { return bytes_; }
    virtual uint32_t getLength() const { return 0; }

protected:
    const uint8_t* bytes_;
};

// One block (a package or a run of packages) of length bytes.
class ProxyOsrBlockMessageEvent : public AbstractProxyMessageEvent {
public:
    ProxyOsrBlockMessageEvent() = default;
    ProxyOsrBlockMessageEvent(const uint8_t* bytes, uint32_t length) : AbstractProxyMessageEvent(bytes), length_(length) {}
    uint32_t getLength() const override { return length_; }
    // Points the event at other bytes (the ping reuses one event).
    void set(const uint8_t* bytes, uint32_t length) {
        bytes_ = bytes;
        length_ = length;
    }

private:
    uint32_t length_ = 0;
};

}  // namespace zagent::proxy
