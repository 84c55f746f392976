/*
 * Wraps an APR poll set and turns its status codes into exceptions, except that remove answers a
 * bool and wakeup drops the status.
 */
#include "util/PollSet.h"

#include "util/AprException.h"
#include "util/Exceptions.h"

namespace util {

PollSet::PollSet(apr_pool_t* parent, apr_uint32_t capacity) : pool_(parent, "PollSet_mpMemoryPool") {
    // Without the wakeable flag apr_pollset_wakeup could not end a poll.
    AprException::check(apr_pollset_create(&set_, capacity, pool_, APR_POLLSET_WAKEABLE));
}

// The set goes before pool_, which holds its memory and is destroyed after this body.
PollSet::~PollSet() { apr_pollset_destroy(set_); }

void PollSet::add(const apr_pollfd_t& descriptor) {
    AprException::check(apr_pollset_add(set_, &descriptor));
}

bool PollSet::remove(const apr_pollfd_t& descriptor) {
    return apr_pollset_remove(set_, &descriptor) == APR_SUCCESS;
}

const apr_pollfd_t* PollSet::poll(apr_interval_time_t timeout, apr_int32_t* count) {
    *count = 0;
    const apr_pollfd_t* signalled = nullptr;
    apr_status_t status = apr_pollset_poll(set_, timeout, count, &signalled);
    if (APR_STATUS_IS_EINTR(status) || status == 730004) {
        *count = 0;
        throw InterruptedException();
    }
    // A time-out is an ordinary outcome, so it is sorted out before check could turn it into an
    // exception.
    if (APR_STATUS_IS_TIMEUP(status)) {
        *count = 0;
        return nullptr;
    }
    AprException::check(status);
    return signalled;
}

void PollSet::wakeup() { apr_pollset_wakeup(set_); }

}  // namespace util
