// The ends of chainlets that could not be sent: for each, the tag id and the number of events the
// chainlet skipped. The next ping event reports them.
//
// Threads: every operation takes the buffer's lock ("skippedEventsLock"), a short spinning lock;
// none allocates while holding it apart from growing the list.
#pragma once

#include <apr_pools.h>

#include <cstdint>

#include "util/AprPool.h"
#include "util/ArrayList.h"

namespace util {
class NonReentrantAtomicLock;
}

namespace agent {
namespace communication {

struct ChainletSkippedEvents {
    int32_t tagId;
    int32_t skippedEventCount;
};

class SkippedEventsBuffer {
public:
    static constexpr uint64_t INITIAL_CAPACITY = 16;
    // Records kept at most; a further add is refused (the count of refused records is kept).
    static constexpr uint64_t MAX_RECORDS = 65536;

    // Throws AprException when the lock cannot be made.
    explicit SkippedEventsBuffer(apr_pool_t* parent);
    ~SkippedEventsBuffer();

    SkippedEventsBuffer(const SkippedEventsBuffer&) = delete;
    SkippedEventsBuffer& operator=(const SkippedEventsBuffer&) = delete;

    // Appends one record; false when the buffer already holds MAX_RECORDS (the record is lost
    // and counted) or memory ran out.
    bool add(int32_t tagId, int32_t skippedEventCount);
    // Moves every record, oldest first, to the end of target; the buffer is empty afterwards.
    void takeAll(util::ArrayList<ChainletSkippedEvents>& target);
    // Appends the records of source from index `from` on, after those added meanwhile (within
    // MAX_RECORDS; the rest is counted as lost).
    void putBack(const util::ArrayList<ChainletSkippedEvents>& source, uint64_t from);

    uint64_t size();
    // Records refused because the buffer was full.
    uint64_t getLostCount();

private:
    util::AprPool pool_;
    util::NonReentrantAtomicLock* lock_ = nullptr;
    util::ArrayList<ChainletSkippedEvents> records_;
    uint64_t lost_ = 0;  // under lock_
};

}  // namespace communication
}  // namespace agent
