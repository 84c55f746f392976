/*
 * Checks that the owner passes the agent's debug flags and time provider on to the host metrics,
 * and that metrics created for an agent measure the running machine.
 */
#include "agent/HostMetricsOwner.h"

#include <gtest/gtest.h>

#include <memory>

#include "agent/Configuration.h"
#include "agent/DebugFlags.h"
#include "support/agent/TestAgent.h"
#include "util/HostMetrics.h"
#include "util/TimeProvider.h"

namespace {

// An agent whose configuration the test sets.
class ConfiguredAgent : public test::TestAgent {
public:
    // Stores the bare pointer, so the configuration has to outlive its use by the agent.
    void setConfiguration(agent::Configuration* configuration) { configuration_ = configuration; }
};

TEST(HostMetricsOwnerTest, ReadsTheAgentsFlagsAtEveryCall) {
    ConfiguredAgent agent;
    agent::HostMetricsOwner owner(&agent);
    EXPECT_FALSE(owner.isDebugEnabled()) << "no configuration yet";
    EXPECT_FALSE(owner.isNetworkDriveMonitoringEnabled());

    agent::Configuration configuration(agent.getLog(), "qvagentcore");
    agent.setConfiguration(&configuration);
    // The flags change after the owner was built, so a copy taken in its constructor would fail
    // these checks.
    configuration.getDebugFlags()->debugHostMetricsNative.set(true);
    EXPECT_TRUE(owner.isDebugEnabled());
    EXPECT_FALSE(owner.isPassTraceEnabled());
    configuration.getDebugFlags()->debugWindowsHostMetricsNative.set(true);
    EXPECT_TRUE(owner.isPassTraceEnabled());
    EXPECT_EQ(agent.getTimeProvider(), owner.getTimeProvider());
    // The configuration is declared after the agent and destroyed first, so the agent must let go
    // of it here.
    agent.setConfiguration(nullptr);
}

TEST(HostMetricsOwnerTest, CreateMeasuresTheRunningHost) {
    EXPECT_EQ(nullptr, util::HostMetrics::create(nullptr));
    ConfiguredAgent agent;
    agent.getTimeProvider()->select(util::TimeProvider::TIMER_STANDARD, -1);
    std::unique_ptr<util::HostMetrics> metrics(util::HostMetrics::create(&agent));
    ASSERT_NE(nullptr, metrics);
    metrics->collectMetrics();
    // Figures vary by machine, so the checks ask only for values above zero.
    int64_t total = 0, available = 0, used = 0;
    EXPECT_TRUE(metrics->getMemory(total, available, used));
    EXPECT_GT(total, 0);
    EXPECT_GT(metrics->getTimeStamp(), 0);
}

}  // namespace
