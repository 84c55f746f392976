// What the master's controller changes in the web-server configuration that the service
// publishes to the sub-agents. The service implements it over its configuration host.
//
// Threads: the controller thread. Every change takes the configuration host's mutex for its
// whole run; none of them publishes: the controller decides when synchronize runs.
#pragma once

#include <cstdint>
#include <vector>

#include "agent/JsAgentFeature.h"
#include "agent/KivoProperty.h"
#include "agent/SensorPatterns.h"
#include "agent/SpecificInjectionSettings.h"
#include "agent/UrlPattern.h"
#include "util/String.h"

namespace agent::communication {
class ByteBuffer;
}

namespace agent::wsmaster {

// The collector's settings the capture values are computed from.
struct CaptureInputs {
    bool capturing = false;
    bool webRequestCapture = false;
    bool responseHeader = false;
    // The entry-point list holds the web-server sensor's type id.
    bool webserverSensorEntryPoint = false;
    // The enable list holds the end-user monitoring sensor's type id.
    bool endUserSensorEnabled = false;
};

class WebserverConfigurationEditor {
public:
    virtual ~WebserverConfigurationEditor() = default;

    // Recomputes "Capture requests", "Start Chainlets", "Always send response header", the
    // capturing flag and each application's capture flags; true when one of them changed (the
    // entry-point flag is stored without counting as a change).
    virtual bool updateCaptureSettings(const CaptureInputs& inputs) = 0;
    // The blacklisted flags of the record with subAgentId; false (nothing changed) without one.
    virtual bool setSubAgentBlacklisted(int32_t subAgentId, bool webserverSensor, bool endUserSensor) = 0;
    // The collector's web-request rules: the URL patterns, the captured headers and parameters
    // (an attribute of unknown kind is skipped with a warning), the rules' mode and "Capture
    // bytes"; the captured headers normalised.
    virtual void setWebRequestProperties(const std::vector<UrlPattern::Rule>& patterns,
                                         const std::vector<SensorAttribute>& attributes, bool excludeAllButInclude,
                                         bool captureBytes) = 0;
    // The JavaScript agent's injection mode text, "Send agent compressed" and the URI-specific
    // injection rules, applied again to every application.
    virtual void setInjectionSettings(const util::String& mode, bool sendCompressed,
                                      const SpecificInjectionSettings& settings) = 0;
    // The end-user monitoring debugging state from its text form, applied again to every
    // application; the sub-agents' request, module and injection debug options follow whether
    // it debugs the web-server agent.
    virtual void setDebuggingState(const util::String& state) = 0;
    // The collector's end-user monitoring: its JavaScript agent code, the agent and monitor names,
    // and one application configuration per tagging entry, replacing those there were.
    virtual void setApplications(const std::vector<JsAgentFeature>& features, const util::String& agentName,
                                 const util::String& monitorName, const std::vector<KivoProperty>& entries) = 0;
    virtual void setServerId(int32_t serverId) = 0;
    // Reads a serialised PHP configuration from payload and takes over every member; false (the
    // configuration unchanged, a warning logged) when the payload cannot be read.
    virtual bool setPhpConfiguration(communication::ByteBuffer& payload) = 0;
    // The PHP settings' autosensor recovery revision: a new one makes the PHP agents clear their
    // cached sampling data and the report parser its method ids.
    virtual void setRecoveryRevision(int32_t revision) = 0;
    // Marks the log levels as overridden.
    virtual void setLogLevels(int32_t consoleLevel, int32_t fileLevel) = 0;
    // Split into passing and blocking paths.
    virtual void setChainletPercentage(int32_t percentage) = 0;
    virtual void setCaptureCpuTimes(bool capture) = 0;
    virtual void setHeaderLists(const std::vector<util::String>& first, const std::vector<util::String>& second) = 0;
    virtual void setSessionRecordingStart(const util::String& start) = 0;
    virtual void setSessionRecording(const util::String& state, const util::String& start, bool flag) = 0;
    // Whether key (lower-cased, without a trailing "native") names a web-server debug flag.
    virtual bool isDebugFlagName(const util::String& key) = 0;
    // Replaces the sub-agents' debug options ("key=value" each) and applies them to the flags.
    virtual void setDebugOptions(const std::vector<util::String>& options) = 0;

    // Writes the configuration into the shared segment and logs it at fine: 0 done, else the
    // failed state.
    virtual int32_t synchronize() = 0;
    // The configuration holds the collector's settings: from the next synchronize on, capture is
    // no longer off for want of them (the sub-agents stop counting the requests they do not
    // capture).
    virtual void markCollectorSettings() = 0;
    // The configuration at fine.
    virtual void dump() = 0;
    // The text form of the sub-agent records.
    virtual util::String describeSubAgents() = 0;
    virtual bool hasSubAgentRecords() = 0;
};

}  // namespace agent::wsmaster
