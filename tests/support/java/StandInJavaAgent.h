// A test Java agent whose instrumentation channel is a plain test channel to the collector
// stand-in, connected (with instrumentation enabled) so that a Java controller can open its
// channel there. For tests only; the main thread connects and disconnects.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "support/agent/TestChannels.h"
#include "support/java/TestJavaAgent.h"

namespace testsupport {

class CollectorStandIn;

class StandInJavaAgent : public TestJavaAgent {
public:
    ~StandInJavaAgent() override;

    agent::InstrumentorClient* getInstrumentorClient() override { return channel_.get(); }

    // Configures the collector and agent name and connects the instrumentation channel; the
    // stand-in's output on failure.
    ::testing::AssertionResult connectTo(const CollectorStandIn& standIn, const std::string& agentName);
    // Logs the channel off (also done at destruction).
    void disconnect();

private:
    std::unique_ptr<TestInstrumentationChannel> channel_;
};

}  // namespace testsupport
