// An owner of agent::Agent for tests: the agent made from option pairs (storage in a scratch
// directory, no process environment, every level to its log file), its eight collector
// notifications recorded with the thread they ran on, and sensor-state callbacks that record the
// states they receive. The peer-list query is left out, so that a test's collector stays the
// agent's. For tests only.
#pragma once

#include <apr_file_info.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "agent/Agent.h"
#include "agent/Chainlet.h"
#include "support/base/ScratchDirectory.h"
#include "support/agent/TestAgent.h"
#include "support/agent/TestChannels.h"

namespace testsupport {

// A chainlet key over a text's bytes.
class TextKey : public agent::ChainletId {
public:
    explicit TextKey(std::string text) : text_(std::move(text)) {}
    const void* getBytes() const override { return text_.data(); }
    int32_t getLength() const override { return static_cast<int32_t>(text_.size()); }
    ChainletId* clone() const override { return new TextKey(text_); }

private:
    std::string text_;
};

// Polls condition every 50 ms until it holds; false once seconds have passed without.
bool waitUntil(int seconds, const std::function<bool()>& condition);

class ClassicTestAgent : public agent::Agent {
public:
    // options go over the defaults: "storage" a scratch directory, "agentname" "classic", the
    // console level off, the file level finest, "ctimeout" 1 second, "wait" 5 seconds.
    explicit ClassicTestAgent(const OptionList& options, const char* subTechnology = nullptr);
    // shutdownChannels when initialize ran, then the agent goes.
    ~ClassicTestAgent() override;

    agent::Configuration* createConfiguration() override;
    agent::InstrumentorClient* createInstrumentorClient() override;
    agent::Controller* createController() override;
    // True for files whose name contains includedName (when set).
    bool includeLogFile(const apr_finfo_t& fileInfo) override;
    // Counts into chainletsMade and calls beforeChainletMade (when set), then the agent's.
    agent::Chainlet* createChainlet(const agent::ChainletId* key, int32_t subAgentId) override;
    // fixedTimestamp when it is not 0, else the agent's.
    int64_t getTimestamp() override;
    // Records "reconnected(pending)" or "reconnected(none)", then the agent's recovery.
    void onEventChannelReconnected() override;
    // The agent's, handed to prepareEventSender (when set) before its threads start.
    agent::communication::EventSender* createEventSender() override;

    // initialize with a flag that never aborts; remembered for the destructor.
    bool start();
    // Sets every notification to record "name(arguments)" into calls.
    void recordNotifications();
    // The sensor types (0-terminated) whose states the recording callback receives.
    void recordSensorStates(const int32_t* sensorTypeIds);

    // Whether every notification so far ran on the "controller" thread (the thread the
    // controller started for its command loop).
    bool notificationsOnControllerThread() const { return offControllerThread_.load() == 0; }
    std::string logText();
    const ScratchDirectory& scratch() const { return scratch_; }

    test::CallRecorder calls;
    // "sensor(id,state)" per sensor-state callback.
    test::CallRecorder sensorStates;
    test::CallRecorder eventChannelReconnects;
    std::string includedName;
    // The no-operation notification answers with the controller's time, as an owner must.
    std::atomic<bool> noopAnswers{true};
    std::atomic<int> chainletsMade{0};
    // Set before the threads that make chainlets start.
    std::function<void()> beforeChainletMade;
    // The owner's own time, as the mainframe agent has one.
    std::atomic<int64_t> fixedTimestamp{0};
    // Set before start: sees the event sender before its threads run (a test clock, say).
    std::function<void(agent::communication::EventSender&)> prepareEventSender;

private:
    class RecordingController;

    void noteThread();

    ScratchDirectory scratch_{"qvclassic"};
    EmptyEnvironment environment_;
    OptionList options_;
    bool started_ = false;
    std::atomic<std::thread::id> controllerThread_{};
    std::atomic<int> offControllerThread_{0};
};

}  // namespace testsupport
