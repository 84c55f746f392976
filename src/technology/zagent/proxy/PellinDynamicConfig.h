// The settings the data collector may change while the relay runs (control action 5), each
// mapped onto the field of the configuration that the relay and its tasks read:
// "debugpingnative" and "debugpellinoutboundnative" (on/off), "transactiontimeout" and
// "plnlatencytimeout" (seconds), "osrheartbeatintervalsec" (given in seconds, stored in
// microseconds) and "osrversion" (a text kept here).
//
// Threads: apply runs on the control-pipe runner; each map has its own mutex. The fields pointed
// to are read by other threads without a lock.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>

namespace agent {
class DebugFlag;
}
namespace zagent::base {
class ZConfiguration;
}
namespace util {
class Log;
}

namespace zagent::proxy {

class PellinDynamicConfig {
public:
    static constexpr const char* HEARTBEAT_KEY = "osrheartbeatintervalsec";
    static constexpr const char* VERSION_KEY = "osrversion";

    // Neither is owned; configuration may be null (then only the version text is known).
    PellinDynamicConfig(base::ZConfiguration* configuration, util::Log* log);

    // True when a setting of that name took the value.
    bool apply(const std::string& key, const std::string& value);
    std::string getVersionText() const;

private:
    bool applyBoolean(const std::string& key, const std::string& value);
    bool applyInteger(const std::string& key, const std::string& value);
    bool applyText(const std::string& key, const std::string& value);

    util::Log* log_;
    mutable std::mutex booleanMutex_;
    std::map<std::string, agent::DebugFlag*> booleans_;
    mutable std::mutex integerMutex_;
    std::map<std::string, int64_t*> integers_;
    mutable std::mutex textMutex_;
    std::map<std::string, std::string*> texts_;
    std::string versionText_ = "00.00.00.00";
};

}  // namespace zagent::proxy
