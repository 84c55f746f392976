/*
 * Gathers statistics of signed values under a non-reentrant lock, so code that holds the lock must
 * not call a locking method of the same Counter. add locks and leaves the work to addUnlocked, and
 * addSamples merges a batch summarised by the caller. In both, a count of 0 marks the next input
 * as the first one.
 */
#include "util/Counter.h"

#include "util/AutoLock.h"

namespace util {

namespace {

// value * a / b in 128 bits, clamped to the signed 64-bit range.
int64_t scaled(int64_t value, uint64_t a, uint64_t b) {
    // The division truncates toward zero: 10 * 3 / 4 gives 7 and -10 * 3 / 4 gives -7. b must not
    // be 0, which rescale checks.
    __int128 result = static_cast<__int128>(value) * static_cast<__int128>(a) / static_cast<__int128>(b);
    if (result > INT64_MAX) return INT64_MAX;
    if (result < INT64_MIN) return INT64_MIN;
    return static_cast<int64_t>(result);
}

}  // namespace

Counter::Counter(apr_pool_t* pool) : lock_(pool, "counterLock"), minimum_(INT64_MAX), maximum_(INT64_MIN) {}

Counter::~Counter() {}

void Counter::add(int64_t value) {
    AutoLock<NonReentrantAtomicLock> guard(&lock_);
    addUnlocked(value);
}

void Counter::addSamples(uint64_t count, int64_t total, int64_t minimum, int64_t maximum) {
    if (count == 0) return;
    AutoLock<NonReentrantAtomicLock> guard(&lock_);
    if (count_ == 0) {
        minimum_ = minimum;
        maximum_ = maximum;
        total_ = total;
    } else {
        total_ += total;
        if (minimum < minimum_) minimum_ = minimum;
        if (maximum > maximum_) maximum_ = maximum;
    }
    count_ += count;
}

void Counter::addUnlocked(int64_t value) {
    if (count_ == 0) {
        minimum_ = value;
        maximum_ = value;
        total_ = value;
    } else {
        total_ += value;
        if (value > maximum_) maximum_ = value;
        if (value < minimum_) minimum_ = value;
    }
    ++count_;
}

void Counter::snapshotAndReset(Counter& target) {
    int64_t minimum;
    int64_t maximum;
    uint64_t count;
    int64_t total;
    {
        // The inner block releases this lock before the target's is taken, so two Counters copied
        // into each other from two threads cannot deadlock.
        AutoLock<NonReentrantAtomicLock> guard(&lock_);
        minimum = minimum_;
        maximum = maximum_;
        count = count_;
        total = total_;
        minimum_ = INT64_MAX;
        maximum_ = INT64_MIN;
        count_ = 0;
        total_ = 0;
    }
    if (&target == this) return;
    AutoLock<NonReentrantAtomicLock> guard(&target.lock_);
    target.minimum_ = minimum;
    target.maximum_ = maximum;
    target.count_ = count;
    target.total_ = total;
}

void Counter::rescale(uint64_t a, uint64_t b) {
    if (b == 0) return;
    AutoLock<NonReentrantAtomicLock> guard(&lock_);
    // Otherwise the initial INT64_MAX would be scaled too: with 1 / 2 it would become a minimum
    // that looks like a sample.
    if (count_ == 0) return;
    total_ = scaled(total_, a, b);
    maximum_ = scaled(maximum_, a, b);
    minimum_ = scaled(minimum_, a, b);
}

int64_t Counter::getMinimum() const {
    AutoLock<NonReentrantAtomicLock> guard(&lock_);
    return minimum_;
}

int64_t Counter::getMaximum() const {
    AutoLock<NonReentrantAtomicLock> guard(&lock_);
    return maximum_;
}

uint64_t Counter::getCount() const {
    AutoLock<NonReentrantAtomicLock> guard(&lock_);
    return count_;
}

int64_t Counter::getTotal() const {
    AutoLock<NonReentrantAtomicLock> guard(&lock_);
    return total_;
}

}  // namespace util
