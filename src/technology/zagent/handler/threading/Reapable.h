// An object a handler worker reaps between the batches it runs (an address space deletes its
// timed-out and corrupt transaction contexts).
#pragma once

#include <cstdint>

namespace zagent::handler::threading {

class Reapable {
public:
    virtual ~Reapable() = default;
    // now: microseconds of the portable runtime's clock.
    virtual void reap(int64_t now) = 0;
};

}  // namespace zagent::handler::threading
