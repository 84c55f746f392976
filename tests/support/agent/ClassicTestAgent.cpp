/*
 * Wraps a real agent so that a test can steer it and read back what it did. The create overrides
 * supply a fixed configuration and a controller that notes its thread, while the chainlet,
 * timestamp and reconnect overrides count, replace or record before passing on to the base class.
 * The recording methods install callbacks that first check the thread they run on and then append
 * a text entry to a recorder the test reads. The destructor shuts the channels down once start was
 * called.
 */
#include "support/agent/ClassicTestAgent.h"

#include <chrono>
#include <cstring>
#include <thread>

#include "agent/AgentController.h"
#include "agent/communication/EventSender.h"
#include "agent/Configuration.h"
#include "agent/InstrumentorClient.h"
#include "support/base/Eventually.h"
#include "util/Log.h"
#include "util/Properties.h"

namespace testsupport {

bool waitUntil(int seconds, const std::function<bool()>& condition) {
    return eventually(condition, std::chrono::seconds(seconds));
}

// Notes the thread its command loop runs on.
class ClassicTestAgent::RecordingController : public agent::Agent::Controller {
public:
    // owner_ is a plain pointer to the agent, which must outlive this controller.
    RecordingController(ClassicTestAgent* agent, agent::Configuration* configuration)
        : agent::Agent::Controller(agent, configuration), owner_(agent) {}
    // Until this has run, controllerThread_ holds the default id, which equals no running thread,
    // so an earlier notification counts as off the controller's thread.
    void initializeThread() override { owner_->controllerThread_.store(std::this_thread::get_id()); }

private:
    ClassicTestAgent* owner_;
};

ClassicTestAgent::ClassicTestAgent(const OptionList& options, const char* subTechnology)
    : agent::Agent("Test", TECHNOLOGY_NATIVE, subTechnology, nullptr), options_(options) {}

ClassicTestAgent::~ClassicTestAgent() {
    // Done here and not left to the base destructor, because the callbacks and overrides use
    // members of this class, which are gone by then.
    if (started_) shutdownChannels();
}

agent::Configuration* ClassicTestAgent::createConfiguration() {
    // The unique_ptr frees the configuration if a later step throws; release() hands it to the
    // caller.
    std::unique_ptr<agent::Configuration> configuration(new agent::Configuration(log_, "qvagentcore"));
    configuration->setEnvironment(&environment_);
    util::Properties properties(nullptr, true);
    properties.put("storage", scratch_.path().c_str());
    properties.put("agentname", "classic");
    properties.put("loglevelcon", "off");
    properties.put("loglevelfile", "finest");
    properties.put("ctimeout", "1");
    properties.put("wait", "5");
    // Put last so that a test's option wins: a given "wait" of "1" takes the place of the "5"
    // above.
    for (const auto& option : options_) properties.put(option.first.c_str(), option.second.c_str());
    configuration->applyOptions(properties, false);
    return configuration.release();
}

agent::InstrumentorClient* ClassicTestAgent::createInstrumentorClient() {
    agent::InstrumentorClient* client = agent::Agent::createInstrumentorClient();
    // The stand-in's peer list (none) would replace the collector the test gives.
    if (client != nullptr) client->setPeerListQuery([] {});
    return client;
}

agent::Controller* ClassicTestAgent::createController() {
    agent::Configuration* configuration = getConfiguration();
    if (configuration == nullptr) return nullptr;
    RecordingController* controller = new RecordingController(this, configuration);
    controller->setRetryWait(200000);
    return controller;
}

bool ClassicTestAgent::includeLogFile(const apr_finfo_t& fileInfo) {
    // The empty check comes first because strstr finds an empty text in every name, which would
    // include all files.
    return !includedName.empty() && fileInfo.name != nullptr && std::strstr(fileInfo.name, includedName.c_str()) != nullptr;
}

agent::Chainlet* ClassicTestAgent::createChainlet(const agent::ChainletId* key, int32_t subAgentId) {
    // Counted before the hook and the base call, so the hook already sees this chainlet in the
    // count, even if the base then makes none.
    ++chainletsMade;
    if (beforeChainletMade) beforeChainletMade();
    return agent::Agent::createChainlet(key, subAgentId);
}

int64_t ClassicTestAgent::getTimestamp() {
    // Read once, so that the test against 0 and the returned value agree even when another thread
    // changes it in between.
    const int64_t fixed = fixedTimestamp.load();
    return fixed != 0 ? fixed : agent::Agent::getTimestamp();
}

void ClassicTestAgent::onEventChannelReconnected() {
    // The pending state is read before the base handler runs, so the entry tells how things stood
    // on reconnecting.
    eventChannelReconnects.record(isRecoveryPending() ? "reconnected(pending)" : "reconnected(none)");
    agent::Agent::onEventChannelReconnected();
}

agent::communication::EventSender* ClassicTestAgent::createEventSender() {
    agent::communication::EventSender* sender = agent::Agent::createEventSender();
    if (sender != nullptr && prepareEventSender) prepareEventSender(*sender);
    return sender;
}

bool ClassicTestAgent::start() {
    // Set before initialize, so that the destructor also shuts down after a failed start.
    started_ = true;
    NullAbortFlag never;
    return initialize(never);
}

void ClassicTestAgent::noteThread() {
    // The count only grows, so one stray call stays visible; it is also 0 when no notification
    // came at all.
    if (std::this_thread::get_id() != controllerThread_.load()) ++offControllerThread_;
}

void ClassicTestAgent::recordNotifications() {
    // The lambdas capture nothing and get the agent through context. Each notes its thread before
    // recording, so a test that sees an entry finds the thread count already updated.
    setCaptureCallback(
        [](bool capture, void* context) {
            auto* self = static_cast<ClassicTestAgent*>(context);
            self->noteThread();
            self->calls.record(std::string("capture(") + (capture ? "true" : "false") + ")");
        },
        this);
    setServerIdCallback(
        [](void* context) {
            auto* self = static_cast<ClassicTestAgent*>(context);
            self->noteThread();
            self->calls.record("serverId(" + std::to_string(self->getServerId()) + ")");
        },
        this);
    setDisconnectCallback(
        [](void* context, int32_t command) {
            auto* self = static_cast<ClassicTestAgent*>(context);
            self->noteThread();
            self->calls.record("disconnect(" + std::to_string(command) + ")");
        },
        this);
    setNoopCallback(
        [](void* context) {
            auto* self = static_cast<ClassicTestAgent*>(context);
            self->noteThread();
            self->calls.record("noop()");
            // The entry is recorded before the reply goes out.
            if (self->noopAnswers.load() && self->getController() != nullptr) self->getController()->replyWithTime();
        },
        this);
    setLogFileRequestCallback(
        [](const char* name, void* context) {
            auto* self = static_cast<ClassicTestAgent*>(context);
            self->noteThread();
            // A null name gives "logFileRequest()", since appending a null pointer to a string is
            // undefined.
            self->calls.record(std::string("logFileRequest(") + (name != nullptr ? name : "") + ")");
        },
        this);
    setLogFileListCallback(
        [](void* context) {
            auto* self = static_cast<ClassicTestAgent*>(context);
            self->noteThread();
            self->calls.record("logFileList()");
        },
        this);
    setRestartCallback(
        [](void* context) {
            auto* self = static_cast<ClassicTestAgent*>(context);
            self->noteThread();
            self->calls.record("restart()");
        },
        this);
    setChainletPercentageCallback(
        [](int32_t percentage, void* context) {
            auto* self = static_cast<ClassicTestAgent*>(context);
            self->noteThread();
            self->calls.record("chainletPercentage(" + std::to_string(percentage) + ")");
        },
        this);
}

void ClassicTestAgent::recordSensorStates(const int32_t* sensorTypeIds) {
    // State 1 of sensor 3 is kept as "sensor(3,1)", apart from calls, but its thread counts in the
    // same off-thread total.
    registerSensorStateCallbacks(
        sensorTypeIds,
        [](int32_t id, int32_t state, void* context) {
            auto* self = static_cast<ClassicTestAgent*>(context);
            self->noteThread();
            self->sensorStates.record("sensor(" + std::to_string(id) + "," + std::to_string(state) + ")");
        },
        this);
}

std::string ClassicTestAgent::logText() {
    // Flushed first so that lines still buffered are in the file when it is read.
    log_->flush();
    if (!log_->hasFileName()) return std::string();
    return readWholeFile(log_->getFileName().c_str());
}

}  // namespace testsupport
