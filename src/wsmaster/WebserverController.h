// The master's controller: the collector's settings for the web servers become changes of the
// web-server configuration, which is published to the sub-agents once the collector's initial
// setup is complete; two commands of its own (per-sub-agent sensor capture, restart), and the
// web-server agents' files in the log-file list.
//
// Threads: the controller thread, as agent::Controller. The configuration is changed only
// through the WebserverConfigurationEditor (which takes the configuration host's mutex).
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

#include "agent/AgentController.h"
#include "wsmaster/WebserverConfigurationEditor.h"

namespace agent::wsmaster {

class WebserverAgent;

class WebserverController : public Agent::Controller {
public:
    static constexpr int32_t WEBSERVER_SENSOR_TYPE = static_cast<int32_t>(0x67CC3D97);
    static constexpr int32_t ENDUSER_SENSOR_TYPE = static_cast<int32_t>(0xF81F037E);

    // agent, configuration and editor are not owned; editor may be null (then every reaction is
    // the base's alone).
    WebserverController(WebserverAgent* agent, Configuration* configuration, WebserverConfigurationEditor* editor);
    ~WebserverController() override;

    ControllerClient* createControllerClient() override;
    // COMMAND_GLOBALSENSORTYPE_CAPTURE for one sub-agent (value: its id plus one) and
    // COMMAND_RESTART_AGENT: 200; a restart the launcher no longer grants 500 (the master keeps
    // running, the first refusal is logged); every other command 400. The base handles each
    // command after.
    int32_t handleTechnologyCommand(int32_t command, int32_t value, communication::ByteBuffer& payload) override;

    void printStatus() override;
    void publishIsCapture() override;
    void publishWebRequestProperties() override;
    void publishBlackListGlobalSensorTypeCapture() override;
    void publishWhitListGlobalSensorTypeEntryPoint() override;
    void publishInitialSetupCompleted() override;
    void publishServerNameHash() override;
    void publishLoglevels(bool override, int32_t consoleLevel, int32_t fileLevel) override;
    void publishChainletPercentage() override;
    void publishCaptureCpuTimes() override;
    void publishStringCaptureLength() override;
    void startTransactionSampling(int32_t overheadPercentage, int64_t maximumAgeMicros) override;
    void stopTransactionSampling() override;
    void clearTransactionSamplingCache() override;
    void updateAgentOptions(util::Properties* properties) override;
    void publishHeadersList() override;
    void publishSessionRecording() override;
    void publishSessionRecordingState() override;
    void publishPhpConfig(communication::ByteBuffer& payload) override;
    void publishJsAgentInjectionSettings(const util::String& mode, bool sendCompressed, bool flagB,
                                         const SpecificInjectionSettings& settings) override;
    void publishEndUserTaggingProperties() override;
    // Commands 104 and 106.
    void publishClientSideWebrequestProperties() override;
    // The restart command's own hook has acted.
    void restartAgent() override {}

    // The base's gate for host and process metrics.
    bool hasSubAgentRecords();
    // Recomputes the capture values from the base's settings; true when one changed.
    bool updateCaptureSettings();
    // Only after the initial setup: synchronises the configuration; a failure switches
    // instrumentation off with the state as its reason. The configuration carries the collector's
    // settings once its entry points came as well (before or after the setup): until then the
    // segment marks it as without them, and the sub-agents count what it leaves out.
    void publishConfiguration();

    // What the controller keeps for the collector that the configuration has no member for.
    struct Sampling {
        bool on = false;
        int32_t overheadPercentage = 0;
        int64_t maximumAgeMicros = 0;
    };
    // Any thread.
    Sampling getSampling() const;
    int16_t getStringCaptureLength() const { return stringCaptureLength_.load(); }

private:
    void logSubAgents();
    // The base's URL patterns and header attributes into the configuration.
    void applyWebRequestProperties();

    WebserverAgent* master_;
    WebserverConfigurationEditor* editor_;
    mutable std::mutex samplingMutex_;
    Sampling sampling_;  // written on the controller thread under samplingMutex_
    std::atomic<int16_t> stringCaptureLength_{250};
    // The collector's entry-point list has come (controller thread).
    std::atomic<bool> entryPointsKnown_{false};
};

// Adds the web-server agents' log, dump, traffic and ini files to the log-file list.
class WebserverControllerClient : public Agent::ControllerClient {
public:
    WebserverControllerClient(WebserverAgent* agent, Configuration* configuration, agent::Controller* controller);
    ~WebserverControllerClient() override;

    bool isLogFileToCollect(const apr_finfo_t& info, const util::String& baseName, bool allProcesses) override;
    // The master's "qvwsagent.ini" when it is a regular file.
    void addExtraLogFiles(LogFileRequestHandler::FileInfoList& files) override;

    // The name rule alone, on a lower-cased copy of name.
    static bool isListedName(const util::String& name);

private:
    WebserverAgent* master_;
    apr_finfo_t* iniFile_ = nullptr;  // the listed copy, kept for the listing
};

}  // namespace agent::wsmaster
