#include "technology/shared/SharedAgent.h"

#include <exception>

#include "util/AutoLock.h"
#include "util/Counter.h"
#include "util/Exceptions.h"
#include "util/Mutex.h"
#include "util/TimeProvider.h"

namespace technology::shared {

namespace {

constexpr int32_t REASON_GARBAGE_COLLECTION = 2;
constexpr int32_t REASON_COUNTED = 7;

// ticks * 1000 / frequency without overflowing 64 bits before the division; 0 without frequency.
int64_t ticksToMillis(int64_t ticks, uint64_t frequency) {
    if (frequency == 0 || ticks <= 0) return 0;
    unsigned __int128 product = static_cast<unsigned __int128>(ticks) * 1000u;
    unsigned __int128 millis = product / frequency;
    return millis > static_cast<unsigned __int128>(INT64_MAX) ? INT64_MAX : static_cast<int64_t>(millis);
}

}  // namespace

SharedAgent::SharedAgent(int32_t technologyType, util::Log* log) : BaseAgent(technologyType, log) {
    try {
        gcTimeMutex_ = new util::Mutex(getPool(), "GCTimeMutex");
        transformationSampleCounter_ = new util::Counter(getPool());
    } catch (...) {
        delete gcTimeMutex_;
        gcTimeMutex_ = nullptr;
        throw;
    }
}

SharedAgent::~SharedAgent() {
    delete transformationSampleCounter_;
    transformationSampleCounter_ = nullptr;
    delete gcTimeMutex_;
    gcTimeMutex_ = nullptr;
}

bool SharedAgent::getSuspensionReason(int32_t* reason) {
    util::AutoLock<util::Mutex> guard(gcTimeMutex_);
    if (gcStart_ > 0) {
        if (reason != nullptr) *reason = gcReason_;
        return true;
    }
    if (reason != nullptr) *reason = 0;
    return false;
}

void SharedAgent::gcStarted(int32_t reason, int64_t ticks) {
    // A start at or before tick 0 cannot be told from "none open"; such a report is ignored.
    if (ticks <= 0) return;
    {
        util::AutoLock<util::Mutex> guard(gcTimeMutex_);
        if (gcStart_ > 0) return;
        gcStart_ = ticks;
        gcReason_ = reason;
    }
    gcActivations_.fetch_add(1, std::memory_order_relaxed);
}

void SharedAgent::gcStartedNow(int32_t reason) { gcStarted(reason, timeProvider_->getTicks()); }

int64_t SharedAgent::gcFinished() {
    int64_t start = 0;
    int32_t reason = 0;
    {
        util::AutoLock<util::Mutex> guard(gcTimeMutex_);
        if (gcStart_ <= 0) return 0;
        start = gcStart_;
        reason = gcReason_;
    }
    const int64_t end = timeProvider_->getTicks();
    try {
        sendRuntimeSuspension(start, end, reason);
    } catch (...) {
        // The suspension is closed and counted all the same.
    }
    // A clock that went backwards counts as no time at all.
    const int64_t duration = end > start ? end - start : 0;
    {
        util::AutoLock<util::Mutex> guard(gcTimeMutex_);
        // Another thread has closed this suspension meanwhile: it has been counted there.
        if (gcStart_ != start) return 0;
        if (reason == REASON_GARBAGE_COLLECTION || reason == REASON_COUNTED) {
            ++suspensionCount_;
            suspensionTime_ += duration;
        }
        gcReason_ = 0;
        gcStart_ = 0;
    }
    totalGcTime_.fetch_add(ticksToMillis(duration, timeProvider_->getFrequency()),
                           std::memory_order_relaxed);
    return duration;
}

void SharedAgent::startSampling() {}

void SharedAgent::stopSampling() {}

void SharedAgent::takeSuspensionStatistics(int32_t& count, int64_t& time) {
    util::AutoLock<util::Mutex> guard(gcTimeMutex_);
    count = suspensionCount_;
    time = suspensionTime_;
    suspensionCount_ = 0;
    suspensionTime_ = 0;
}

void SharedAgent::sendRuntimeSuspension(int64_t, int64_t, int32_t) {
    if (eventSender_ == nullptr) return;
    throw util::IllegalStateException(
        "SharedAgent::gcFinished: the runtime-suspension event needs the event sender");
}

}  // namespace technology::shared
