// The master's service host on its own: the start-up against a port another process holds (a
// bounded number of attempts, the segment never touched), the export without an argument, and the
// scan of the shared counter for reports that sub-agents counted but never delivered.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include <qvwsagent.h>

#include "support/base/BuildPaths.h"
#include "support/base/ScratchDirectory.h"
#include "technology/webserver/foundation/WebserverAgentPaths.h"
#include "technology/webserver/foundation/WebserverDebugFlags.h"
#include "util/Log.h"
#include "wsmaster/LogCreator.h"
#include "wsmaster/WebserverAgentHostImpl.h"

namespace {

using agent::wsmaster::WebserverAgentHostImpl;

// A UDP socket bound to 127.0.0.1 on a free port, held until destruction.
class HeldPort {
public:
    HeldPort() : fd_(socket(AF_INET, SOCK_DGRAM, 0)) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
        socklen_t length = sizeof address;
        getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
    }
    ~HeldPort() { close(fd_); }
    int port() const { return port_; }

private:
    int fd_;
    int port_ = 0;
};

// An agent tree: <root>/lib the agent path, the ini in <root>/conf, the log in <root>/log.
struct Tree {
    explicit Tree(int port) {
        std::filesystem::create_directories(scratch.file("lib"));
        std::filesystem::create_directories(scratch.file("conf"));
        std::ofstream ini(scratch.file("conf/qvwsagent.ini"));
        ini << "name=wsmaster\nport=" << port << "\nlogfilepath=" << scratch.file("log") << "\nloglevel=finest\n";
    }
    std::string logText() const {
        std::string text;
        for (const auto& entry : std::filesystem::directory_iterator(scratch.file("log"))) {
            text += testsupport::readWholeFile(entry.path());
        }
        return text;
    }
    testsupport::ScratchDirectory scratch{"qvwshost"};
};

// A port that was free a moment ago.
int freeUdpPort() { return HeldPort().port(); }

std::unique_ptr<WebserverAgentHostImpl> makeHost() {
    return std::make_unique<WebserverAgentHostImpl>(std::make_unique<agent::wsmaster::LogCreatorImpl>("qvwsagent.exe"));
}

bool initialize(WebserverAgentHostImpl& host, const Tree& tree) {
    technology::ws::WebserverAgentPathsImpl paths{util::String()};
    paths.setAgentPath(util::String(tree.scratch.file("lib").c_str()));
    char program[] = "qvwsagent";
    char* argv[] = {program, nullptr};
    return host.initialize(paths, 1, argv);
}

class StartupSettingsScope {
public:
    explicit StartupSettingsScope(const WebserverAgentHostImpl::StartupSettings& settings) {
        WebserverAgentHostImpl::setStartupSettings(settings);
    }
    ~StartupSettingsScope() { WebserverAgentHostImpl::setStartupSettings(WebserverAgentHostImpl::StartupSettings()); }
};

TEST(WebserverAgentHostStart, ABusyPortFailsAfterTheAttemptsWithoutTouchingTheSegment) {
    HeldPort held;
    Tree tree(held.port());
    WebserverAgentHostImpl::StartupSettings settings;
    settings.listenerAttempts = 30;
    settings.listenerRetryMicros = 10000;
    settings.installCrashHandler = false;
    StartupSettingsScope scope(settings);
    auto host = makeHost();
    const auto begin = std::chrono::steady_clock::now();
    EXPECT_FALSE(initialize(*host, tree));
    // 29 waits of 10 ms lie between the 30 attempts.
    EXPECT_GE(std::chrono::steady_clock::now() - begin, std::chrono::milliseconds(290));
    host.reset();
    const std::string log = tree.logText();
    const std::string port = std::to_string(held.port());
    const std::string warning =
        "Could not create UDP socket on port " + port + ". Is another agent running? Retrying for 1 seconds...";
    const size_t first = log.find(warning);
    EXPECT_NE(first, std::string::npos) << log;
    EXPECT_EQ(log.find(warning, first + 1), std::string::npos) << "warned more than once:\n" << log;
    EXPECT_NE(
        log.find("Error while opening UDP socket: Could not create UDP socket on port " + port + " after 1 seconds."),
        std::string::npos)
        << log;
    EXPECT_FALSE(std::filesystem::exists(tree.scratch.file("conf/quorVanelWebServerSharedMemory")));
}

