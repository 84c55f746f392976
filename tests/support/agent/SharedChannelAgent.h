// A shared technology agent for tests of the channels and checks it drives: built from option
// pairs like ChannelAgent (storage in a scratch directory, no process environment), logging every
// level to a file the test reads; its instrumentation client, event sender and environment are
// the test's. For tests only.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "agent/Configuration.h"
#include "support/base/ScratchDirectory.h"
#include "support/agent/TestAgent.h"
#include "support/agent/TestChannels.h"
#include "technology/shared/SharedAgent.h"

namespace testsupport {

class SharedChannelAgent : public test::RecordingAgent<technology::shared::SharedAgent> {
public:
    // Makes the agent's configuration over its log (a technology's own configuration class).
    using ConfigurationMaker = std::function<std::unique_ptr<agent::Configuration>(util::Log* log)>;

    explicit SharedChannelAgent(const OptionList& options = {});
    // With the technology type and the configuration that make gives.
    SharedChannelAgent(const OptionList& options, int32_t technologyType, const ConfigurationMaker& make);
    ~SharedChannelAgent() override;

    technology::shared::Environment* getEnvironment() override { return environment_; }

    agent::Configuration& configuration() { return *ownedConfiguration_; }
    // Not owned; null for none.
    void setInstrumentationChannel(agent::InstrumentorClient* channel) { instrumentorClient_ = channel; }
    void setEventSender(agent::communication::EventSender* sender) { eventSender_ = sender; }
    void setEnvironment(technology::shared::Environment* environment) { environment_ = environment; }

    std::string logText();
    int countLogLines(const std::string& fragment);

private:
    ScratchDirectory scratch_{"qvshared"};
    EmptyEnvironment variables_;
    std::unique_ptr<agent::Configuration> ownedConfiguration_;
    technology::shared::Environment* environment_ = nullptr;
};

}  // namespace testsupport
