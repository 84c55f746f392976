/*
 * Feeds each sample to two places under one lock: a sorted list, which yields the median, and a
 * counter, which yields the rest. format copies the counter, empties both and then writes the copy
 * to the log without holding the lock. A time-out check against the current time follows.
 */
#include "util/Statistic.h"

#include <apr.h>
#include <apr_time.h>

#include "util/AutoLock.h"
#include "util/Log.h"

namespace util {

// pool_ is declared first because lock_ and counter_ are built from it.
Statistic::Statistic(const String& name, const String& unit)
    : pool_(static_cast<apr_pool_t*>(nullptr), "Statistic"),
      name_(name),
      unit_(unit),
      lock_(pool_.getPool(), "StatLock"),
      counter_(pool_.getPool()) {}

Statistic::~Statistic() = default;

void Statistic::addSample(int64_t value) {
    AutoLock<NonReentrantAtomicLock> hold(lock_);
    counter_.add(value);
    add(value);
}

int64_t Statistic::getMedian() {
    AutoLock<NonReentrantAtomicLock> hold(lock_);
    const uint64_t n = size();
    if (n == 0) return 0;
    Node* node = first();
    const uint64_t middle = n / 2;
    // With 5 samples middle is 2 and one step leads to the second, whose successor is the median;
    // with 4 it stops there too and averages the second and third.
    for (uint64_t i = 0; i + 1 < middle; ++i) node = node->next;
    if (n % 2 == 1) return middle == 0 ? node->element : node->next->element;
    return (node->element + node->next->element) / 2;
}

void Statistic::format(uint64_t minimumCount, Log* log) {
    uint64_t count = 0;
    {
        AutoLock<NonReentrantAtomicLock> hold(lock_);
        count = counter_.getCount();
    }
    // The second test keeps a minimum of 0 from reporting an empty statistic.
    if (count < minimumCount || count == 0) return;
    // getMedian takes the lock itself, so it must be called while the lock is not held here.
    const int64_t median = getMedian();
    AprPool tempPool(pool_.getPool(), "StatisticReport");
    Counter copy(tempPool.getPool());
    {
        AutoLock<NonReentrantAtomicLock> hold(lock_);
        counter_.snapshotAndReset(copy);
    }
    {
        AutoLock<NonReentrantAtomicLock> hold(lock_);
        clear();
    }
    if (!Log::isLoggable(log, Log::INFO)) return;
    const int64_t samples = static_cast<int64_t>(copy.getCount());
    const int64_t mean = samples < 1 ? 0 : copy.getTotal() / samples;
    log->log(Log::INFO, "Mean    %s: %" APR_INT64_T_FMT " %s", name_.c_str(), static_cast<int64_t>(mean), unit_.c_str());
    log->log(Log::INFO, "Median  %s: %" APR_INT64_T_FMT " %s ", name_.c_str(), static_cast<int64_t>(median), unit_.c_str());
    log->log(Log::INFO, "Minimum %s: %" APR_INT64_T_FMT " %s ", name_.c_str(), static_cast<int64_t>(copy.getMinimum()), unit_.c_str());
    log->log(Log::INFO, "Maximum %s: %" APR_INT64_T_FMT " %s ", name_.c_str(), static_cast<int64_t>(copy.getMaximum()), unit_.c_str());
}

void LastMessageTime::touch() { setLastTime(apr_time_now()); }

bool LastMessageTime::hasTimedOut() { return hasTimedOut(apr_time_now()); }

}  // namespace util