TEST(WebserverAgentHostStart, AFreePortAttachesTheDefaultSegmentInTheConfigurationDirectory) {
    WebserverAgentHostImpl::StartupSettings settings;
    settings.installCrashHandler = false;
    StartupSettingsScope scope(settings);
    Tree tree(freeUdpPort());
    auto host = makeHost();
    ASSERT_TRUE(initialize(*host, tree)) << tree.logText();
    EXPECT_TRUE(std::filesystem::exists(tree.scratch.file("conf/quorVanelWebServerSharedMemory")));
    EXPECT_EQ(std::string(host->getConfigurationFilePath().c_str()), tree.scratch.file("conf/qvwsagent.ini"));
    EXPECT_EQ(std::string(host->getSharedMemoryName().c_str()),
              tree.scratch.file("conf/quorVanelWebServerSharedMemory"));
}

TEST(WebserverAgentHostExport, WithoutArgumentsThereIsNoAgentPathAndNoService) {
    void* library = dlopen(QV_WS_AGENT_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(library, nullptr) << dlerror();
    auto get = reinterpret_cast<AgentService* (*)(int32_t, char**)>(dlsym(library, "getWebserverAgentService"));
    auto release = reinterpret_cast<void (*)(AgentService*)>(dlsym(library, "releaseWebserverAgentService"));
    ASSERT_NE(get, nullptr);
    ASSERT_NE(release, nullptr);
    EXPECT_EQ(get(0, nullptr), nullptr);
    release(nullptr);
    dlclose(library);
}

// The skipped-event scan against a host started on a free port.
class SkippedEventScan : public ::testing::Test {
protected:
    void SetUp() override {
        WebserverAgentHostImpl::StartupSettings settings;
        settings.installCrashHandler = false;
        WebserverAgentHostImpl::setStartupSettings(settings);
        tree_.reset(new Tree(freeUdpPort()));
        host_ = makeHost();
        ASSERT_TRUE(initialize(*host_, *tree_)) << tree_->logText();
    }
    void TearDown() override {
        technology::ws::WebserverDebugFlags::reset();
        host_.reset();
        WebserverAgentHostImpl::setStartupSettings(WebserverAgentHostImpl::StartupSettings());
    }
    // A sub-agent finishes a record: the next shared-counter value.
    int32_t draw() { return host_->getConfigurationHost()->nextSharedCounter(); }
    void setFlag(bool on) {
        technology::ws::WebserverDebugFlags::set(technology::ws::WebserverDebugFlags::DEBUG_SKIPPED_EVENTS, on);
    }

    std::unique_ptr<Tree> tree_;
    std::unique_ptr<WebserverAgentHostImpl> host_;
};

TEST_F(SkippedEventScan, WithTheFlagOffNothingIsEverPending) {
    setFlag(false);
    for (int i = 0; i < 5; ++i) draw();
    host_->logQueueStatistics(true);
    EXPECT_EQ(host_->getPendingCount(), 0u);
}

TEST_F(SkippedEventScan, StartsAtTheCounterWhenTheFlagTurnsOnAndMatchesReportsBothWays) {
    for (int i = 0; i < 5; ++i) draw();
    setFlag(true);
    host_->logQueueStatistics(true);
    // What was drawn before the flag turned on is not waited for.
    EXPECT_EQ(host_->getPendingCount(), 0u);
    const int32_t a = draw();
    const int32_t b = draw();
    const int32_t c = draw();
    // b's report arrives before the scan sees b.
    EXPECT_FALSE(host_->removePendingValue(b));
    host_->addNonPendingValue(b);
    host_->logQueueStatistics(false);
    EXPECT_EQ(host_->getPendingCount(), 2u);
    // a's and c's reports arrive after the scan.
    EXPECT_TRUE(host_->removePendingValue(a));
    EXPECT_TRUE(host_->removePendingValue(c));
    EXPECT_EQ(host_->getPendingCount(), 0u);
    // b is never reported as pending again.
    host_->logQueueStatistics(true);
    EXPECT_EQ(host_->getPendingCount(), 0u);
}

}  // namespace
