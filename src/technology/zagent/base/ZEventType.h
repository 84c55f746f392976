// The common base of the inbound mainframe messages and the outbound events: the text form, the
// writer into a buffer, the reply hooks an outbound event may use, and the type number.
#pragma once

#include <cstdint>
#include <string>

#include "technology/zagent/base/CommandMessage.h"

namespace agent::communication {
class AbstractByteBuffer;
}
namespace util {
class Connection;
}

namespace zagent::base {

class ZEventType : public base::CommandMessage {
public:
    ZEventType() = default;
    ~ZEventType() override = default;

    ZEventType(const ZEventType&) = delete;
    ZEventType& operator=(const ZEventType&) = delete;

    // A bare ZEventType; the caller owns it.
    virtual ZEventType* newInstance() const { return new ZEventType(); }
    virtual std::string toString() const { return std::string(); }
    // Writes the object, answers the bytes written; buffer exceptions propagate.
    virtual int32_t serialize(agent::communication::AbstractByteBuffer& /*buffer*/) { return 0; }
    virtual void readReply(util::Connection& /*connection*/) {}
    virtual bool expectsReply() const { return false; }
    virtual bool isUrgent() const { return false; }
    virtual ZEventType* getReplyEvent() { return nullptr; }
    virtual int32_t getType() const { return 0; }
    // An outbound event (protocol::osr::outbound::asOutboundEvent takes it as one).
    virtual bool isOutboundEvent() const { return false; }
};

}  // namespace zagent::base
