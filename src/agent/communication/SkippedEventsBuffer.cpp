/*
 * Keeps a bounded list of records for a cycle of add, takeAll and putBack, each under the same
 * lock. A consumer drains the list with takeAll and can hand back a tail of it with putBack. When
 * the list is full or cannot grow, add and putBack count the dropped records in lost_ instead of
 * throwing.
 */
#include "agent/communication/SkippedEventsBuffer.h"

#include <new>

#include "util/AutoLock.h"
#include "util/NonReentrantAtomicLock.h"

namespace agent {
namespace communication {

using Guard = util::AutoLock<util::NonReentrantAtomicLock>;

SkippedEventsBuffer::SkippedEventsBuffer(apr_pool_t* parent)
    : pool_(parent, "SkippedEventsBuffer"), records_(INITIAL_CAPACITY) {
    lock_ = new util::NonReentrantAtomicLock(pool_.getPool(), "skippedEventsLock");
}

// The lock was made from pool_'s pool, so it is deleted here, before the member pool_ is
// destroyed.
SkippedEventsBuffer::~SkippedEventsBuffer() { delete lock_; }

bool SkippedEventsBuffer::add(int32_t tagId, int32_t skippedEventCount) {
    Guard guard(lock_);
    if (records_.size() >= MAX_RECORDS) {
        ++lost_;
        return false;
    }
    try {
        records_.add(ChainletSkippedEvents{tagId, skippedEventCount});
    } catch (const std::bad_alloc&) {
        ++lost_;
        return false;
    }
    return true;
}

void SkippedEventsBuffer::takeAll(util::ArrayList<ChainletSkippedEvents>& target) {
    Guard guard(lock_);
    // Growing target before the first copy means that a failed allocation leaves records_
    // untouched.
    target.ensureCapacity(target.size() + records_.size());
    for (uint64_t i = 0; i < records_.size(); ++i) target.add(records_[i]);
    records_.clear();
}

void SkippedEventsBuffer::putBack(const util::ArrayList<ChainletSkippedEvents>& source, uint64_t from) {
    Guard guard(lock_);
    for (uint64_t i = from; i < source.size(); ++i) {
        if (records_.size() >= MAX_RECORDS) {
            // Counts the record at i and all after it: with 10 records, from 4 and room for 2, i
            // stops at 6 and lost_ grows by 4.
            lost_ += source.size() - i;
            return;
        }
        try {
            records_.add(source.get(i));
        } catch (const std::bad_alloc&) {
            lost_ += source.size() - i;
            return;
        }
    }
}

uint64_t SkippedEventsBuffer::size() {
    Guard guard(lock_);
    return records_.size();
}

uint64_t SkippedEventsBuffer::getLostCount() {
    Guard guard(lock_);
    return lost_;
}

}  // namespace communication
}  // namespace agent
