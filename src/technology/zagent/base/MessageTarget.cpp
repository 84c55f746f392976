/*
 * Counts commands in flight under one mutex, so that a caller can wait, for a limited time, until
 * the count is back to zero.
 */
#include "technology/zagent/base/MessageTarget.h"

#include <chrono>

namespace zagent::base {

void CommandsInFlight::enter() {
    std::lock_guard<std::mutex> hold(mutex_);
    ++count_;
}

void CommandsInFlight::leave() {
    std::lock_guard<std::mutex> hold(mutex_);
    // An extra leave at zero changes nothing, so the count never turns negative.
    if (count_ > 0 && --count_ == 0) idle_.notify_all();
}

bool CommandsInFlight::awaitNone(int64_t micros) {
    std::unique_lock<std::mutex> hold(mutex_);
    return idle_.wait_for(hold, std::chrono::microseconds(micros < 0 ? 0 : micros), [this] { return count_ == 0; });
}

int32_t CommandsInFlight::count() const {
    std::lock_guard<std::mutex> hold(mutex_);
    return count_;
}

}  // namespace zagent::base
