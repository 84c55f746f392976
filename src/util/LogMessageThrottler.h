// Limits how often a repeated message is written. The first call for an id allows it and opens a
// window (300 s unless setInterval gave the id its own base) during which repeats are
// suppressed; the next allowed call doubles the window once, and a message that stayed quiet for
// a whole further window starts again at the base.
//
// Threads: shouldLog and setInterval may be called from any thread; each holds the map's
// re-entrant "HashMapMutex" for the whole read-and-update of one entry.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "util/AprPool.h"
#include "util/HashMap.h"
#include "util/String.h"

namespace util {

struct LogMessageThrottleInfo {
    int64_t lastLogged = 0;  // microseconds; 0 = not yet allowed in this window
    int64_t interval = 0;
    int64_t baseInterval = 0;
    uint32_t suppressed = 0;
};

class LogMessageThrottler {
public:
    static constexpr int64_t DEFAULT_INTERVAL = 300LL * 1000 * 1000;

    // clock answers the current time in microseconds; the portable runtime's clock when empty.
    explicit LogMessageThrottler(std::function<int64_t()> clock = {});
    ~LogMessageThrottler();

    LogMessageThrottler(const LogMessageThrottler&) = delete;
    LogMessageThrottler& operator=(const LogMessageThrottler&) = delete;

    // 0 when the message must be suppressed now, else the window (microseconds) during which
    // its repeats will be suppressed.
    int64_t shouldLog(const String& messageId);
    // The same; when allowed, folded is how often the id was suppressed since its last line.
    int64_t shouldLog(const String& messageId, uint32_t& folded);
    // Whether the line of messageId may be written now. When it may, suffix is empty, or says
    // how many repeats were folded since its last line: " (N more times since the last line)".
    bool passFolded(const String& messageId, std::string& suffix);
    // (Re)registers an id with its own base window; false when the old entry cannot be removed.
    bool setInterval(const String& messageId, int64_t baseInterval);
    // How often the id was suppressed in its current window (0 for an unknown id).
    uint32_t getSuppressed(const String& messageId) const;

private:
    std::function<int64_t()> clock_;
    AprPool* pool_ = nullptr;
    HashMap<String, LogMessageThrottleInfo>* map_ = nullptr;
};

}  // namespace util
