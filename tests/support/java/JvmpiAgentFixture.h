// A test case over the JVMPI agent core loaded through the JvmpiDriver on the embedded JVM: the
// agent's log in a scratch storage, the collector given or unreachable, and the agent deleted
// when the case ends (before its driver), so that every case of a program starts a new agent.
// For tests only.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "support/base/CollectorStandIn.h"
#include "support/java/EmbeddedJvm.h"
#include "support/java/JvmpiDriver.h"
#include "support/base/LogCapture.h"
#include "support/base/ScratchDirectory.h"
#include "technology/java/JavaAgent.h"
#include "technology/java/jvmpi/JvmpiAgent.h"
#include "util/Log.h"

namespace testsupport {

class JvmpiAgentFixture : public ::testing::Test {
protected:
    using JvmpiAgent = technology::java::jvmpi::JvmpiAgent;

    void SetUp() override { ASSERT_NE(nullptr, EmbeddedJvm::vm()) << EmbeddedJvm::error(); }
    void TearDown() override { unload(); }

    // The options for a collector at port (0: none reachable) and extra items.
    std::string options(int port, const std::string& extra = "") const {
        std::string text = "server=127.0.0.1:" + std::to_string(port == 0 ? 1 : port) +
                           ",wait=" + (port == 0 ? "0" : "10") + ",storage=" + storage_.path() +
                           ",agentname=jvmpitest,loglevelcon=off,loglevelfile=finest";
        return extra.empty() ? text : text + "," + extra;
    }
    // JVM_OnLoad through the driver; the agent it made (null when none).
    jint load(int port, const std::string& extra = "") {
        const jint result = driver().load(options(port, extra));
        agent_ = JvmpiAgent::getInstance();
        return result;
    }
    // Deletes the agent (shut down first), then the driver.
    void unload() {
        if (agent_ != nullptr) {
            agent_->shutdown();
            delete agent_;
            agent_ = nullptr;
        }
        driver_.reset();
    }
    JvmpiDriver& driver() {
        if (driver_ == nullptr) driver_ = std::make_unique<JvmpiDriver>();
        return *driver_;
    }
    JvmpiAgent* agent() const { return agent_; }
    // Everything the agent logged so far.
    std::string logText() const {
        if (agent_ == nullptr || agent_->getLog() == nullptr) return "";
        agent_->getLog()->flush();
        return readWholeFile(agent_->getLog()->getFileName().c_str());
    }
    bool logged(const std::string& fragment) const { return logText().find(fragment) != std::string::npos; }
    int countLogged(const std::string& fragment) const {
        const std::string text = logText();
        int n = 0;
        for (size_t at = text.find(fragment); at != std::string::npos; at = text.find(fragment, at + 1)) ++n;
        return n;
    }

private:
    ScratchDirectory storage_{"qvjvmpi"};
    std::unique_ptr<JvmpiDriver> driver_;
    JvmpiAgent* agent_ = nullptr;
};

// The machine checks over a bare agent (its configuration only, no collector, no threads) whose
// system properties the case gives; its log in a scratch file.
class JvmpiCheckFixture : public ::testing::Test {
protected:
    using JvmpiAgent = technology::java::jvmpi::JvmpiAgent;

    void SetUp() override { ASSERT_NE(nullptr, EmbeddedJvm::vm()) << EmbeddedJvm::error(); }
    // A property given with a null value is missing.
    std::unique_ptr<JvmpiAgent> agentWith(const std::string& options,
                                          const std::vector<std::pair<const char*, const char*>>& properties) {
        auto agent = std::make_unique<JvmpiAgent>();
        EXPECT_EQ(
            0, agent->initConfiguration(technology::java::JavaAgent::INTERFACE_JVMPI, driver_.vm(), options.c_str()));
        LogCapture::writeEverythingTo(*agent->getLog(), logs_.file("agent" + std::to_string(++agents_) + ".log"));
        log_ = agent->getLog();
        for (const auto& p : properties) agent->setPropertyOverride(p.first, p.second);
        return agent;
    }
    // What the last agent logged (while it lives).
    std::string logText() {
        log_->flush();
        return readWholeFile(log_->getFileName().c_str());
    }

private:
    JvmpiDriver driver_;
    ScratchDirectory logs_{"qvjvmpicheck"};
    int agents_ = 0;
    util::Log* log_ = nullptr;
};

}  // namespace testsupport
