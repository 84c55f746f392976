// The host agent service through its exported record: start, run and stop cycles, the
// collector's restart command, the stored options, and the host configuration file's answers.
// ctest-labels: threads
#include "technology/host/HostAgentService.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <string>
#include <vector>

#include "agent/Configuration.h"
#include "support/base/CollectorStandIn.h"
#include "technology/host/HostAgent.h"
#include "technology/sdk/SDKAgentTestSupport.h"

namespace {

using technology::host::HostAgentService;
using testsupport::CollectorStandIn;

// Launcher-style options: "name=value" strings with the log file in the scratch directory.
class HostOptions {
public:
    HostOptions() : setup_("qvhost") { add("logfile=" + setup_.scratch().file("agent.log")); }
    void add(const std::string& option) { setup_.add(option); }
    void collector(const CollectorStandIn& standIn) { setup_.collector(standIn); }
    // A fresh record holding these options; released by the caller.
    AgentService* service() {
        const char* const* argv = setup_.argv();
        return getHostAgentService(setup_.argc(), const_cast<char**>(argv));
    }
    std::string logText() const { return setup_.logText(); }
    const std::string& storage() const { return setup_.scratch().path(); }
    std::string configDirectory() const { return storage() + "/agent/conf"; }

private:
    sdktest::AgentSetup setup_;
};

// QV_STORAGE set for the lifetime of the object.
class StorageVariable {
public:
    explicit StorageVariable(const std::string& path) { setenv("QV_STORAGE", path.c_str(), 1); }
    ~StorageVariable() { unsetenv("QV_STORAGE"); }
};

// run on its own thread, as the launcher's service thread does.
std::future<int32_t> runAsync(AgentService* service) {
    return std::async(std::launch::async, [service] { return service->run(service->context); });
}

TEST(HostAgentServiceRecordTest, RecordAndCallsWithoutAgent) {
    EXPECT_EQ(32u, sizeof(AgentService));
    AgentService* service = getHostAgentService(0, nullptr);
    ASSERT_NE(nullptr, service);
    EXPECT_EQ(nullptr, service->context);
    // stop before any start: true, and run then has no agent to wait for.
    EXPECT_TRUE(service->stop(nullptr));
    EXPECT_EQ(0, service->run(nullptr));
    releaseHostAgentService(service);
    releaseHostAgentService(nullptr);
}

TEST(HostAgentServiceTest, StartRunStopWithTheLatestOptions) {
    CollectorStandIn standIn;
    ASSERT_TRUE(standIn.ready());
    HostOptions options;
    options.collector(standIn);
    options.add("agentname=first");
    AgentService* earlier = options.service();
    options.add("agentname=second");
    AgentService* service = options.service();  // replaces the stored options
    releaseHostAgentService(earlier);

    ASSERT_TRUE(service->start(service->context));
    technology::host::HostAgent* agent = HostAgentService::getCurrentAgent();
    ASSERT_NE(nullptr, agent);
    EXPECT_STREQ("second", agent->getConfiguration()->getAgentName().c_str());
    EXPECT_EQ(technology::sdk::SDKAgent::SUBTECHNOLOGY_HOST, agent->getSubTechnology());
    EXPECT_EQ(0u, agent->getMethodCount());  // the host agent keeps no method registry

    std::future<int32_t> run = runAsync(service);
    EXPECT_EQ(std::future_status::timeout, run.wait_for(std::chrono::milliseconds(300)));
    EXPECT_TRUE(service->stop(service->context));
    ASSERT_EQ(std::future_status::ready, run.wait_for(std::chrono::seconds(30)));
    EXPECT_EQ(0, run.get());
    EXPECT_EQ(nullptr, HostAgentService::getCurrentAgent());
    releaseHostAgentService(service);

    const std::string log = options.logText();
    EXPECT_NE(std::string::npos, log.find("Stopping HostAgent Service..."));
    EXPECT_NE(std::string::npos, log.find("HostAgent terminated, return code: 0"));
    EXPECT_NE(std::string::npos, log.find("Shutdown successful"));
}

TEST(HostAgentServiceTest, RestartCommandMakesRunReturn23AndTheNextCycleStartsAfresh) {
    CollectorStandIn standIn(R"({"channels": {"Controller": [{"commands": [{"command": 109, "delay": 0.5}]},
                                                            {"commands": []}]}})");
    ASSERT_TRUE(standIn.ready());
    HostOptions options;
    options.collector(standIn);
    AgentService* service = options.service();
    ASSERT_TRUE(service->start(service->context));
    std::future<int32_t> run = runAsync(service);
    ASSERT_EQ(std::future_status::ready, run.wait_for(std::chrono::seconds(60))) << standIn.record();
    EXPECT_EQ(HostAgentService::EXIT_RESTART, run.get());
    releaseHostAgentService(service);
    EXPECT_NE(std::string::npos, options.logText().find("HostAgent terminated, return code: 23"));

    // The launcher's next cycle: a new record, a new agent, a plain stop.
    service = options.service();
    ASSERT_TRUE(service->start(service->context));
    run = runAsync(service);
    EXPECT_TRUE(service->stop(service->context));
    ASSERT_EQ(std::future_status::ready, run.wait_for(std::chrono::seconds(30)));
    EXPECT_EQ(0, run.get());
    releaseHostAgentService(service);
}

