/*
 * Carries the collector's settings from the base controller's parameters into the web-server
 * configuration. A typical handler lets the base act, reads the current parameters, passes them to
 * an editor setter and ends in publishConfiguration. That method does nothing until the initial
 * setup is complete, so earlier changes gather in the configuration and go out with the first
 * publish that passes. Capture values depend on several settings at once, so handlers that touch
 * one of them recompute the whole set through updateCaptureSettings. The controller client at the
 * end widens the choice of files for the log-file list.
 */
#include "wsmaster/WebserverController.h"

#include <apr_file_info.h>
#include <apr_time.h>

#include "agent/AgentParameters.h"
#include "agent/communication/ByteBuffer.h"
#include "platform/ServiceControl.h"
#include "util/AprPool.h"
#include "util/Log.h"
#include "util/Properties.h"
#include "wsmaster/WebserverAgent.h"

namespace agent::wsmaster {

namespace {

// A zero slot ends the list, so with ids 5, 0, 7 a search for 7 fails. A full list has no closing
// zero, which is why the slot bound is tested before the element is read.
bool listHolds(const AgentParameters::SensorTypeList& list, int32_t id) {
    for (int32_t i = 0; i < AgentParameters::SENSOR_TYPE_SLOTS && list.ids[i] != 0; ++i) {
        if (list.ids[i] == id) return true;
    }
    return false;
}

std::vector<util::String> toVector(const util::ArrayList<util::String>& list) {
    std::vector<util::String> copy;
    for (uint64_t i = 0; i < list.size(); ++i) copy.push_back(list.get(i));
    return copy;
}

}  // namespace

WebserverController::WebserverController(WebserverAgent* agent, Configuration* configuration,
                                         WebserverConfigurationEditor* editor)
    : Agent::Controller(agent, configuration), master_(agent), editor_(editor) {
    logSubAgents();
}

// Shutting down here, while this class's members and overrides still exist, matters because a
// virtual call made from the base's destructor would no longer reach them.
WebserverController::~WebserverController() { shutdown(); }

ControllerClient* WebserverController::createControllerClient() {
    return new WebserverControllerClient(master_, getConfiguration(), this);
}

void WebserverController::logSubAgents() {
    util::Log* log = getLog();
    // The level is tested first so that the text of the records is not built when it would not be
    // logged.
    if (editor_ != nullptr && util::Log::isLoggable(log, util::Log::FINE)) {
        log->log(util::Log::FINE, "Sub-agent configs: %s", editor_->describeSubAgents().c_str());
    }
}

int32_t WebserverController::handleTechnologyCommand(int32_t command, int32_t value,
                                                     communication::ByteBuffer& payload) {
    if (command == COMMAND_GLOBALSENSORTYPE_CAPTURE) {
        // The value is the sub-agent's id plus one, so 3 addresses sub-agent 2, and 0 names no
        // sub-agent and changes nothing here.
        if (value != 0 && editor_ != nullptr) {
            // The base reads the same payload after this hook.
            const uint32_t start = payload.position();
            AgentParameters::SensorTypeList list;
            getControllerClient()->readSensorTypeList(payload, list);
            // Without the rewind the base would start reading behind the list that was just
            // consumed.
            payload.setPosition(start);
            if (editor_->setSubAgentBlacklisted(value - 1, listHolds(list, WEBSERVER_SENSOR_TYPE),
                                                listHolds(list, ENDUSER_SENSOR_TYPE))) {
                // This synchronises directly instead of through publishConfiguration, so a changed
                // blacklist does not wait for the initial setup.
                editor_->synchronize();
            }
            logSubAgents();
        }
        return REPLY_OK;
    }
    if (command == COMMAND_RESTART_AGENT) {
        if (master_ == nullptr) return REPLY_OK;
        if (!master_->isRestartAllowed()) {
            // The launcher would end the service instead of starting it again.
            if (master_->firstRestartRefusal()) {
                // The window is kept in microseconds, and dividing by 60000000 gives whole
                // minutes: 600000000 would be logged as 10.
                util::Log::logAt(getLog(), util::Log::WARNING,
                                 "Restart requested by the collector refused: the agent was restarted %d times within "
                                 "%d minutes; it keeps running until the service is started again",
                                 static_cast<int>(platform::service::RestartLimit::MAX_RESTARTS),
                                 static_cast<int>(platform::service::RestartLimit::WINDOW_MICROS / 60000000));
            }
            return REPLY_FAILED;
        }
        master_->requestRestart();
        return REPLY_OK;
    }
    return REPLY_UNKNOWN;
}

// Takes fresh values from the base's parameters on each call, so a handler must run it after the
// new settings have been stored. Without an editor the result is false, and callers that publish
// on change stay quiet.
bool WebserverController::updateCaptureSettings() {
    if (editor_ == nullptr) return false;
    const AgentParameters& parameters = getAgentParameters();
    CaptureInputs inputs;
    inputs.capturing = parameters.capture.load();
    inputs.webRequestCapture = parameters.webRequestFlag1.load();
    inputs.responseHeader = parameters.webRequestFlag2.load();
    // The two sensors are looked up in different lists: the web-server sensor among the entry
    // points, the end-user sensor among the enabled types.
    inputs.webserverSensorEntryPoint = listHolds(*parameters.sensorTypeEntryPointList.get(), WEBSERVER_SENSOR_TYPE);
    inputs.endUserSensorEnabled = listHolds(*parameters.sensorTypeEnableList.get(), ENDUSER_SENSOR_TYPE);
    return editor_->updateCaptureSettings(inputs);
}

void WebserverController::publishConfiguration() {
    if (editor_ == nullptr || !isInitialSetupCompleted()) return;
    // The mark takes effect with the next synchronize, so it has to be set before the call below
    // to be part of this publish.
    if (entryPointsKnown_.load()) editor_->markCollectorSettings();
    const int32_t state = editor_->synchronize();
    if (state == 0) return;
    // Any state but 0 is a failure and is handed on as the reason. Nothing here remembers it: a
    // later publish calls synchronize again, but its success does not switch instrumentation back
    // on in this method.
    if (getAgent() != nullptr) getAgent()->setInstrumentationEnabled(state);
    util::Log::logAt(getLog(), util::Log::WARNING,
                     "Instrumentation disabled because shared memory update failed somehow (state was: %d). Fix that "
                     "problem and restart the agent.",
                     static_cast<int>(state));
}

bool WebserverController::hasSubAgentRecords() { return editor_ != nullptr && editor_->hasSubAgentRecords(); }

void WebserverController::printStatus() { Agent::Controller::printStatus(); }

void WebserverController::publishIsCapture() {
    Agent::Controller::publishIsCapture();
    if (updateCaptureSettings()) publishConfiguration();
}

// The result of the first recomputation is ignored because the new rules must go out anyway. The
// second one causes another publish only if it still changes a value.
void WebserverController::publishWebRequestProperties() {
    if (editor_ == nullptr) return;
    applyWebRequestProperties();
    updateCaptureSettings();
    publishConfiguration();
    if (updateCaptureSettings()) publishConfiguration();
}

// Uses the editor without a null check, so callers test it first. It does not publish either; that
// is left to the caller, which can then send further changes in the same run.
void WebserverController::applyWebRequestProperties() {
    const AgentParameters& parameters = getAgentParameters();
    std::vector<UrlPattern::Rule> rules;
    // One get serves the whole loop, so the size and the elements come from the same list.
    const auto patterns = parameters.webRequestPatterns.get();
    for (uint64_t i = 0; i < patterns->size(); ++i) {
        const SensorPatterns& pattern = patterns->get(i);
        UrlPattern::Rule rule;
        rule.enabled = pattern.flag;
        rule.pathText = pattern.pattern1;
        rule.pathMatch = pattern.match1;
        rule.queryText = pattern.pattern2;
        rule.queryMatch = pattern.match2;
        rules.push_back(rule);
    }
    std::vector<SensorAttribute> attributes;
    const auto received = parameters.webRequestAttributes.get();
    for (uint64_t i = 0; i < received->size(); ++i) attributes.push_back(received->get(i));
    // The first option becomes the exclude-all-but-include mode of the rules, the second the
    // switch for capturing bytes.
    editor_->setWebRequestProperties(rules, attributes, parameters.webRequestOption1.load(),
                                     parameters.webRequestOption2.load());
}

// The web-request rules are applied again first, so they and the injection settings go out in one
// publish. The unnamed flag is not used here.
void WebserverController::publishJsAgentInjectionSettings(const util::String& mode, bool sendCompressed, bool,
                                                          const SpecificInjectionSettings& settings) {
    if (editor_ == nullptr) return;
    applyWebRequestProperties();
    editor_->setInjectionSettings(mode, sendCompressed, settings);
    publishConfiguration();
}

void WebserverController::publishEndUserTaggingProperties() {
    if (editor_ == nullptr) return;
    const AgentParameters& parameters = getAgentParameters();
    std::vector<JsAgentFeature> features;
    const auto delivered = parameters.jsAgentFeatures.get();
    for (uint64_t i = 0; i < delivered->size(); ++i) features.push_back(delivered->get(i));
    std::vector<KivoProperty> entries;
    const auto tagging = parameters.kivoProperties.get();
    for (uint64_t i = 0; i < tagging->size(); ++i) entries.push_back(tagging->get(i));
    editor_->setApplications(features, *parameters.endUserText1.get(), *parameters.endUserText2.get(), entries);
    // Must follow setApplications, which replaces the application configurations: the capture
    // flags are held per application and have to be computed for the new ones. The result is not
    // needed, since a publish follows in any case.
    updateCaptureSettings();
    publishConfiguration();
}

void WebserverController::publishClientSideWebrequestProperties() {
    if (editor_ == nullptr) return;
    editor_->setDebuggingState(*getAgentParameters().kivoDebuggingState.get());
    publishConfiguration();
}

void WebserverController::publishBlackListGlobalSensorTypeCapture() {
    Agent::Controller::publishBlackListGlobalSensorTypeCapture();
    if (updateCaptureSettings()) publishConfiguration();
}

void WebserverController::publishWhitListGlobalSensorTypeEntryPoint() {
    // The first list completes the collector's settings, whatever it holds.
    const bool first = !entryPointsKnown_.exchange(true);
    // The recomputation stands on the left so that it also runs for the first list; with the
    // operands swapped, the short circuit would skip it.
    if (updateCaptureSettings() || first) publishConfiguration();
}

// Recomputes the capture values before publishing, so the gathered changes go out with current
// ones. The two dumps log the configuration before and after this step.
void WebserverController::publishInitialSetupCompleted() {
    if (editor_ == nullptr) return;
    editor_->dump();
    updateCaptureSettings();
    publishConfiguration();
    editor_->dump();
}

void WebserverController::publishServerNameHash() {
    Agent::Controller::publishServerNameHash();
    if (editor_ == nullptr) return;
    // Read after the base's handler has run, so an id stored there is the one passed on.
    editor_->setServerId(getServerId());
    publishConfiguration();
}

void WebserverController::publishLoglevels(bool override, int32_t consoleLevel, int32_t fileLevel) {
    Agent::Controller::publishLoglevels(override, consoleLevel, fileLevel);
    util::Log* log = getLog();
    if (editor_ == nullptr || log == nullptr) return;
    // The sub-agents get the levels the log now holds, not the two arguments, so the base has to
    // apply its change first.
    editor_->setLogLevels(log->getConsoleLevel(), log->getFileLevel());
    publishConfiguration();
}

void WebserverController::publishChainletPercentage() {
    Agent::Controller::publishChainletPercentage();
    if (editor_ == nullptr) return;
    editor_->setChainletPercentage(getAgentParameters().chainletPercentage.load());
    publishConfiguration();
}

void WebserverController::publishCaptureCpuTimes() {
    if (editor_ == nullptr) return;
    editor_->setCaptureCpuTimes(getAgentParameters().captureCpuTimes.load());
    publishConfiguration();
}

// The value is only kept here for getStringCaptureLength, so nothing is published; until the first
// call the getter returns 250.
void WebserverController::publishStringCaptureLength() {
    stringCaptureLength_.store(getAgentParameters().stringCaptureLength.load());
}

// Returns a copy made under the lock, so the three fields belong to the same setting.
WebserverController::Sampling WebserverController::getSampling() const {
    std::lock_guard<std::mutex> guard(samplingMutex_);
    return sampling_;
}

// Repeating a start with the same values publishes nothing: 5 percent twice gives one publish, a
// following 10 percent a second one. The lock ends before the publish, so callers of getSampling
// do not wait for the shared memory update.
void WebserverController::startTransactionSampling(int32_t overheadPercentage, int64_t maximumAgeMicros) {
    bool changed = false;
    {
        std::lock_guard<std::mutex> guard(samplingMutex_);
        changed = !sampling_.on || sampling_.overheadPercentage != overheadPercentage ||
                  sampling_.maximumAgeMicros != maximumAgeMicros;
        sampling_ = Sampling{true, overheadPercentage, maximumAgeMicros};
    }
    if (changed) publishConfiguration();
}

void WebserverController::stopTransactionSampling() {
    {
        std::lock_guard<std::mutex> guard(samplingMutex_);
        if (!sampling_.on) return;
        // Percentage and age stay as they were, but a later start with the same values still
        // counts as a change because sampling was off.
        sampling_.on = false;
    }
    publishConfiguration();
}

void WebserverController::clearTransactionSamplingCache() {
    // The clock runs in microseconds and is cut to whole seconds, so 1700000000123456 becomes
    // 1700000000. Calls in different seconds thus get different revisions.
    const auto revision = static_cast<int32_t>(apr_time_sec(apr_time_now()));
    if (editor_ != nullptr) editor_->setRecoveryRevision(revision);
    util::Log::logAt(getLog(), util::Log::FINE, "clearing autosensor cache; new recovery revision = %d",
                     static_cast<int>(revision));
    publishConfiguration();
}

void WebserverController::updateAgentOptions(util::Properties* properties) {
    Agent::Controller::updateAgentOptions(properties);
    if (editor_ == nullptr || properties == nullptr) return;
    std::vector<util::String> options;
    for (auto it = properties->iterator(); it.hasNext();) {
        auto* entry = it.next();
        util::String key(entry->key);
        util::String name(key);
        name.toLowerCase();
        // The suffix has six letters. A key "DebugXNative" is looked up as "debugx", while the
        // option built below keeps the key's own spelling.
        if (name.endsWith(util::String("native"))) name = name.substring(0, name.length() - 6);
        if (!name.startsWith("debug") || !editor_->isDebugFlagName(name)) continue;
        util::String option(key);
        option.append("=");
        option.append(entry->value);
        options.push_back(option);
    }
    // Runs even when no key matched: the setter replaces the whole set, so an empty list removes
    // the options set earlier.
    editor_->setDebugOptions(options);
    publishConfiguration();
}

void WebserverController::publishHeadersList() {
    if (editor_ == nullptr) return;
    const AgentParameters& parameters = getAgentParameters();
    editor_->setHeaderLists(toVector(*parameters.headersList1.get()), toVector(*parameters.headersList2.get()));
    publishConfiguration();
}

void WebserverController::publishSessionRecording() {
    if (editor_ == nullptr) return;
    // The parameter named sessionRecordingName is what the editor takes as the recording's start,
    // here and in publishSessionRecordingState.
    editor_->setSessionRecordingStart(*getAgentParameters().sessionRecordingName.get());
    publishConfiguration();
}

void WebserverController::publishSessionRecordingState() {
    if (editor_ == nullptr) return;
    const AgentParameters& parameters = getAgentParameters();
    editor_->setSessionRecording(*parameters.sessionRecordingText.get(), *parameters.sessionRecordingName.get(),
                                 parameters.sessionRecordingFlag.load());
    publishConfiguration();
}

void WebserverController::publishPhpConfig(communication::ByteBuffer& payload) {
    // An unreadable payload leaves the configuration as it was, so there is nothing to publish.
    if (editor_ == nullptr || !editor_->setPhpConfiguration(payload)) return;
    publishConfiguration();
}

// The controller client

WebserverControllerClient::WebserverControllerClient(WebserverAgent* agent, Configuration* configuration,
                                                     agent::Controller* controller)
    : Agent::ControllerClient(agent, configuration, controller), master_(agent) {}

// The client owns the copy made by addExtraLogFiles, so a listing that uses it must be finished
// before the client goes.
WebserverControllerClient::~WebserverControllerClient() { LogFileRequestHandler::freeFileInfo(iniFile_); }

// A name ending in ".log" is decided by the agent names alone: "qvapacheagent_1.log" is listed,
// but "core.log" is not, because the branch returns before the core test. Other names pass by
// their ending or by "core" at either end, as "core.123" does.
bool WebserverControllerClient::isListedName(const util::String& fileName) {
    util::String name(fileName);
    name.toLowerCase();
    if (name.endsWith(util::String(".log"))) {
        static const char* const agents[] = {"qvapacheagent", "qvnginxagent", "qviisagent", "qvwsagent",
                                             "qvphpagent",    "nodejsagent",  "bootstrap"};
        for (const char* agentName : agents) {
            if (name.indexOf(util::String(agentName)) >= 0) return true;
        }
        return false;
    }
    return name.endsWith(util::String(".mdmp")) || name.endsWith(util::String(".hdmp")) || name.startsWith("core") ||
           name.endsWith(util::String("core")) || name.endsWith(util::String(".wstraffic")) ||
           name.endsWith(util::String(".ini"));
}

// Three rules are tried in turn, and one match is enough: the base's rule with the given name, the
// same rule with a fixed name, then the name rule. The last one ignores allProcesses, so it also
// lists matching files when that is false.
bool WebserverControllerClient::isLogFileToCollect(const apr_finfo_t& info, const util::String& baseName,
                                                   bool allProcesses) {
    if (agent::ControllerClient::isLogFileToCollect(info, baseName, allProcesses)) return true;
    if (agent::ControllerClient::isLogFileToCollect(info, util::String("qv_qvagent"), allProcesses)) return true;
    return info.name != nullptr && isListedName(util::String(info.name));
}

void WebserverControllerClient::addExtraLogFiles(LogFileRequestHandler::FileInfoList& files) {
    if (master_ == nullptr) return;
    const util::String path = master_->getConfigurationFilePath();
    if (path.length() == 0) return;
    util::AprPool pool(static_cast<apr_pool_t*>(nullptr), "logFileList");
    apr_finfo_t info;
    // An incomplete result also differs from APR_SUCCESS, so the file is listed only when type,
    // size and both times were obtained.
    if (apr_stat(&info, path.c_str(), APR_FINFO_TYPE | APR_FINFO_SIZE | APR_FINFO_MTIME | APR_FINFO_CTIME, pool) !=
            APR_SUCCESS ||
        info.filetype != APR_REG) {
        return;
    }
    info.fname = path.c_str();
    // The name was not among the fields requested from apr_stat, so it is set explicitly before
    // the structure is copied.
    info.name = nullptr;
    util::Log::logAt(master_->getLog(), util::Log::FINE, "adding %s to list of log files", path.c_str());
    LogFileRequestHandler::freeFileInfo(iniFile_);
    // Cleared before the copy is made, so that if copying throws, the destructor does not free the
    // old entry a second time.
    iniFile_ = nullptr;
    // The structure points into path and may refer to the pool, and both end with this method, so
    // the list needs a copy that outlives them.
    iniFile_ = LogFileRequestHandler::copyFileInfo(info);
    files.add(iniFile_);
}

}  // namespace agent::wsmaster
