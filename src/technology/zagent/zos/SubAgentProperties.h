// The properties a mainframe address space is registered with as a sub-agent: its identity, the
// mainframe it runs on, the mainframe-side agent that relays it, and the clock values that place
// its time stamps on the collector's time line; and the property writers the handlers share.
#pragma once

#include <cstdint>
#include <string>

namespace util {
class Log;
class Properties;
}
namespace zagent::model {
class AddressSpace;
class OsrAddressSpace;
}
namespace zagent::protocol::osr::communication {
class InitMessage;
}

namespace zagent::zos {

// Each puts one key, replacing an existing value: "%d", "%lld", and bytes converted from EBCDIC.
void putIntProperty(util::Properties& properties, const char* key, int32_t value);
void putInt64Property(util::Properties& properties, const char* key, int64_t value);
void putEbcdicProperty(util::Properties& properties, const char* key, const std::string& bytes);

// What the client of a mainframe-side agent reported; texts in EBCDIC as received.
struct SubAgentClient {
    std::string hostAddress;
    int64_t clockFrequency = 0;  // 0: not reported
    bool hasPingProvider = false;
    uint64_t pellinTickCount = 0;  // the mainframe side's last tick count
    uint64_t agentTickCount = 0;   // the remote agent's, at that ping
    std::string buildPlatform;
    std::string buildOsName;
    std::string osName;
    std::string osArch;
    std::string osVersion;
    int32_t processors = 0;
};

// What the builder asks of the remote agent.
class SubAgentPropertyHost {
public:
    virtual ~SubAgentPropertyHost() = default;
    virtual util::Log* getLog() = 0;
    // The client on host whose data collector has asid; false when there is none.
    virtual bool findClient(const std::string& host, uint16_t asid, SubAgentClient& client) = 0;
    // The client's last mainframe-side tick count in the agent's time, at the given frequency.
    virtual int64_t origTickCount(const SubAgentClient& client, int64_t frequency) = 0;
    // The agent's time provider: its start time and frequency.
    virtual int64_t getStartTime() = 0;
    virtual int64_t getTimeFrequency() = 0;
    // Microseconds since 1970.
    virtual int64_t now() = 0;
    virtual bool isTestMode() = 0;
    virtual bool isPlaybackMode() = 0;
    virtual bool isDebugFlag(const char* name) = 0;
    virtual int32_t getBuildNumber() = 0;
    // The agent's own "agent.version".
    virtual std::string getAgentVersion() = 0;
};

// Fills properties for space, registered by message; hostName and dataCollector are what the
// package reader gave the message (dataCollector may be null). When space is the data collector
// itself, it takes the message's CPU identity. A missing data collector or client leaves out
// the properties that need it, with a warning.
void buildSubAgentProperties(SubAgentPropertyHost& host, util::Properties& properties, model::AddressSpace& space,
                             const protocol::osr::communication::InitMessage& message, const std::string& hostName,
                             model::OsrAddressSpace* dataCollector);

}  // namespace zagent::zos
