/*
 * Decides from the time of the last connection whether a reconnect may go ahead now. markConnected
 * records that time; isReconnectAllowed, asked while the channels are down, either allows an
 * attempt or sets a later time before which it refuses.
 */
#include "technology/zagent/proxy/ConnectionState.h"

#include <apr_time.h>

#include <ctime>

#include "util/Log.h"

namespace zagent::proxy {

ConnectionState::ConnectionState(util::Log* log, std::function<int64_t()> clock) : log_(log), clock_(std::move(clock)) {}

int64_t ConnectionState::now() const { return clock_ ? clock_() : static_cast<int64_t>(apr_time_now()); }

void ConnectionState::markConnected() {
    connected_ = true;
    lastConnection_ = now();
}

bool ConnectionState::isReconnectAllowed() {
    if (lastConnection_ <= 0) return true;
    const int64_t current = now();
    if (reconnectTime_ != 0) {
        if (current < reconnectTime_) return false;
        util::Log::logAt(log_, util::Log::FINE, "Reconnect is now allowed");
        reconnectTime_ = 0;
        if (current - lastConnection_ >= WINDOW) factor_ = 0;
        return true;
    }
    const int64_t elapsed = current - lastConnection_;
    util::Log::logAt(log_, util::Log::FINE, "Last reconnect attempt/made %us ago",
                     static_cast<unsigned>(elapsed / 1000000));
    connected_ = false;
    // If the loss is seen 100 s after connecting, factor_ becomes 3 and the wait 30 s. If the
    // attempt allowed at 130 s fails, the next call doubles factor_ to 6 and waits 60 s more.
    if (elapsed < WINDOW) {
        // Doubling stops well before the factor could overflow: it only grows inside the window.
        factor_ = factor_ <= 0 ? 3 : (factor_ < (1 << 20) ? factor_ * 2 : factor_);
        reconnectTime_ = current + factor_ * BACKOFF_STEP;
        if (util::Log::isLoggable(log_, util::Log::INFO)) {
            const time_t seconds = static_cast<time_t>(reconnectTime_ / 1000000);
            struct tm local = {};
            char text[32] = {};
            localtime_r(&seconds, &local);
            strftime(text, sizeof(text), "%Y-%m-%d %H:%M:%S", &local);
            log_->log(util::Log::INFO, "Next reconnect time %s", text);
        }
        return false;
    }
    util::Log::logAt(log_, util::Log::FINE, "Immediate reconnect is allowed");
    // Moving lastConnection_ to now opens a new window: if this attempt fails, a call soon after
    // starts again at 30 s.
    if (elapsed > WINDOW) {
        factor_ = 0;
        reconnectTime_ = 0;
        lastConnection_ = current;
    }
    return true;
}

bool ConnectionState::isConnectedLongerThan(int64_t seconds) const {
    if (!connected_ || lastConnection_ <= 0) return false;
    // The division drops fractions: 300.9 s counts as 300, which is not longer than 300.
    return (now() - lastConnection_) / 1000000 > seconds;
}

}  // namespace zagent::proxy
