/*
 * Decides per message id whether a line may go out, keeping the last allowed time, the current
 * window and the count of held-back repeats in one map entry. Both shouldLog forms and passFolded
 * end in the same decision, which creates or updates that entry under the map's mutex. setInterval
 * only plants a fresh entry, and its window starts with the next shouldLog call.
 */
#include "util/LogMessageThrottler.h"

#include <apr_time.h>

#include <exception>

#include "util/AutoLock.h"
#include "util/Mutex.h"

namespace util {

LogMessageThrottler::LogMessageThrottler(std::function<int64_t()> clock) : clock_(std::move(clock)) {
    if (!clock_) clock_ = [] { return static_cast<int64_t>(apr_time_now()); };
    try {
        pool_ = new AprPool(static_cast<apr_pool_t*>(nullptr), "LogMessageThrottler");
        map_ = new HashMap<String, LogMessageThrottleInfo>(pool_->getPool(), true, "LogMessageThrottlerMap");
    } catch (const std::exception&) {
        // Without a map every message is let through.
        delete map_;
        map_ = nullptr;
    }
}

LogMessageThrottler::~LogMessageThrottler() {
    // The map was built on the pool's memory, so it goes first.
    delete map_;
    delete pool_;
}

int64_t LogMessageThrottler::shouldLog(const String& messageId) {
    uint32_t folded = 0;
    return shouldLog(messageId, folded);
}

int64_t LogMessageThrottler::shouldLog(const String& messageId, uint32_t& folded) {
    folded = 0;
    if (map_ == nullptr) return DEFAULT_INTERVAL;
    const int64_t now = clock_();
    AutoLock<Mutex> guard(map_->getMutex());
    auto* entry = map_->getEntry(messageId);
    if (entry == nullptr) {
        LogMessageThrottleInfo info;
        info.lastLogged = now;
        info.interval = DEFAULT_INTERVAL;
        info.baseInterval = DEFAULT_INTERVAL;
        map_->put(messageId, info);
        return DEFAULT_INTERVAL;
    }
    LogMessageThrottleInfo& info = entry->value;
    // An entry planted by setInterval has no window yet, so this call opens one at the id's own
    // base.
    if (info.lastLogged == 0) {
        info.interval = info.baseInterval;
        info.lastLogged = now;
        return info.interval;
    }
    if (now < info.lastLogged + info.interval) {
        ++info.suppressed;
        return 0;
    }
    // Judged with the old window, before it changes. With a 300 s base and a line at 0 s, a call
    // at 310 s is allowed and widens the window to 600 s; the next is allowed from 910 s, keeps
    // 600 s before 1510 s and falls back to 300 s from then on.
    if (now >= info.lastLogged + 2 * info.interval) {
        info.interval = info.baseInterval;
    } else if (info.interval == info.baseInterval) {
        info.interval = 2 * info.baseInterval;
    }
    folded = info.suppressed;
    info.suppressed = 0;
    info.lastLogged = now;
    return info.interval;
}

bool LogMessageThrottler::passFolded(const String& messageId, std::string& suffix) {
    uint32_t folded = 0;
    suffix.clear();
    if (shouldLog(messageId, folded) == 0) return false;
    if (folded > 0) suffix = " (" + std::to_string(folded) + " more times since the last line)";
    return true;
}

bool LogMessageThrottler::setInterval(const String& messageId, int64_t baseInterval) {
    if (map_ == nullptr) return false;
    AutoLock<Mutex> guard(map_->getMutex());
    // Replacing the entry also discards its running window and suppressed count.
    if (map_->containsKey(messageId) && !map_->remove(messageId)) return false;
    LogMessageThrottleInfo info;
    info.baseInterval = baseInterval;
    return map_->put(messageId, info);
}

uint32_t LogMessageThrottler::getSuppressed(const String& messageId) const {
    if (map_ == nullptr) return 0;
    AutoLock<Mutex> guard(map_->getMutex());
    const auto* entry = map_->getEntry(messageId);
    return entry == nullptr ? 0 : entry->value.suppressed;
}

}  // namespace util
