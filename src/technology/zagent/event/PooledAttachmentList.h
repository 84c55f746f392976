// The attachments waiting to go with a context's next event, ordered by collector attachment
// type with a connection-pool attachment (type 24) last; equal types keep their arrival order.
// Each entry remembers the pool it came from, which takes it back on release; an attachment
// without a pool is deleted.
//
// Threads: one handler worker thread uses a list.
#pragma once

#include <cstddef>
#include <vector>

#include "agent/Attachment.h"

namespace zagent::protocol::osr::communication::pool {
class AbstractOSRAttachmentPool;
}

namespace zagent::event {

class PooledAttachmentList {
public:
    static constexpr int32_t CONNECTION_POOL_TYPE = 24;
    static constexpr size_t CAPACITY = 16;

    PooledAttachmentList() { entries_.reserve(CAPACITY); }
    ~PooledAttachmentList() { release(); }

    PooledAttachmentList(const PooledAttachmentList&) = delete;
    PooledAttachmentList& operator=(const PooledAttachmentList&) = delete;

    // Takes attachment (null is ignored); owner may be null.
    void add(agent::Attachment* attachment, protocol::osr::communication::pool::AbstractOSRAttachmentPool* owner);
    // Gives every attachment back to its pool (or deletes it) and empties the list.
    void release();
    size_t size() const { return entries_.size(); }
    bool empty() const { return entries_.empty(); }
    // Throws util::OutOfRangeException past the end.
    agent::Attachment* get(size_t index) const;

private:
    struct Entry {
        agent::Attachment* attachment;
        protocol::osr::communication::pool::AbstractOSRAttachmentPool* owner;
    };
    std::vector<Entry> entries_;
};

}  // namespace zagent::event
