// ctest-labels: threads fork
// The tests' engine with the bootstrap library as its extension: the bootstrap picks the agent
// build of the engine's version and thread safety among the eight in the tree, tells it that it
// was bootstrapped, and requests run through it; the sub-agent so loaded registers with the real
// master, run as qvwsagent, as command line, as CGI and as the FastCGI pool; a shared segment that
// a master of another layout wrote costs a log line and leaves the sub-agent apart from it, never
// the engine's start.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "support/ZendDriver/PhpInstallation.h"
#include "support/base/BackgroundChild.h"
#include "support/base/BuildPaths.h"
#include "support/base/CollectorStandIn.h"
#include "support/base/Eventually.h"
#include "support/base/HttpGet.h"
#include "support/base/Sanitizers.h"
#include "support/ws/ReportReceiver.h"
#include "technology/webserver/config/WebserverConfigurationHost.h"
#include "util/BuildInfo.h"

namespace {

using testsupport::php::Loading;
using testsupport::php::PhpInstallation;
using Host = technology::ws::config::WebserverConfigurationHost;

const char* const SCRIPT = "call qvphpagent_entered hi\nnew qvExtClass\necho done\n";
const std::vector<std::string> FLAGGED = {"-d", "qvphpagent.useAgentForCmdLine=1"};

// The word at offset of the segment file; false when it cannot be read or written.
bool writeWord(const std::string& segment, uint32_t offset, uint32_t value) {
    const int fd = open(segment.c_str(), O_WRONLY);
    const bool written = fd >= 0 && pwrite(fd, &value, sizeof value, offset) == static_cast<ssize_t>(sizeof value);
    if (fd >= 0) close(fd);
    return written;
}
bool readWord(const std::string& segment, uint32_t offset, uint32_t& value) {
    const int fd = open(segment.c_str(), O_RDONLY);
    const bool read = fd >= 0 && pread(fd, &value, sizeof value, offset) == static_cast<ssize_t>(sizeof value);
    if (fd >= 0) close(fd);
    return read;
}

std::vector<std::string> with(std::vector<std::string> arguments, const std::vector<std::string>& more) {
    arguments.insert(arguments.end(), more.begin(), more.end());
    return arguments;
}

TEST(PhpBootstrapDriverTest, TheBootstrapLoadsTheBuildOfTheEngineAndRequestsRunThroughIt) {
    const struct {
        int version;
        bool threadSafe;
        const char* api;  // the engine's module API number
    } rows[] = {
        {53, false, "20090626"}, {53, true, "20090626"}, {54, false, "20100525"}, {54, true, "20100525"},
        {55, false, "20121212"}, {55, true, "20121212"}, {56, false, "20131226"}, {56, true, "20131226"},
    };
    for (const auto& row : rows) {
        const std::string name = testsupport::php::libraryName(row.version, row.threadSafe);
        SCOPED_TRACE(name);
        testsupport::ReportReceiver receiver;
        PhpInstallation php(row.version, row.threadSafe, receiver.port(), Loading::BOOTSTRAP);
        const testsupport::ChildResult result = php.run(with({"--script", php.script("index.php", SCRIPT)}, FLAGGED));
        EXPECT_EQ(result.exitStatus, 0) << result.output;
        // The engine took the record: its API number, thread safety and build id are the engine's.
        const std::string api = row.api;
        const std::string taken = "module qvphpagent api=" + api + " zts=" + (row.threadSafe ? "1" : "0") +
                                  " build=API" + api + (row.threadSafe ? ",TS," : ",NTS,") +
                                  (row.version >= 55 ? "VC11" : "VC9") + " version=";
        const std::vector<std::string> modules = php.recorded("module");
        ASSERT_EQ(modules.size(), 1u) << php.record();
        EXPECT_EQ(modules[0].rfind(taken, 0), 0u) << modules[0];
        EXPECT_TRUE(php.recorded("refused").empty()) << php.record();
        EXPECT_EQ(php.recorded("startup"), std::vector<std::string>{"startup 0"}) << php.record();
        EXPECT_EQ(php.recorded("class qvExtClass").size(), 1u) << php.record();
        EXPECT_NE(result.output.find("passed string: hi\n"), std::string::npos) << result.output;
        EXPECT_NE(result.output.find("done"), std::string::npos) << result.output;

        const std::string log = php.bootstrapLog();
        const std::string version = testsupport::php::versionText(row.version);
        EXPECT_NE(log.find("bootstrap: Detected PHP version " + version + ".x: Zend Engine v2."), std::string::npos)
            << log;
        EXPECT_NE(log.find(row.threadSafe ? "bootstrap: Detected ts PHP (tsrm_startup present)"
                                          : "bootstrap: Detected non-ts PHP (tsrm_startup absent)"),
                  std::string::npos)
            << log;
        EXPECT_NE(log.find("Successfully loaded agent binary " + php.library()), std::string::npos) << log;
        // The build's own sub-agent started in the engine's process, knowing its bootstrap.
        EXPECT_NE(php.logs().find("PHP User Functions .......... enabled"), std::string::npos) << php.logs();
        const std::string properties = receiver.awaitRecord("sendSubAgentProperties");
        EXPECT_NE(properties.find(std::string("[agent.bootstrap]=[") + util::BuildInfo::getVersionString() + "]"),
                  std::string::npos)
            << properties;
    }
}

// CGI runs one process per request: those processes append to one bootstrap log, while the
// other server APIs' processes keep a log named after each.
TEST(PhpBootstrapDriverTest, CgiProcessesReuseOneBootstrapLog) {
    const int requests = 3;
    const struct {
        const char* name;
        std::vector<std::string> arguments;
        bool shared;
    } rows[] = {
        {"CGI", {"--sapi", "cgi-fcgi"}, true},
        {"command line", FLAGGED, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        testsupport::ReportReceiver receiver;
        PhpInstallation php(56, false, receiver.port(), Loading::BOOTSTRAP);
        const std::string script = php.script("index.php", SCRIPT);
        for (int i = 0; i < requests; ++i) {
            const testsupport::ChildResult result =
                row.shared ? php.run(row.arguments, {{"SCRIPT_FILENAME", script}, {"GATEWAY_INTERFACE", "CGI/1.1"}})
                           : php.run(with({"--script", script}, row.arguments));
            ASSERT_EQ(result.exitStatus, 0) << result.output;
            ASSERT_NE(result.output.find("passed string: hi\n"), std::string::npos) << result.output;
        }
        std::vector<std::string> names;
        std::error_code absent;
        for (const auto& entry : std::filesystem::directory_iterator(php.file("storage/log"), absent)) {
            const std::string name = entry.path().filename().string();
            if (name.find("_bootstrap") != std::string::npos) names.push_back(name);
        }
        const std::string log = php.bootstrapLog();
        const std::string loaded = "Successfully loaded agent binary " + php.library();
        size_t loads = 0;
        for (size_t at = log.find(loaded); at != std::string::npos; at = log.find(loaded, at + 1)) ++loads;
        EXPECT_EQ(loads, static_cast<size_t>(requests)) << log;
        if (row.shared) {
            EXPECT_EQ(names, std::vector<std::string>{"qv_php_bootstrap.0.log"}) << log;
        } else {
            EXPECT_EQ(names.size(), static_cast<size_t>(requests)) << log;
        }
    }
}

// The launcher installed as qvwsagent in the tree runs the master against standIn; the tree's ini
// (the master's and the sub-agents') names its port. Returns once the master has started.
void startMaster(PhpInstallation& php, const testsupport::CollectorStandIn& standIn,
                 std::unique_ptr<testsupport::BackgroundChild>& master) {
    ASSERT_TRUE(standIn.ready()) << standIn.output();
    const std::string program = php.file("agent/lib64/qvwsagent");
    ASSERT_TRUE(testsupport::writeWholeFile(program, testsupport::readWholeFile(QV_LAUNCHER_PROGRAM)));
    ASSERT_EQ(0, chmod(program.c_str(), 0755));
    ASSERT_TRUE(testsupport::writeWholeFile(php.file("agent/lib64/libqvwsagent.so"),
                                            testsupport::readWholeFile(QV_WS_AGENT_LIBRARY)));
    php.writeIni("name=wsmaster\nserver=127.0.0.1:" + std::to_string(standIn.port()) +
                 "\nnobootstrap=true\nport=" + std::to_string(testsupport::freeLoopbackUdpPort()) +
                 "\nstorage=" + php.file("masterstorage") + "\nlogfilepath=" + php.file("log") + "\nloglevel=info\n");
    // The master finds its tree from its own place, not from the test run's storage variables.
    master = std::make_unique<testsupport::BackgroundChild>(
        std::vector<std::string>{"/bin/sh", "-c",
                                 "exec env -u QV_STORAGE -u QV_HOME -u QVD_HOME QV_SERVICE_STATE_DIR='" +
                                     php.file("services") + "' '" + program + "' 2>'" + php.file("master.err") +
                                     "' & pid=$!; while [ ! -e '" + php.file("master.release") +
                                     "' ]; do sleep 0.1; done; kill $pid; wait $pid"},
        php.file("master.release"));
    ASSERT_TRUE(testsupport::eventually(
        [&] { return php.logs().find("Successfully started agent") != std::string::npos; }, std::chrono::seconds(60)))
        << php.logs() << testsupport::readWholeFile(php.file("master.err"));
}

// Whether the stand-in has heard of the registration of a PHP sub-agent of version.
std::function<bool(const testsupport::CollectorStandIn&)> registered(int version) {
    const std::string name = R"(["subagent.name", "PHP )" + testsupport::php::versionText(version) + R"("])";
    return [name](const testsupport::CollectorStandIn& s) {
        for (const std::string& line : s.frames("event", "RegisterSubAgent")) {
            if (line.find(name) != std::string::npos &&
                line.find(R"(["agent.techtype", "-128"])") != std::string::npos) {
                return true;
            }
        }
        return false;
    };
}

// A process of the engine serves the script; heard says, within a bound, whether the stand-in
// has the registration while the process still runs.
using Serve = std::function<void(PhpInstallation&, const std::string& script, const std::function<bool()>& heard,
                                 bool& wasHeard)>;

// Runs serve until the registration is heard, a few times: a sub-agent that reported before the
// master listened is heard at its next start.
void expectRegistration(PhpInstallation& php, const testsupport::CollectorStandIn& standIn, int version,
                        const Serve& serve) {
    const std::string script = php.script("index.php", SCRIPT);
    const auto check = registered(version);
    const std::function<bool()> heardWithin = [&] { return standIn.waitFor(5, check); };
    bool heard = false;
    for (int attempt = 0; attempt < 10 && !heard; ++attempt) {
        ASSERT_NO_FATAL_FAILURE(serve(php, script, heardWithin, heard));
    }
    EXPECT_TRUE(heard) << standIn.record() << php.logs() << php.bootstrapLog();
}

TEST(PhpBootstrapDriverTest, TheSubAgentRegistersWithTheMasterAsFlaggedCommandLineAndAsCgi) {
    testsupport::CollectorStandIn standIn(
        R"({"channels": {"Controller": [{"commands": [{"command": 1, "value": 1}, {"command": 51}]}]}})");
    PhpInstallation php(56, false, 0, Loading::BOOTSTRAP);
    std::unique_ptr<testsupport::BackgroundChild> master;
    ASSERT_NO_FATAL_FAILURE(startMaster(php, standIn, master));
    const struct {
        const char* name;
        int version;
        bool threadSafe;
        Serve serve;
    } rows[] = {
        {"command line with the flag", 56, false,
         [](PhpInstallation& p, const std::string& script, const std::function<bool()>& heard, bool& wasHeard) {
             const testsupport::ChildResult result = p.run(with({"--script", script}, FLAGGED));
             ASSERT_EQ(result.exitStatus, 0) << result.output;
             wasHeard = heard();
         }},
        {"CGI", 53, true,
         [](PhpInstallation& p, const std::string& script, const std::function<bool()>& heard, bool& wasHeard) {
             const testsupport::ChildResult result = p.run({"--sapi", "cgi-fcgi"}, {{"SCRIPT_FILENAME", script}});
             ASSERT_EQ(result.exitStatus, 0) << result.output;
             ASSERT_NE(result.output.find("passed string: hi\n"), std::string::npos) << result.output;
             wasHeard = heard();
         }},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        php.play(row.version, row.threadSafe);
        expectRegistration(php, standIn, row.version, row.serve);
    }
}

// The pool's master and its forked worker run through the bootstrap.
TEST(PhpBootstrapDriverTest, TheSubAgentRegistersWithTheMasterAsTheFastCgiPool) {
    SKIP_UNDER_SANITIZERS();
    testsupport::CollectorStandIn standIn(
        R"({"channels": {"Controller": [{"commands": [{"command": 1, "value": 1}, {"command": 51}]}]}})");
    PhpInstallation php(55, true, 0, Loading::BOOTSTRAP);
    std::unique_ptr<testsupport::BackgroundChild> master;
    ASSERT_NO_FATAL_FAILURE(startMaster(php, standIn, master));
    int attempt = 0;
    expectRegistration(
        php, standIn, 55,
        [&attempt](PhpInstallation& p, const std::string& script, const std::function<bool()>& heard, bool& wasHeard) {
            const std::string suffix = std::to_string(++attempt);
            const std::string portFile = p.file("pool.port" + suffix);
            testsupport::BackgroundChild pool(
                p.command({"--sapi", "fpm-fcgi", "--pool", "--workers", "1", "--port-file", portFile, "--release-file",
                           p.file("pool.release" + suffix), "--max-seconds", "120"}),
                p.file("pool.release" + suffix));
            ASSERT_TRUE(testsupport::eventually([&] { return !testsupport::readWholeFile(portFile).empty(); }))
                << p.record() << p.bootstrapLog();
            int port = 0;
            std::istringstream(testsupport::readWholeFile(portFile)) >> port;
            const std::string body = testsupport::php::fastCgiGet(port, script);
            EXPECT_NE(body.find("passed string: hi\n"), std::string::npos) << body;
            wasHeard = heard();
            EXPECT_EQ(pool.finish().exitStatus, 0) << pool.finish().output;
        });
}

// The segment of a master of another layout (its version words): the sub-agent says so in its
// log, reports the state to the master, leaves the segment as it was, and the engine serves.
TEST(PhpBootstrapDriverTest, ASegmentOfAnotherLayoutCostsALogLineNotTheEngine) {
    testsupport::ReportReceiver receiver;
    PhpInstallation php(54, false, receiver.port(), Loading::BOOTSTRAP);
    const std::string segment = php.file("agent/conf/quorVanelWebServerSharedMemory");
    // The peer attaches as the master and leaves this process as the segment's running master.
    const testsupport::ChildResult published =
        testsupport::runChild({QV_SEGMENT_PEER, "publish", segment, "4194304", "3", "1"}, {});
    ASSERT_EQ(published.exitStatus, 0) << published.output;
    const uint32_t other = Host::VERSION[3] - 1;
    ASSERT_TRUE(writeWord(segment, Host::OFFSET_VERSION + 12, other));

    const testsupport::ChildResult result = php.run(with({"--script", php.script("index.php", SCRIPT)}, FLAGGED));
    EXPECT_EQ(result.exitStatus, 0) << result.output;
    EXPECT_EQ(php.recorded("startup"), std::vector<std::string>{"startup 0"}) << php.record();
    EXPECT_NE(result.output.find("passed string: hi\n"), std::string::npos) << result.output;
    std::ostringstream versions;
    versions << "This agent has version: " << Host::VERSION[0] << '.' << Host::VERSION[1] << '.' << Host::VERSION[2]
             << '.' << Host::VERSION[3] << ", SHM is written with version: " << Host::VERSION[0] << '.'
             << Host::VERSION[1] << '.' << Host::VERSION[2] << '.' << other << ".";
    EXPECT_NE(php.logs().find("Detected version mismatch in shared memory segment. " + versions.str()),
              std::string::npos)
        << php.logs();
    const std::string properties = receiver.awaitRecord("sendSubAgentProperties", "[subagent.status]=[1]");
    EXPECT_FALSE(properties.empty()) << php.logs();
    uint32_t kept = 0;
    EXPECT_TRUE(readWord(segment, Host::OFFSET_VERSION + 12, kept));
    EXPECT_EQ(kept, other) << "a sub-agent never writes over the master's header";
}

}  // namespace