// --- host configuration file -----------------------------------------------------------------

struct IniCase {
    const char* name;
    // Content of qvhostagent.ini; null: no file; "<dir>": a directory of that name.
    const char* content;
    std::vector<const char*> expectedLines;
    const char* expectedName;
};

class HostAgentIniTest : public ::testing::TestWithParam<IniCase> {};

TEST_P(HostAgentIniTest, ConfigurationFileProblemsAreLoggedAndStartGoesOn) {
    HostOptions options;
    options.add("server=127.0.0.1:1");
    options.add("wait=0");
    // The file is read before the options apply: the storage comes from the environment.
    StorageVariable storage(options.storage());
    std::filesystem::create_directories(options.configDirectory());
    const std::string ini = options.configDirectory() + "/qvhostagent.ini";
    if (GetParam().content != nullptr) {
        if (std::string(GetParam().content) == "<dir>") {
            std::filesystem::create_directories(ini);
        } else {
            ASSERT_TRUE(testsupport::writeWholeFile(ini, GetParam().content));
        }
    }

    AgentService* service = options.service();
    ASSERT_TRUE(service->start(service->context));
    technology::host::HostAgent* agent = HostAgentService::getCurrentAgent();
    ASSERT_NE(nullptr, agent);
    EXPECT_STREQ(GetParam().expectedName, agent->getConfiguration()->getAgentName().c_str());
    std::future<int32_t> run = runAsync(service);
    service->stop(service->context);
    ASSERT_EQ(std::future_status::ready, run.wait_for(std::chrono::seconds(30)));
    EXPECT_EQ(0, run.get());
    releaseHostAgentService(service);

    const std::string log = options.logText();
    for (const char* line : GetParam().expectedLines) {
        EXPECT_NE(std::string::npos, log.find(line)) << line << "\n" << log;
    }
    if (GetParam().expectedLines.empty()) {
        EXPECT_EQ(std::string::npos, log.find("SDKAgent::init:")) << log;
    }
}

const IniCase INI_CASES[] = {
    {"Missing", nullptr, {}, "host"},
    {"Valid", "name=rack7\ncollector=127.0.0.1:1\n", {}, "rack7"},
    {"WithoutCollector",
     "name=rack7\n",
     {"SDKAgent::init: Error in configuration: ", "SDKAgent::init: Parsed configuration:"},
     "rack7"},
    {"Unreadable", "<dir>", {"SDKAgent::init: Input/output error while reading configuration file '"}, "host"},
};
INSTANTIATE_TEST_SUITE_P(Files, HostAgentIniTest, ::testing::ValuesIn(INI_CASES),
                         [](const ::testing::TestParamInfo<IniCase>& info) { return std::string(info.param.name); });

}  // namespace
