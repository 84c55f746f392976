/*
 * Gives tests two kinds of agent. TestSharedAgent turns sampling commands into text in a
 * mutex-guarded CallRecorder. LiveAgent builds its configuration in the constructor, then is meant
 * to go through prepare, start and stop: start creates the instrumentation client, event sender
 * and controller, and stop takes them down in an order that respects how they use one another. Its
 * log is read back from the file in the scratch directory.
 */
#include "support/agent/TestAgent.h"

#include <sstream>

#include "agent/Controller.h"
#include "agent/InstrumentorClient.h"
#include "agent/communication/EventSender.h"
#include "util/Log.h"

namespace test {

void CallRecorder::record(const std::string& call) {
    std::lock_guard<std::mutex> guard(mutex_);
    calls_.push_back(call);
}

std::vector<std::string> CallRecorder::calls() const {
    std::lock_guard<std::mutex> guard(mutex_);
    // Returns a copy made under the lock, so the caller can walk it while other threads go on
    // recording.
    return calls_;
}

size_t CallRecorder::count(const std::string& prefix) const {
    std::lock_guard<std::mutex> guard(mutex_);
    size_t n = 0;
    for (const std::string& call : calls_) {
        // Matches only at the start: "stop" counts both stopTransactionSampling() and
        // stopAmbientSampling(), while "Sampling" counts neither. An empty prefix counts every
        // call.
        if (call.compare(0, prefix.size(), prefix) == 0) ++n;
    }
    return n;
}

void CallRecorder::clear() {
    std::lock_guard<std::mutex> guard(mutex_);
    calls_.clear();
}

void TestSharedAgent::startTransactionSampling(int32_t overheadPercentage, int64_t maximumAgeMicros) {
    // The arguments are joined without a blank, as in "startTransactionSampling(5,1000)"; expected
    // texts and prefixes must be spelled the same way.
    recorder.record("startTransactionSampling(" + std::to_string(overheadPercentage) + "," +
                    std::to_string(maximumAgeMicros) + ")");
}

void TestSharedAgent::stopTransactionSampling() { recorder.record("stopTransactionSampling()"); }

void TestSharedAgent::startAmbientSampling(int32_t intervalMicros) {
    recorder.record("startAmbientSampling(" + std::to_string(intervalMicros) + ")");
}

void TestSharedAgent::stopAmbientSampling() { recorder.record("stopAmbientSampling()"); }

void TestSharedAgent::clearTransactionSamplingCache() { recorder.record("clearTransactionSamplingCache()"); }

namespace {

// A process environment without variables, so that the machine's QV_ settings stay out.
class NoVariables : public util::EnvironmentVariables {
public:
    bool get(const char*, util::String&) override { return false; }
    bool getTemporaryDirectory(util::String&) override { return false; }
};

}  // namespace

LiveAgent::LiveAgent(const AgentOptionList& options, int32_t technologyType)
    : SharedAgent(technologyType, nullptr), environment_(new NoVariables()) {
    ownedConfiguration_.reset(new agent::Configuration(log_, "qvagentcore"));
    ownedConfiguration_->setEnvironment(environment_.get());
    util::Properties properties(nullptr, true);
    properties.put("storage", scratch_.path().c_str());
    properties.put("agentname", "live");
    properties.put("loglevelcon", "off");
    properties.put("loglevelfile", "finest");
    // The controller's start waits this long for its handshake.
    properties.put("ctimeout", "1");
    // Given options go in after the defaults above, so a test can replace any of them, and a
    // repeated name ends with its last value.
    for (const auto& option : options) properties.put(option.first.c_str(), option.second.c_str());
    ownedConfiguration_->applyOptions(properties, false);
    configuration_ = ownedConfiguration_.get();
}

LiveAgent::~LiveAgent() {
    // Must happen here, while the configuration, environment and scratch directory still exist;
    // members are destroyed only after this body.
    stop();
    configuration_ = nullptr;
}

apr_status_t LiveAgent::prepare() {
    // A failed open does not end the preparation; the status is just handed to the caller.
    const apr_status_t status = openLogFile();
    logStartupInfo("Test");
    collectRuntimeProperties();
    return status;
}

bool LiveAgent::start() {
    instrumentorClient_ = createInstrumentorClient();
    // The stand-in's peer list answer (no peers) would replace the groups a test sets up.
    instrumentorClient_->setPeerListQuery([] {});
    // The result is only remembered: the event sender and controller are created even when
    // registration fails.
    const bool registered = instrumentorClient_->registerWithCollector({});
    instrumentorClient_->startThread();
    eventSender_ = createEventSender();
    eventSender_.load()->connect(agent::Client::REASON_FIRST_CONNECT);
    controller_ = createController();
    // Comes after createController, since the hook leads from the instrumentation thread to the
    // controller.
    wireConnectionLostHook();
    controller_->start();
    return registered;
}

void LiveAgent::stop() {
    // stopped_ is never reset, so one agent serves for one start and stop; the destructor's call
    // does nothing after an explicit stop.
    if (stopped_) return;
    stopped_ = true;
    shutdown(false);
    // The instrumentation thread reaches the controller through its hook and the event sender
    // pings the instrumentation channel: stop the thread first and delete that channel last.
    if (instrumentorClient_ != nullptr) {
        instrumentorClient_->stopBackgroundMonitoring();
        instrumentorClient_->setConnectionLostHook(nullptr);
    }
    if (controller_ != nullptr) controller_->shutdown();
    // Deleting null is harmless, so an agent that was never started passes through here as well.
    delete controller_;
    controller_ = nullptr;
    if (eventSender_ != nullptr) eventSender_.load()->shutdown();
    delete eventSender_.load();
    eventSender_ = nullptr;
    delete instrumentorClient_;
    instrumentorClient_ = nullptr;
}

std::string LiveAgent::logText() {
    log_->flush();
    // Without a log file there is nothing to read, and countLogLines then gives 0.
    if (!log_->hasFileName()) return std::string();
    return testsupport::readWholeFile(log_->getFileName().c_str());
}

int LiveAgent::countLogLines(const std::string& fragment) {
    std::istringstream lines(logText());
    int count = 0;
    for (std::string line; std::getline(lines, line);) {
        if (line.find(fragment) != std::string::npos) ++count;
    }
    return count;
}

}  // namespace test
