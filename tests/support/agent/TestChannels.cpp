/*
 * Provides an agent built from option pairs that logs to a scratch file, and an instrumentation
 * channel that plays the client's side of the handshake itself. The channel takes its
 * configuration from the agent, or from a separate argument when the agent is of another class.
 * Properties received in the handshake stay in collectorProperties for the test to look at.
 */
#include "support/agent/TestChannels.h"

#include <fstream>
#include <sstream>

#include "util/Log.h"
#include "util/SocketConnection.h"

namespace testsupport {

ChannelAgent::ChannelAgent(const OptionList& options, int32_t technologyType) : test::TestAgent(technologyType) {
    // The log is set up before the configuration, which is constructed over it.
    log_->setConsoleLevel(util::Log::NONE);
    log_->setFileLevel(util::Log::FINEST);
    log_->setFile(false, scratch_.file("agent.log").c_str(), 100000000, false, true);
    ownedConfiguration_.reset(new agent::Configuration(log_, "qvagentcore"));
    ownedConfiguration_->setEnvironment(&environment_);
    util::Properties properties(nullptr, true);
    properties.put("storage", scratch_.path().c_str());
    for (const auto& option : options) properties.put(option.first.c_str(), option.second.c_str());
    ownedConfiguration_->applyOptions(properties, false);
    configuration_ = ownedConfiguration_.get();
    eventSenderParts_ = &parts_;
}

ChannelAgent::~ChannelAgent() {
    // The file lives in the scratch directory, which goes before the agent's base.
    log_->closeFile();
    // The channel belongs to the test and the configuration to a member that is destroyed before
    // the base, so neither pointer may remain.
    instrumentorClient_ = nullptr;
    configuration_ = nullptr;
}

void ChannelAgent::setInstrumentationChannel(agent::InstrumentorClient* channel) {
    instrumentorClient_ = channel;
}

std::string ChannelAgent::logText() {
    // Brings pending output into the file before it is read.
    log_->flush();
    return readWholeFile(log_->getFileName().c_str());
}

int ChannelAgent::countLogLines(const std::string& fragment) {
    std::istringstream lines(logText());
    int count = 0;
    for (std::string line; std::getline(lines, line);) {
        if (line.find(fragment) != std::string::npos) ++count;
    }
    return count;
}

TestInstrumentationChannel::TestInstrumentationChannel(ChannelAgent& agent)
    : TestInstrumentationChannel(agent, agent.configuration()) {}

TestInstrumentationChannel::TestInstrumentationChannel(agent::BaseAgent& agent, agent::Configuration& configuration)
    : InstrumentorClient(&agent, &configuration), collectorProperties(nullptr, true) {}

int32_t TestInstrumentationChannel::finishHandshake(int32_t reason) {
    util::SocketConnection* connection = getConnection();
    // Only a first connect has two leading integers to read, and their values are dropped. For any
    // other reason the peer must not send them, or the later reads would be out of step.
    if (reason == REASON_FIRST_CONNECT) {
        connection->readInt();
        connection->readInt();
    }
    connection->writeLong(1000000);
    connection->writeLong(1);
    // The peer answers only what has reached it, so the two longs must leave the buffer before
    // readInt waits for the response.
    connection->flush();
    handleHandshakeResponse(connection->readInt());
    return readProperties(collectorProperties);
}

}  // namespace testsupport
