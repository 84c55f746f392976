// A portable-runtime poll set that another thread can wake.
#pragma once

#include <apr_poll.h>
#include <apr_pools.h>

#include "util/AprPool.h"

namespace util {

// One thread adds, removes and polls; wakeup() may come from any thread.
class PollSet {
public:
    // A sub-pool of parent holds the set. A runtime failure throws AprException.
    PollSet(apr_pool_t* parent, apr_uint32_t capacity);
    ~PollSet();

    PollSet(const PollSet&) = delete;
    PollSet& operator=(const PollSet&) = delete;

    // Throws AprException on a runtime failure (also when the set is full).
    void add(const apr_pollfd_t& descriptor);
    // True when the descriptor was in the set.
    bool remove(const apr_pollfd_t& descriptor);
    // Waits at most timeout microseconds (negative: without limit). Answers the signalled
    // descriptors, which stay valid until the next poll, and their count in *count (0 after a
    // time-out). A wake-up or an interrupting signal throws InterruptedException; any other
    // runtime failure AprException.
    const apr_pollfd_t* poll(apr_interval_time_t timeout, apr_int32_t* count);
    // Ends a poll waiting in another thread, or the next one.
    void wakeup();

private:
    AprPool pool_;
    apr_pollset_t* set_ = nullptr;
};

}  // namespace util
