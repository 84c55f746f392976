// Agents for tests: concrete agents over agent::BaseAgent and technology::shared::SharedAgent
// that connect nothing and record the calls later tests look at.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "agent/BaseAgent.h"
#include "technology/shared/SharedAgent.h"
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

// Provides the operations the agent base leaves to technology agents; none creates a channel,
// an environment or performance counters (they answer null).
template <typename Base>
class RecordingAgent : public Base {
public:
    explicit RecordingAgent(int32_t technologyType = agent::BaseAgent::TECHNOLOGY_NATIVE)
        : Base(technologyType, nullptr) {}

    bool isTscEnabled() override { return false; }
    technology::shared::Environment* getEnvironment() override { return nullptr; }
    agent::InstrumentorClient* createInstrumentorClient() override { return nullptr; }
    agent::Controller* createController() override { return nullptr; }
    agent::communication::EventSender* createEventSender() override { return nullptr; }
    void setCommunicationEnabled(bool enabled) override {
        recorder.record(std::string("setCommunicationEnabled(") + (enabled ? "true" : "false") + ")");
    }
    void shutdown(bool afterFork) override {
        recorder.record(std::string("shutdown(") + (afterFork ? "true" : "false") + ")");
    }
    void shutdownMetrics() override { recorder.record("shutdownMetrics()"); }
    // Recorded, then the base's calibration.
    bool calibrateTimeProvider(int32_t timerKind, int32_t value) override {
        recorder.record("calibrateTimeProvider(" + std::to_string(timerKind) + "," +
                        std::to_string(value) + ")");
        return Base::calibrateTimeProvider(timerKind, value);
    }
    // Recorded with the options' text form.
    void updateOptions(util::Properties* options) override {
        recorder.record(std::string("updateOptions(") +
                        (options != nullptr ? options->toString().c_str() : "null") + ")");
    }
    void logStartupInfo(const char* technology) override {
        recorder.record(std::string("logStartupInfo(") + (technology != nullptr ? technology : "null") + ")");
    }
    agent::PerformanceCounters* getPerformanceCounters() override { return nullptr; }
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

}  // namespace test
