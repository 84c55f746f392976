// One snapshot of everything the collector configures for the web servers: debug flags, clock
// selection, sub-agent log levels, the per-sub-agent records, the sensor settings, the
// end-user-monitoring settings, the PHP settings and the collector's server id. Bound to the
// shared segment's counters so that serial numbers, request numbers and capture shares count
// across every web-server process of the machine.
//
// Threads: a sub-agent reads a fresh snapshot on one thread and then shares it read-only with
// its request threads; the counters change only atomically. The master changes its own snapshot
// under the host's mutex.
#pragma once

#include <cstdint>
#include <memory>

#include "technology/webserver/config/Attribute.h"
#include "technology/webserver/config/DefaultSensorConfig.h"
#include "technology/webserver/config/IWebserverConfigurationHost.h"
#include "technology/webserver/config/KivoSensorConfig.h"
#include "technology/webserver/config/WSSensorConfig.h"
#include "technology/webserver/foundation/WebserverOptions.h"
#include "technology/webserver/php/config/PhpConfig.h"
#include "util/ArrayList.h"
#include "util/String.h"

namespace util {
class Log;
class Mutex;
class TimeProvider;
}  // namespace util

namespace technology::ws::config {

struct SubAgentConfiguration {
    static constexpr uint32_t WIRE_SIZE = 24;

    int32_t subAgentId = -1;
    int64_t slaveId = -1;
    uint8_t reserved1 = 0;
    uint8_t reserved2 = 0;
    bool wsSensorBlacklisted = false;
    bool kivoBlacklisted = false;
    int32_t value1 = -1;
    int32_t value2 = -1;
};

// Count, then 24 bytes a record.
class SubAgentConfigurationListAttribute : public Attribute<util::ArrayList<SubAgentConfiguration>> {
public:
    void writeTo(AbstractByteBuffer& buffer) const override;
    // A count below 0 or beyond what the buffer holds raises the buffer's corruption exception.
    void readFrom(AbstractByteBuffer& buffer) override;
};

class WebserverConfiguration : public AttributeCollection {
public:
    static constexpr int32_t MEMBER_COUNT = 14;
    static constexpr uint64_t DEBUG_TIME_PROVIDER_ON_SUBAGENT = 0x400000;
    static constexpr int32_t OS_THREAD_TIME_MODE = 5;

    // log may be null; host is only kept.
    WebserverConfiguration(util::Log* log, IWebserverConfigurationHost* host);
    ~WebserverConfiguration() override;
    WebserverConfiguration(const WebserverConfiguration&) = delete;
    WebserverConfiguration& operator=(const WebserverConfiguration&) = delete;

    // The collection's read, then the default application, the debug flags, the time
    // provider's messages and the clock mode.
    void readFrom(AbstractByteBuffer& buffer) override;
    // Takes over previous's calibrated clock, so the time stays continuous across snapshots.
    void adoptClock(const WebserverConfiguration& previous);

    // Binds the counters and hands each application its words at the shared slot count, while
    // that is below 1000 and the tables are given.
    void fixup(uint32_t* serialNumber, uint32_t* slotCount, uint32_t* samplingTable, uint32_t* requestNumber,
               uint32_t* crashMinuteTable, uint32_t* crashCountTable, uint32_t* capturePercentage);
    uint32_t nextSerialNumber();
    // Never 0.
    uint32_t nextRequestNumber();
    uint32_t nextRequestCounter();

    // False while capturing is off; otherwise the first enabled pattern matching path and query
    // decides (its opposite of the rules flag), without a match the rules flag.
    bool isUrlCaptured(const util::String& path, const util::String& query) const;

    SubAgentConfiguration getSubAgentConfiguration(int64_t slaveId) const;
    SubAgentConfiguration getSubAgentConfigurationById(int32_t subAgentId) const;
    // The stored record, appended as a default record when missing (master).
    SubAgentConfiguration& findSubAgentEntry(int64_t slaveId);
    SubAgentConfiguration& findSubAgentEntryById(int32_t subAgentId);

    bool isRemoveTag() const;
    bool isCompressInjectedResponse() const;

    int64_t currentTime() const;
    int64_t threadCpuTime() const;
    int64_t timeNanos() const;
    util::TimeProvider& getTimeProvider() const;

    // The host's updated, then dump; updated's result.
    int32_t publish();
    // Once (master): no applications but the default, no features, capturing off, published.
    void disable();
    bool isDisabled() const { return disabled_; }
    // Reader: whether the master had capture off for want of its collector's settings when this
    // snapshot was read from the segment (WebserverConfigurationHost::isCaptureUnset); not part
    // of the serialised form. Set before the snapshot is handed out.
    bool isCaptureUnset() const { return captureUnset_; }
    void setCaptureUnset(bool unset) { captureUnset_ = unset; }

    util::Mutex* getMutex() const;
    int32_t nextSharedCounter();
    uint32_t getTriggerCount() const;

    void dump(util::Log* log) const;

    StringListAttribute debugFlags;
    IntAttribute clockMode;
    IntAttribute clockModeArgument;
    StringListAttribute headerNames1;
    StringListAttribute headerNames2;
    SubAgentConfigurationListAttribute subAgentConfigurations;
    BoolAttribute logLevelsConfigured;
    IntAttribute consoleLogLevel;
    IntAttribute fileLogLevel;
    DefaultSensorConfig defaultSensorConfig;
    WSSensorConfig wsSensorConfig;
    KivoSensorConfig kivoSensorConfig;
    technology::php::config::PhpConfig phpConfig;
    IntAttribute serverId;

private:
    struct Clock;

    void applyClockMode();

    util::Log* log_;
    IWebserverConfigurationHost* host_;
    std::shared_ptr<Clock> clock_;
    bool disabled_ = false;
    bool captureUnset_ = false;
    uint32_t* serialNumber_ = nullptr;
    uint32_t* requestNumber_ = nullptr;
    uint32_t* capturePercentage_ = nullptr;
};

}  // namespace technology::ws::config
