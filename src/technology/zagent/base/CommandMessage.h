// The root of everything that travels through the remote agent's queues and worker threads.
#pragma once

namespace zagent::base {

class CommandMessage {
public:
    virtual ~CommandMessage() = default;
};

}  // namespace zagent::base
