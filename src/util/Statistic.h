// Samples of one measured quantity (kept in ascending order) with their minimum, maximum, sum
// and count; format reports mean, median, minimum and maximum to the log and starts afresh.
// LastMessageTime remembers when something last happened and tells whether a time-out passed.
//
// Threads: every access to a Statistic's samples and counter holds its "StatLock" (not
// re-entrant; no operation takes it twice). LastMessageTime takes no lock; its times are atomic,
// so one thread may touch it while another asks whether it timed out.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>

#include "util/AprPool.h"
#include "util/Counter.h"
#include "util/NonReentrantAtomicLock.h"
#include "util/SortedLinkedList.h"
#include "util/String.h"

namespace util {

class Log;

class Statistic : public SortedLinkedList<int64_t, std::less<int64_t>> {
public:
    Statistic(const String& name, const String& unit);
    ~Statistic() override;

    Statistic(const Statistic&) = delete;
    Statistic& operator=(const Statistic&) = delete;

    void addSample(int64_t value);
    // With an even count the truncated mean of the two middle samples; 0 without samples.
    int64_t getMedian();
    // Without at least minimumCount samples nothing changes. Otherwise logs (info, when log lets
    // info through) "Mean    ", "Median  ", "Minimum " and "Maximum " lines and empties the
    // statistic.
    void format(uint64_t minimumCount, Log* log);

    uint64_t getCount() const { return counter_.getCount(); }
    int64_t getMinimum() const { return counter_.getMinimum(); }
    int64_t getMaximum() const { return counter_.getMaximum(); }
    int64_t getSum() const { return counter_.getTotal(); }

private:
    AprPool pool_;
    String name_;
    String unit_;
    NonReentrantAtomicLock lock_;
    Counter counter_;
};

class LastMessageTime {
public:
    // The last time starts at lastTime (microseconds since 1970).
    LastMessageTime(int64_t lastTime, int64_t timeout) : lastTime_(lastTime), timeout_(timeout) {}
    LastMessageTime(const LastMessageTime& other) : lastTime_(other.getLastTime()), timeout_(other.getTimeout()) {}
    LastMessageTime& operator=(const LastMessageTime& other) {
        setLastTime(other.getLastTime());
        setTimeout(other.getTimeout());
        return *this;
    }
    virtual ~LastMessageTime() = default;

    // Last time = now.
    virtual void touch();
    // True when last time + time-out lies before now.
    virtual bool hasTimedOut();
    bool hasTimedOut(int64_t now) const { return getLastTime() + getTimeout() < now; }

    int64_t getLastTime() const { return lastTime_.load(std::memory_order_relaxed); }
    void setLastTime(int64_t time) { lastTime_.store(time, std::memory_order_relaxed); }
    int64_t getTimeout() const { return timeout_.load(std::memory_order_relaxed); }
    void setTimeout(int64_t timeout) { timeout_.store(timeout, std::memory_order_relaxed); }

private:
    std::atomic<int64_t> lastTime_;
    std::atomic<int64_t> timeout_;
};

}  // namespace util
