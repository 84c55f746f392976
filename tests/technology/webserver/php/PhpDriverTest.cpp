// ctest-labels: threads fork
// The PHP agent in the tests' engine, in both forms (5.6 non-thread-safe, 5.3 thread-safe): which
// processes it monitors as command line, CGI, FastCGI pool or another server API; the hooks it
// installs; the CGI processes' shared sub-agent id; bad settings and a missing master, which cost
// a log line and never the engine's start; the FastCGI pool's forked workers, each of which takes
// the sub-agent over once and serves its own requests; and the sub-agent's registration with the
// real master, run as qvwsagent, at the collector stand-in.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/ZendDriver/PhpInstallation.h"
#include "support/base/BackgroundChild.h"
#include "support/base/BuildPaths.h"
#include "support/base/CollectorStandIn.h"
#include "support/base/Eventually.h"
#include "support/base/HttpGet.h"
#include "support/base/Sanitizers.h"
#include "support/ws/ReportReceiver.h"

namespace {

using testsupport::php::PhpInstallation;

struct Form {
    int version;
    bool threadSafe;
    int technology;
    const char* executeHook;
};
const Form FORMS[] = {{56, false, 12, "zend_execute_ex"}, {53, true, 9, "zend_execute"}};
std::string formName(const Form& f) { return std::to_string(f.version) + (f.threadSafe ? "_ts" : ""); }

const char* const SCRIPT = "call qvphpagent_entered hi\nnew qvExtClass\necho done\n";

// A FastCGI pool of the engine with its workers forked, stopped at the end of the test: its port
// (0 when it did not announce one) and its workers' process ids.
struct Pool {
    std::unique_ptr<testsupport::BackgroundChild> child;
    int port = 0;
    std::vector<std::string> workers;
};
Pool startPool(const PhpInstallation& php, int workers) {
    Pool pool;
    pool.child = std::make_unique<testsupport::BackgroundChild>(
        php.command({"--sapi", "fpm-fcgi", "--pool", "--workers", std::to_string(workers), "--port-file",
                     php.file("port"), "--release-file", php.file("release"), "--max-seconds", "120"}),
        php.file("release"));
    if (!testsupport::eventually([&] { return !testsupport::readWholeFile(php.file("port")).empty(); })) return pool;
    std::istringstream announced(testsupport::readWholeFile(php.file("port")));
    announced >> pool.port;
    for (std::string pid; announced >> pid;) pool.workers.push_back(pid);
    return pool;
}

// The sub-agent properties records that came within seconds, until enough says so.
std::vector<std::string> propertiesRecords(testsupport::ReportReceiver& receiver, int seconds,
                                           const std::function<bool(const std::vector<std::string>&)>& enough) {
    std::vector<std::string> records;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (!enough(records) && std::chrono::steady_clock::now() < deadline) {
        std::vector<uint8_t> datagram;
        if (!receiver.receive(datagram, 500)) continue;
        const std::string text = testsupport::describeReport(datagram);
        if (text.rfind("sendSubAgentProperties", 0) == 0) records.push_back(text);
    }
    return records;
}

TEST(PhpDriverTest, OnlyWorkersCgiAndTheFlaggedCommandLineAreMonitored) {
    enum Expect { INERT, REGISTERED_ONLY, MONITORED };
    const struct {
        const char* name;
        std::vector<std::string> arguments;
        Expect expect;
    } cases[] = {
        {"command line", {}, REGISTERED_ONLY},
        {"command line with the flag", {"-d", "qvphpagent.useAgentForCmdLine=1"}, MONITORED},
        {"CGI", {"--sapi", "cgi-fcgi"}, MONITORED},
        {"server started by another program", {"--sapi", "apache2handler"}, INERT},
        {"pool master started by another program",
         {"--sapi", "fpm-fcgi", "--pool", "--foreground", "--workers", "0", "--max-seconds", "0"},
         INERT},
        {"pool master forked by its own program",
         {"--sapi", "fpm-fcgi", "--pool", "--workers", "0", "--max-seconds", "0"},
         MONITORED},
    };
    for (const Form& f : FORMS) {
        for (const auto& c : cases) {
            SCOPED_TRACE(formName(f) + ": " + c.name);
            PhpInstallation php(f.version, f.threadSafe, testsupport::freeLoopbackUdpPort());
            std::vector<std::string> arguments{"--script", php.script("index.php", SCRIPT)};
            arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
            const testsupport::ChildResult result = php.run(arguments);
            EXPECT_EQ(result.exitStatus, 0) << result.output;
            EXPECT_EQ(php.recorded("startup"), std::vector<std::string>{"startup 0"}) << php.record();
            const std::vector<std::string> hooks = php.recorded("hooks");
            ASSERT_EQ(hooks.size(), 1u) << php.record();
            EXPECT_EQ(php.recorded("ini qvphpagent.").size(), c.expect == INERT ? 0u : 7u) << php.record();
            EXPECT_EQ(php.recorded("class qvExtClass").size(), c.expect == INERT ? 0u : 1u) << php.record();
            if (c.expect == MONITORED) {
                EXPECT_EQ(hooks[0], std::string("hooks ") + f.executeHook +
                                        " zend_compile_file zend_throw_exception_hook zend_error_cb");
                EXPECT_NE(php.logs().find("PHP User Functions .......... enabled"), std::string::npos) << php.logs();
            } else {
                EXPECT_EQ(hooks[0], "hooks");
                EXPECT_EQ(php.logs(), "");  // no sub-agent
            }
        }
    }
}

TEST(PhpDriverTest, WithoutUserFunctionsThreeHooksAreInstalledAndNoExecuteHook) {
    for (const Form& f : FORMS) {
        SCOPED_TRACE(formName(f));
        PhpInstallation php(f.version, f.threadSafe, testsupport::freeLoopbackUdpPort());
        const testsupport::ChildResult result =
            php.run({"--script", php.script("index.php", SCRIPT), "-d", "qvphpagent.useAgentForCmdLine=1", "-d",
                     "qvphpagent.enableUserFunctions=0"});
        EXPECT_EQ(result.exitStatus, 0) << result.output;
        EXPECT_EQ(php.recorded("hooks"),
                  std::vector<std::string>{"hooks zend_compile_file zend_throw_exception_hook zend_error_cb"});
        EXPECT_NE(php.logs().find("PHP User Functions .......... disabled"), std::string::npos) << php.logs();
        EXPECT_NE(result.output.find("passed string: hi\n"), std::string::npos) << result.output;
    }
}

TEST(PhpDriverTest, TheInformationPageShowsTheAgentAndItsLog) {
    for (const Form& f : FORMS) {
        SCOPED_TRACE(formName(f));
        PhpInstallation php(f.version, f.threadSafe, testsupport::freeLoopbackUdpPort());
        const testsupport::ChildResult result =
            php.run({"--script", php.script("info.php", "phpinfo\n"), "-d", "qvphpagent.useAgentForCmdLine=1"});
        EXPECT_EQ(result.exitStatus, 0) << result.output;
        const std::vector<std::string> rows = php.recorded("info");
        ASSERT_EQ(rows.size(), 3u) << php.record();
        EXPECT_EQ(rows[0], "info Agent support | enabled");
        EXPECT_EQ(rows[1].rfind("info Version | 7.", 0), 0u) << rows[1];
        EXPECT_EQ(rows[2].rfind(
                      "info Log file | " + php.file("log") + "/qv_qvphpagent" + std::to_string(f.version) + "_php.", 0),
                  0u)
            << rows[2];
    }
}

TEST(PhpDriverTest, CgiProcessesOfOneParentShareOneSubAgentId) {
    for (const Form& f : FORMS) {
        SCOPED_TRACE(formName(f));
        testsupport::ReportReceiver receiver;
        PhpInstallation php(f.version, f.threadSafe, receiver.port());
        const std::string script = php.script("index.php", SCRIPT);
        const uint64_t expected = (static_cast<uint64_t>(f.technology) << 32) | static_cast<uint32_t>(getpid());
        for (int run = 0; run < 2; ++run) {
            // As a web server runs php-cgi: the script in the environment.
            const testsupport::ChildResult result = php.run({"--sapi", "cgi-fcgi"}, {{"SCRIPT_FILENAME", script}});
            EXPECT_EQ(result.exitStatus, 0) << result.output;
            EXPECT_NE(result.output.find("Content-type: text/html\r\n"), std::string::npos) << result.output;
            EXPECT_NE(result.output.find("passed string: hi\n"), std::string::npos) << result.output;
            const std::string properties = receiver.awaitRecord("sendSubAgentProperties");
            EXPECT_EQ(properties.rfind("sendSubAgentProperties " + std::to_string(expected) + " ", 0), 0u)
                << properties;
        }
    }
}

TEST(PhpDriverTest, BadSettingsAndAMissingMasterCostALogLineNotTheEngine) {
    const struct {
        const char* setting;
        const char* logged;
    } cases[] = {
        {"qvphpagent.opcacheIndex=9", "qvphpagent.opcacheIndex = \"9\" is not a slot from 0 to 3; using 3"},
        {"qvphpagent.opcacheIndex=-1", "qvphpagent.opcacheIndex = \"-1\" is not a slot from 0 to 3; using 3"},
        {"qvphpagent.opcacheIndex=two", "qvphpagent.opcacheIndex = \"two\" is not a slot from 0 to 3; using 3"},
        // Nobody listens on the master's port.
        {"qvphpagent.apacheVersion=2.4", "Could not send UDP report data"},
    };
    for (const Form& f : FORMS) {
        for (const auto& c : cases) {
            SCOPED_TRACE(formName(f) + ": " + c.setting);
            PhpInstallation php(f.version, f.threadSafe, testsupport::freeLoopbackUdpPort());
            const testsupport::ChildResult result = php.run({"--script", php.script("index.php", SCRIPT), "-d",
                                                             "qvphpagent.useAgentForCmdLine=1", "-d", c.setting});
            EXPECT_EQ(result.exitStatus, 0) << result.output;
            EXPECT_EQ(php.recorded("startup"), std::vector<std::string>{"startup 0"});
            EXPECT_NE(result.output.find("passed string: hi\n"), std::string::npos) << result.output;
            EXPECT_NE(php.logs().find(c.logged), std::string::npos) << php.logs();
        }
    }
}

// A request that crashes the engine: the sub-agent core logs the crash, then the PHP agent's
// handler names the request (its URI, else its translated path), the script and the line. The
// crash happens in the driver's child process, which ends by it; the crash handling is switched on.
TEST(PhpDriverTest, ACrashingRequestIsLoggedWithItsRequestFileAndLine) {
    const struct {
        const char* name;
        std::vector<std::pair<std::string, std::string>> server;
        const char* request;
    } cases[] = {
        {"with its URI", {{"REQUEST_URI", "/shop/cart.php?id=3"}, {"PATH_TRANSLATED", "/srv/cart.php"}},
         "/shop/cart.php?id=3"},
        {"with its translated path", {{"PATH_TRANSLATED", "/srv/cart.php"}}, "/srv/cart.php"},
        {"with neither", {}, ""},
    };
    for (const Form& f : FORMS) {
        for (const auto& c : cases) {
            SCOPED_TRACE(formName(f) + ": " + c.name);
            const int port = testsupport::freeLoopbackUdpPort();
            PhpInstallation php(f.version, f.threadSafe, port);
            php.writeIni("name=php\nport=" + std::to_string(port) + "\nlogfilepath=" + php.file("log") +
                         "\nloglevel=finest\ndebugsuppresscrashdump=false\n");
            const std::string script = php.script("cart.php", "echo start\ncall qvphpagent_entered hi\ncrash\necho end\n");
            std::vector<std::pair<std::string, std::string>> environment{{"SCRIPT_FILENAME", script}};
            environment.insert(environment.end(), c.server.begin(), c.server.end());
            const testsupport::ChildResult result = php.run({"--sapi", "cgi-fcgi"}, environment);
            EXPECT_NE(result.exitStatus, 0) << result.output;
            EXPECT_EQ(php.recorded("crash"), std::vector<std::string>{"crash " + script + ":3"}) << php.record();
            const std::string logs = php.logs();
            const size_t exception = logs.find("An exception occurred. Error code: 0xb");
            const size_t site = logs.find(std::string("During request ") + c.request +
                                          " PHP crashed. It was processing file " + script + ", line 3.\n");
            EXPECT_NE(exception, std::string::npos) << logs;
            ASSERT_NE(site, std::string::npos) << logs;
            EXPECT_LT(exception, site) << logs;
        }
    }
}

// The pool's master starts the sub-agent; each worker forked from it takes the sub-agent over at
// its first request (its own process id in the sub-agent's properties) while its other requests
// wait, and serves its requests itself.
TEST(PhpDriverTest, EachForkedPoolWorkerTakesTheSubAgentOverAndServesItsOwnRequests) {
    SKIP_UNDER_SANITIZERS();
    for (const Form& f : FORMS) {
        SCOPED_TRACE(formName(f));
        testsupport::ReportReceiver receiver;
        PhpInstallation php(f.version, f.threadSafe, receiver.port());
        const std::string script = php.script("index.php", SCRIPT);
        Pool pool = startPool(php, 2);
        ASSERT_NE(pool.port, 0) << php.record();
        const int port = pool.port;
        const std::set<std::string> workers(pool.workers.begin(), pool.workers.end());
        ASSERT_EQ(workers.size(), 2u);

        // Concurrent requests: a thread-safe worker serves them on threads of its own.
        std::vector<std::string> bodies(8);
        std::vector<std::thread> clients;
        for (size_t i = 0; i < bodies.size(); ++i) {
            clients.emplace_back([&, i] { bodies[i] = testsupport::php::fastCgiGet(port, script); });
        }
        for (std::thread& client : clients) client.join();
        std::map<std::string, int> served;
        for (const std::string& body : bodies) {
            EXPECT_NE(body.find("passed string: hi\n"), std::string::npos) << body;
            std::smatch pid;
            ASSERT_TRUE(std::regex_search(body, pid, std::regex("X-Driver-Pid: ([0-9]+)\r\n"))) << body;
            EXPECT_EQ(workers.count(pid[1].str()), 1u) << body;
            ++served[pid[1].str()];
        }
        // Every serving worker has reported as its own process, under the pool's sub-agent id.
        const std::vector<std::string> records =
            propertiesRecords(receiver, 30, [&](const std::vector<std::string>& r) {
                for (const auto& [pid, count] : served) {
                    bool seen = false;
                    for (const std::string& text : r)
                        seen = seen || text.find("[subagent.pid]=[" + pid + "]") != std::string::npos;
                    if (!seen) return false;
                }
                return true;
            });
        for (const auto& [pid, count] : served) {
            bool seen = false;
            for (const std::string& text : records)
                seen = seen || text.find("[subagent.pid]=[" + pid + "]") != std::string::npos;
            EXPECT_TRUE(seen) << pid << "\n" << php.logs();
        }
        EXPECT_EQ(pool.child->finish().exitStatus, 0) << pool.child->finish().output;
        for (const auto& [pid, count] : served) {
            EXPECT_EQ(php.recorded("request", pid).size(), static_cast<size_t>(count)) << php.record();
            EXPECT_EQ(php.recorded("shutdown", pid), std::vector<std::string>{"shutdown 0"}) << php.record();
        }
    }
}

// A forked pool worker: the master hears of it with its first request, once (the registration is
// sent before the answer, so it waits in the receiver when the answer arrives); and a crash in it
// is reported like one in the process that started the sub-agent, dump included.
TEST(PhpDriverTest, AForkedPoolWorkerRegistersWithItsFirstRequestAndReportsItsCrash) {
    SKIP_UNDER_SANITIZERS();
    for (const Form& f : FORMS) {
        SCOPED_TRACE(formName(f));
        testsupport::ReportReceiver receiver;
        PhpInstallation php(f.version, f.threadSafe, receiver.port());
        php.writeIni("name=php\nport=" + std::to_string(receiver.port()) + "\nlogfilepath=" + php.file("log") +
                     "\nloglevel=finest\ndebugsuppresscrashdump=false\n");
        const std::string script = php.script("index.php", SCRIPT);
        const std::string crashing = php.script("crash.php", "echo start\ncrash\n");
        Pool pool = startPool(php, 1);
        ASSERT_NE(pool.port, 0) << php.record();
        ASSERT_EQ(pool.workers.size(), 1u);
        const int port = pool.port;
        const std::string worker = pool.workers.front();
        const std::string own = "[subagent.pid]=[" + worker + "]";
        const auto ownRecords = [&](const std::vector<std::string>& records) {
            return std::count_if(records.begin(), records.end(),
                                 [&](const std::string& text) { return text.find(own) != std::string::npos; });
        };
        // The properties records already waiting in the receiver (the keepalive thread's own
        // first send is seconds away).
        std::vector<std::string> records;
        const auto takeWaiting = [&] {
            for (std::vector<uint8_t> datagram; receiver.receive(datagram, 0);) {
                const std::string text = testsupport::describeReport(datagram);
                if (text.rfind("sendSubAgentProperties", 0) == 0) records.push_back(text);
            }
        };
        EXPECT_NE(testsupport::php::fastCgiGet(port, script).find("done"), std::string::npos);
        takeWaiting();
        EXPECT_EQ(ownRecords(records), 1) << php.logs();
        EXPECT_NE(testsupport::php::fastCgiGet(port, script).find("done"), std::string::npos);
        takeWaiting();
        EXPECT_EQ(ownRecords(records), 1) << php.logs();

        testsupport::php::fastCgiGet(port, crashing);
        const std::string site = "PHP crashed. It was processing file " + crashing + ", line 2.\n";
        EXPECT_TRUE(testsupport::eventually([&] { return php.logs().find(site) != std::string::npos; },
                                            std::chrono::seconds(60)))
            << php.logs();
        std::smatch dump;
        const std::string logs = php.logs();
        ASSERT_TRUE(std::regex_search(logs, dump, std::regex("Wrote minidump to (\\S+\\.dmp)"))) << logs;
        EXPECT_TRUE(std::filesystem::exists(dump[1].str())) << dump[1].str();
        pool.child->finish();
    }
}

// The launcher installed as qvwsagent in the agent tree runs the master against the stand-in;
// the PHP sub-agent of the same tree registers with it and the collector hears of it.
TEST(PhpDriverTest, TheSubAgentRegistersWithTheMasterRunAsQvwsagent) {
    testsupport::CollectorStandIn standIn(
        R"({"channels": {"Controller": [{"commands": [{"command": 1, "value": 1}, {"command": 51}]}]}})");
    ASSERT_TRUE(standIn.ready()) << standIn.output();
    const Form& f = FORMS[0];
    PhpInstallation php(f.version, f.threadSafe, 0);
    const std::string program = php.file("agent/lib64/qvwsagent");
    ASSERT_TRUE(testsupport::writeWholeFile(program, testsupport::readWholeFile(QV_LAUNCHER_PROGRAM)));
    ASSERT_EQ(0, chmod(program.c_str(), 0755));
    ASSERT_TRUE(testsupport::writeWholeFile(php.file("agent/lib64/libqvwsagent.so"),
                                            testsupport::readWholeFile(QV_WS_AGENT_LIBRARY)));
    php.writeIni("name=wsmaster\nserver=127.0.0.1:" + std::to_string(standIn.port()) +
                 "\nnobootstrap=true\nport=" + std::to_string(testsupport::freeLoopbackUdpPort()) +
                 "\nstorage=" + php.file("masterstorage") + "\nlogfilepath=" + php.file("log") + "\nloglevel=info\n");
    // The master finds its tree from its own place, not from the test run's storage variables.
    testsupport::BackgroundChild master(
        {"/bin/sh", "-c",
         "exec env -u QV_STORAGE -u QV_HOME -u QVD_HOME QV_SERVICE_STATE_DIR='" + php.file("services") + "' '" +
             program + "' 2>'" + php.file("master.err") + "' & pid=$!; while [ ! -e '" + php.file("release") +
             "' ]; do sleep 0.1; done; kill $pid; wait $pid"},
        php.file("release"));
    ASSERT_TRUE(testsupport::eventually(
        [&] { return php.logs().find("Successfully started agent") != std::string::npos; }, std::chrono::seconds(60)))
        << php.logs() << testsupport::readWholeFile(php.file("master.err"));

    const std::string script = php.script("index.php", SCRIPT);
    const auto registered = [&](const testsupport::CollectorStandIn& s) {
        for (const std::string& line : s.frames("event", "RegisterSubAgent")) {
            if (line.find(R"(["subagent.name", "PHP 5.6"])") != std::string::npos &&
                line.find(R"(["agent.techtype", "-128"])") != std::string::npos) {
                return true;
            }
        }
        return false;
    };
    // A sub-agent that reported before the master listened is heard at its next start.
    bool heard = false;
    for (int attempt = 0; attempt < 10 && !heard; ++attempt) {
        const testsupport::ChildResult result = php.run({"--script", script, "-d", "qvphpagent.useAgentForCmdLine=1"});
        ASSERT_EQ(result.exitStatus, 0) << result.output;
        heard = standIn.waitFor(5, registered);
    }
    EXPECT_TRUE(heard) << standIn.record() << php.logs();
}

}  // namespace
