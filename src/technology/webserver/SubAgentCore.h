// The centre of the sub-agent in one web-server process (an Apache child, an IIS worker, a PHP
// engine): it owns the sub-agent's log, the shared-memory configuration host through which it
// reads what the master publishes, the report pool and UDP sink, the keepalive thread, the crash
// handler and the sub-agent's properties, and it carries the 64-bit slave id under which the
// master knows the process. A server module fills SubAgentParameters and calls
// createSubAgentCore once per process; every request then asks the core for its configuration,
// its report pool and its ids.
//
// Slave id: the technology code in bits 32 to 63 and 32 random bits below.
// Modes: 0 the server module registers from its monitor hook (no keepalive thread); 1 the
// keepalive thread starts with the core; 2 it starts in the first child after a fork.
//
// Threads: the core is shared by every server thread. checkForConfigurationUpdate runs on request
// threads (the host locks the snapshot; the status report is serialised by the core's mutex);
// the keepalive thread only sends the properties; checkForFork runs on the thread that forked.
#pragma once

#include <cstdint>
#include <memory>

#include "agent/crashhandler/CustomCrashHandler.h"
#include "technology/webserver/foundation/WebserverAgentPaths.h"
#include "technology/webserver/foundation/WebserverKinds.h"
#include "technology/webserver/foundation/WebserverOptions.h"
#include "technology/webserver/report/ReportProtocol.h"
#include "util/String.h"

namespace agent::config {
class ConfigFile;
class ConfigNode;
}  // namespace agent::config
namespace util {
class Log;
class RandomGenerator;
}  // namespace util

namespace technology::ws {

namespace config {
class WebserverConfiguration;
}
class ReportPool;
class WsaTag;

// The family name of the technology's kind (webserverFamilyName).
const char* technologyFamilyName(int32_t technology);
// 32 random bits from the process's generator (seeded from the clock and the process id).
uint32_t randomInt();
uint64_t makeSlaveId(int32_t technology, uint32_t random);

// Called once the core exists, with the parsed "qvwsagent.ini" (null without one) and the log.
class SubAgentConfigurationCallback {
public:
    virtual void configure(const agent::config::ConfigFile* ini, util::Log* log) = 0;

protected:
    ~SubAgentConfigurationCallback() = default;
};

struct SubAgentParameters {
    static constexpr int32_t MODE_MONITOR_HOOK = 0;
    static constexpr int32_t MODE_THREADS = 1;
    static constexpr int32_t MODE_DELAYED_THREADS = 2;

    SubAgentParameters();

    util::String moduleName{"unnamed_module"};
    util::String nodeName;
    int32_t technology = 0;
    // -1: derived from the technology and randomInt.
    int64_t slaveId = -1;
    SubAgentProperties properties;
    bool launchMaster = false;
    SubAgentConfigurationCallback* configurationCallback = nullptr;
    void* crashHandlerValue = nullptr;
    // Told of a crash after the core has logged it (and written its dump); not owned, outlives
    // the core.
    agent::crashhandler::CustomCrashHandler* customCrashHandler = nullptr;
    // Derived during creation.
    util::String sharedMemoryPath;
    std::unique_ptr<WebserverAgentPaths> paths;
    int32_t mode = MODE_THREADS;
    int32_t metricsInterval = -1;

    // Also the property "agent.environment.detectedNodeName".
    void setNodeName(const util::String& name);
    // The property "extended.agent.state".
    void setExtendedAgentState(const util::String& state);
    // The property "agent.instrumentationState" (decimal).
    void setInstrumentationState(int32_t state);
    void setMetricsInterval(int32_t interval) { metricsInterval = interval; }
};

// The sub-agent's log settings from "qvwsagent.ini".
struct SubAgentLogSettings {
    static constexpr uint64_t DEFAULT_FILE_SIZE = 10485760;
    static constexpr uint64_t MINIMUM_FILE_SIZE = 65536;

    // "qv_" + module + "_" + name, then "_" + node name when there is one.
    util::String baseName;
    uint64_t maxFileSize = DEFAULT_FILE_SIZE;
    int32_t fileLevel = 4;
    int32_t consoleLevel = 8;
    // logfilepath, else the agent path without its last two parts + "/log", else empty.
    util::String directory;

    // directory + "/" + baseName + ".log"; empty without a directory.
    util::String filePath() const;
    // root may be null; agentPath may be empty.
    static SubAgentLogSettings read(const agent::config::ConfigNode* root, const util::String& moduleName,
                                    const util::String& nodeName, const util::String& agentPath);
};

class SubAgentCore {
public:
    // Kinds of wantsJsAgents.
    static constexpr int32_t JS_AGENTS = 0;
    static constexpr int32_t PRECOMPRESSED_JS_AGENTS = 1;
    // The status word of the host before it reports one.
    static constexpr int32_t NO_STATUS = 10;

    virtual ~SubAgentCore() = default;
    virtual ReportPool* getReportPool() = 0;
    virtual std::shared_ptr<config::WebserverConfiguration> getConfiguration() = 0;
    virtual WebserverOptions getSettings() = 0;
    // True when a newer configuration was taken over; force logs the current one otherwise.
    virtual bool checkForConfigurationUpdate(bool force) = 0;
    virtual util::Log* getLog() = 0;
    // In a child after a fork: makes the process's own locks, seed, crash handler and (in mode
    // 2, or with restartKeepalive) keepalive thread. Returns the current process id.
    virtual int32_t checkForFork(bool restartKeepalive) = 0;
    // The sub-agent id of this process's record in the configuration; 0xFFFFFFFF without one.
    virtual uint32_t getSubAgentConfigurationId() = 0;
    virtual uint64_t getSubAgentId() = 0;
    virtual util::String getCookieDomain(const util::String& host) = 0;
    virtual bool isConfigurationCurrent(uint32_t& revision, uint32_t& stamp) = 0;
    // Owned by the caller.
    virtual std::unique_ptr<WsaTag> createTag() = 0;
    virtual util::RandomGenerator& getRandomGenerator() = 0;
    // Sends the properties record (7).
    virtual void sendSubAgentProperties() = 0;
    virtual int32_t getMode() = 0;
    virtual bool wantsJsAgents(int32_t kind) = 0;
    // A request that capture off kept from becoming a path while the master had it off for want
    // of its collector's settings (config::WebserverConfiguration::isCaptureUnset of the request's
    // snapshot): a skipped path in the next registration. Nothing in the base.
    virtual void countUncapturedRequest() {}
};

// Builds the core from parameters (paths, shared-memory path, slave id and launch-master flag
// are filled in). Failures of the socket or the host propagate.
std::unique_ptr<SubAgentCore> createSubAgentCore(SubAgentParameters& parameters);

}  // namespace technology::ws
