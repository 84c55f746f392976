// A test agent whose log is a capture and whose configuration (with its debug flags) is the
// test's own, for components that read both through the agent. For tests only.
#pragma once

#include "agent/Configuration.h"
#include "agent/DebugFlags.h"
#include "support/base/LogCapture.h"
#include "support/agent/TestAgent.h"

namespace testsupport {

class MetricsTestAgent : public test::TestAgent {
public:
    MetricsTestAgent() : ownConfiguration_(capture_.get(), "qvagentcore") {
        ownLog_ = log_;
        log_ = capture_.get();
        test::TestAgent::configuration_ = &ownConfiguration_;
    }
    ~MetricsTestAgent() override {
        log_ = ownLog_;
        test::TestAgent::configuration_ = nullptr;
    }

    LogCapture& capture() { return capture_; }
    agent::DebugFlags& flags() { return *ownConfiguration_.getDebugFlags(); }

private:
    LogCapture capture_;
    agent::Configuration ownConfiguration_;
    util::Log* ownLog_ = nullptr;
};

}  // namespace testsupport
