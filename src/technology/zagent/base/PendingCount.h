// The count a processor keeps of the messages it took that are not handled yet, as the holders of
// those messages (an address space's pending list) see it: each message leaves it once, handled or
// dropped.
#pragma once

namespace zagent::handler::threading {
class MessageTarget;
}

namespace zagent::base {

class PendingCount {
public:
    virtual ~PendingCount() = default;
    virtual void removePending() = 0;
    // The processor as the worker threads take its messages; null for a count that is none.
    virtual handler::threading::MessageTarget* asMessageTarget() { return nullptr; }
};

}  // namespace zagent::base
