// What a broker agent needs around it in a test: the driver, a scratch directory with the
// agent's storage and the broker's work path (MQSI_WORKPATH), and the agent's settings in the
// environment (collector, storage, no bootstrap, console off), all put back afterwards. For tests
// only.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "support/base/ScopedVariable.h"
#include "support/base/ScratchDirectory.h"
#include "support/broker/BrokerDriver.h"

namespace testsupport::broker {

class BrokerScene {
public:
    // collector: "host:port"; the default has nothing listening.
    explicit BrokerScene(const std::string& collector = "127.0.0.1:1");

    std::string storage() const { return scratch_.file("storage"); }
    std::string workPath() const { return scratch_.file("work"); }
    const ScratchDirectory& scratch() const { return scratch_; }
    // Every broker agent log file of the storage, concatenated.
    std::string agentLog() const;
    // A flow MQInput "In" -> Compute "Compute" -> MQOutput "Out" (an output node).
    Flow simpleFlow();
    // Trees of a small message (a few headers and a body).
    static std::unique_ptr<MessageTrees> sampleTrees();

    BrokerDriver driver;

private:
    ScratchDirectory scratch_{"qvwsmb"};
    std::vector<std::unique_ptr<ScopedVariable>> variables_;
};

}  // namespace testsupport::broker
