// The fixture of the broker agent's flow tests: the agent in the test program, registered with
// a scene's test broker, started and connected to the collector stand-in; and the readers of the
// stand-in's event lines those tests share.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "support/base/CollectorStandIn.h"
#include "support/base/Eventually.h"
#include "support/broker/BrokerScene.h"
#include "technology/wsmb/MBAgent.h"

namespace testsupport::broker {

// A text field's text of an event line.
inline std::string eventText(const std::string& line, const std::string& key) {
    return CollectorStandIn::text(CollectorStandIn::field(line, key));
}

// The text of a path start's text field (key: "text", or "tagInfo" of a root path).
inline std::string pathText(const std::string& line, const std::string& key) {
    return CollectorStandIn::text(CollectorStandIn::field(CollectorStandIn::field(line, key), "text"));
}

class ConnectedBrokerAgent : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(standIn.ready()) << standIn.output();
        scene = std::make_unique<BrokerScene>("127.0.0.1:" + std::to_string(standIn.port()));
        technology::wsmb::initializeUserExits();
        agent = technology::wsmb::getAgent();
        ASSERT_NE(nullptr, agent);
        agent->lazyInit();
        ASSERT_TRUE(testsupport::eventually([this] { return agent->canSendEvents() && agent->isCapturing(); }))
            << standIn.record();
    }

    void TearDown() override {
        if (technology::wsmb::getAgent() != nullptr) technology::wsmb::terminateUserExits();
    }

    // The agent's log so far.
    std::string log() {
        agent->getLog()->flush();
        return scene->agentLog();
    }

    CollectorStandIn standIn;
    std::unique_ptr<BrokerScene> scene;
    technology::wsmb::MBAgent* agent = nullptr;
};

}  // namespace testsupport::broker
