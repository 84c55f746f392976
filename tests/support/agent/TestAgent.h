// Agents for tests.
// - RecordingAgent: an agent over agent::BaseAgent or technology::shared::SharedAgent that
//   connects nothing and records the calls of the operations tests look at (shutdown, the
//   transformation locks, the timer calibration); everything else is the base's behaviour.
// - LiveAgent: a real technology agent over technology::shared::SharedAgent that starts the way
//   the native technology agents do (configuration, log file, start-up information, runtime
//   properties, registration, event sender, controller) against a collector such as the
//   stand-in, and stops in order.
// For tests only.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "agent/BaseAgent.h"
#include "agent/Configuration.h"
#include "support/base/ScratchDirectory.h"
#include "technology/shared/SharedAgent.h"
#include "util/EnvironmentVariables.h"
#include "util/Properties.h"

namespace test {

// The calls made on an agent, each as "name(arguments)", in order. Any thread.
class CallRecorder {
public:
    void record(const std::string& call);
    std::vector<std::string> calls() const;
    // Calls recorded whose text starts with prefix.
    size_t count(const std::string& prefix) const;
    void clear();

private:
    mutable std::mutex mutex_;
    std::vector<std::string> calls_;
};

template <typename Base>
class RecordingAgent : public Base {
public:
    explicit RecordingAgent(int32_t technologyType = agent::BaseAgent::TECHNOLOGY_NATIVE)
        : Base(technologyType, nullptr) {}

    // Recorded only: the fork hooks' tests look at the calls, not at a shutdown.
    void shutdown(bool afterFork) override {
        recorder.record(std::string("shutdown(") + (afterFork ? "true" : "false") + ")");
    }
    // Recorded, then the base's calibration.
    bool calibrateTimeProvider(int32_t timerKind, int32_t value) override {
        recorder.record("calibrateTimeProvider(" + std::to_string(timerKind) + "," +
                        std::to_string(value) + ")");
        return Base::calibrateTimeProvider(timerKind, value);
    }
    void lockTransformation() override { recorder.record("lockTransformation()"); }
    void unlockTransformation() override { recorder.record("unlockTransformation()"); }

    // Seams.
    void putProperty(const char* key, const char* value) { this->getProperties()->put(key, value); }
    void setSerialCounter(uint32_t value) { this->serialCounter_ = value; }

    CallRecorder recorder;
};

using TestAgent = RecordingAgent<agent::BaseAgent>;

// The shared agent with its sampling commands recorded.
class TestSharedAgent : public RecordingAgent<technology::shared::SharedAgent> {
public:
    explicit TestSharedAgent(int32_t technologyType = agent::BaseAgent::TECHNOLOGY_NATIVE)
        : RecordingAgent(technologyType) {}

    void startTransactionSampling(int32_t overheadPercentage, int64_t maximumAgeMicros) override;
    void stopTransactionSampling() override;
    void startAmbientSampling(int32_t intervalMicros) override;
    void stopAmbientSampling() override;
    void clearTransactionSamplingCache() override;
};

// Configuration options as name and value, applied in order over the defaults.
using AgentOptionList = std::vector<std::pair<std::string, std::string>>;

class LiveAgent : public technology::shared::SharedAgent {
public:
    // The configuration is made from options over the defaults, without the process
    // environment: "storage" is a scratch directory, "agentname" "live", the console level off,
    // the file level finest and "ctimeout" 1 second, unless options give them.
    explicit LiveAgent(const AgentOptionList& options, int32_t technologyType = TECHNOLOGY_NATIVE);
    // stop(), then the configuration goes.
    ~LiveAgent() override;

    // What a technology agent does first: openLogFile, logStartupInfo (technology "Test"),
    // collectRuntimeProperties. Returns openLogFile's status.
    apr_status_t prepare();
    // Registers on the instrumentation channel within the "wait" budget (without asking the
    // collectors for their peer list first) and starts its thread,
    // connects the event sender and starts the controller. True when the registration
    // succeeded; the channels exist either way.
    bool start();
    // shutdown(false), then stops and deletes the controller, the event sender and the
    // instrumentation client. Safe to call again.
    void stop();

    void startTransactionSampling(int32_t, int64_t) override {}
    void stopTransactionSampling() override {}
    void startAmbientSampling(int32_t) override {}
    void stopAmbientSampling() override {}
    void clearTransactionSamplingCache() override {}

    agent::Configuration& configuration() { return *ownedConfiguration_; }
    const testsupport::ScratchDirectory& scratch() const { return scratch_; }
    // The log file's content so far (flushed first); empty without file.
    std::string logText();
    // Lines of the log file holding fragment.
    int countLogLines(const std::string& fragment);

private:
    testsupport::ScratchDirectory scratch_{"qvlive"};
    std::unique_ptr<util::EnvironmentVariables> environment_;
    std::unique_ptr<agent::Configuration> ownedConfiguration_;
    bool stopped_ = false;
};

}  // namespace test
