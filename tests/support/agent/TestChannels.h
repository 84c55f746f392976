// Channels for tests over agent::Client, and an agent whose configuration they read: the agent
// is built from option pairs (storage in a scratch directory, no process environment) and logs
// every level to a file the test can read. For tests only.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "agent/Client.h"
#include "agent/Configuration.h"
#include "agent/InstrumentorClient.h"
#include "support/base/ScratchDirectory.h"
#include "support/agent/TestAgent.h"
#include "technology/shared/StandardEventSenderParts.h"
#include "util/EnvironmentVariables.h"
#include "util/Properties.h"

namespace testsupport {

using OptionList = std::vector<std::pair<std::string, std::string>>;

// An environment without variables.
class EmptyEnvironment : public util::EnvironmentVariables {
public:
    bool get(const char*, util::String&) override { return false; }
    bool getTemporaryDirectory(util::String&) override { return false; }
};

class ChannelAgent : public test::TestAgent {
public:
    // options are applied over the defaults; "storage" is set to a scratch directory unless
    // given. The log takes every level; event senders are built from the standard parts.
    explicit ChannelAgent(const OptionList& options, int32_t technologyType = TECHNOLOGY_NATIVE);
    ~ChannelAgent() override;

    agent::Configuration& configuration() { return *ownedConfiguration_; }
    // The channel the agent answers as its instrumentation channel (null for none). The agent
    // holds it as an InstrumentorClient pointer, which Client converts back to a Client without
    // adjustment: the channel's class must have agent::Client as its only base.
    void setInstrumentationChannel(agent::InstrumentorClient* channel);
    // What its event senders are built from from now on (null for none).
    void setEventSenderParts(const agent::communication::EventSenderParts* parts) { eventSenderParts_ = parts; }
    std::string logText();
    int countLogLines(const std::string& fragment);
    const ScratchDirectory& scratch() const { return scratch_; }

private:
    ScratchDirectory scratch_{"qvchannel"};
    EmptyEnvironment environment_;
    technology::shared::StandardEventSenderParts parts_;
    std::unique_ptr<agent::Configuration> ownedConfiguration_;
};

// A channel of the given kind with the base class's handshake.
class TestChannel : public agent::Client {
public:
    TestChannel(ChannelAgent& agent, int32_t kind) : Client(&agent, &agent.configuration()), kind_(kind) {}
    int32_t getChannelKind() override { return kind_; }

private:
    int32_t kind_;
};

// The instrumentation channel's end of the handshake as the collector stand-in speaks it: on
// a first connect the collector's timer answer (two int32), then the ticks (two int64), the
// final code and the collector's property set, read into collectorProperties.
class TestInstrumentationChannel : public agent::InstrumentorClient {
public:
    explicit TestInstrumentationChannel(ChannelAgent& agent);
    TestInstrumentationChannel(agent::BaseAgent& agent, agent::Configuration& configuration);
    int32_t getChannelKind() override { return CHANNEL_INSTRUMENTATION; }
    int32_t finishHandshake(int32_t reason) override;

    util::Properties collectorProperties;
};

}  // namespace testsupport
