// A small locked statistic: minimum, maximum, count and total of the values added.
//
// All operations except addUnlocked take the spinning "counterLock". A fresh or reset Counter has
// minimum INT64_MAX, maximum INT64_MIN, count 0 and total 0.
#pragma once

#include <apr_pools.h>

#include <cstdint>

#include "util/NonReentrantAtomicLock.h"

namespace util {

class Counter {
public:
    // The lock is created in pool; failure throws AprException.
    explicit Counter(apr_pool_t* pool);
    virtual ~Counter();

    Counter(const Counter&) = delete;
    Counter& operator=(const Counter&) = delete;

    void add(int64_t value);
    // As add without the lock: for a Counter only one thread uses, or under the owner's lock.
    void addUnlocked(int64_t value);
    // Adds count samples summing to total at once: the minimum falls to minimum and the maximum
    // rises to maximum where they pass the current ones. A count of 0 changes nothing.
    void addSamples(uint64_t count, int64_t total, int64_t minimum, int64_t maximum);

    // Copies the four values into target and resets this Counter. The values are taken and reset
    // under this Counter's lock; target is then written under its own lock (never both at once).
    // target being this Counter leaves it reset.
    void snapshotAndReset(Counter& target);

    // total, maximum and minimum become value * a / b with a 128-bit intermediate product, so no
    // 64-bit factors can overflow it; a result beyond the 64-bit range is clamped to it. The count
    // is unchanged. A Counter without samples keeps its initial values; b of 0 changes nothing.
    void rescale(uint64_t a, uint64_t b);

    int64_t getMinimum() const;
    int64_t getMaximum() const;
    uint64_t getCount() const;
    int64_t getTotal() const;

private:
    mutable NonReentrantAtomicLock lock_;
    int64_t minimum_;
    int64_t maximum_;
    uint64_t count_ = 0;
    int64_t total_ = 0;
};

}  // namespace util
