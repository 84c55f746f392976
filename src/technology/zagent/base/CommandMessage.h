// The root of everything that travels through the remote agent's queues and worker threads.
#pragma once

namespace zagent::base {

class CommandMessage {
public:
    virtual ~CommandMessage() = default;
    // An inbound mainframe message (protocol::osr::communication::asMessage takes it as one).
    virtual bool isInboundMessage() const { return false; }
};

}  // namespace zagent::base
