// The count a processor keeps of the messages it took that are not handled yet, as the holders of
// those messages (an address space's pending list) see it: each message leaves it once, handled or
// dropped.
#pragma once

namespace zagent::base {

class PendingCount {
public:
    virtual ~PendingCount() = default;
    virtual void removePending() = 0;
};

}  // namespace zagent::base
