#include "support/java/StandInJavaAgent.h"

#include <gtest/gtest.h>

#include "support/base/CollectorStandIn.h"
#include "technology/java/JavaConfiguration.h"

namespace testsupport {

StandInJavaAgent::~StandInJavaAgent() { disconnect(); }

::testing::AssertionResult StandInJavaAgent::connectTo(const CollectorStandIn& standIn, const std::string& agentName) {
    const std::string options = "collector=127.0.0.1:" + std::to_string(standIn.port()) + ",agentname=" + agentName +
                                ",ctimeout=5,sotimeout=10";
    if (!getJavaConfiguration()->parseOptionString(options.c_str())) {
        return ::testing::AssertionFailure() << "options refused: " << options;
    }
    channel_.reset(new TestInstrumentationChannel(*this, *getJavaConfiguration()));
    if (channel_->connect(agent::Client::REASON_FIRST_CONNECT) != 0) {
        // A failed connect leaves no channel behind, so getInstrumentorClient gives null and a
        // later disconnect does nothing.
        channel_.reset();
        return ::testing::AssertionFailure() << standIn.output();
    }
    setInstrumentationState(0);
    return ::testing::AssertionSuccess();
}

void StandInJavaAgent::disconnect() {
    if (channel_ == nullptr) return;
    // The member is already null while logOff runs, so a repeated disconnect returns early; the
    // channel is destroyed when this scope ends.
    std::unique_ptr<TestInstrumentationChannel> channel(std::move(channel_));
    channel->logOff(false);
}

}  // namespace testsupport
