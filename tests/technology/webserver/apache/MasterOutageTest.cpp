// ctest-labels: threads fork
// A real httpd (event MPM, several children) with the Apache agent and its master, the launcher
// installed as qvwsagent, against the collector stand-in: while the master is stopped the server
// answers every request, and its sub-agents count the report records they could not send; once
// the master runs again, the requests' transactions reach the stand-in again. The books close:
// every request served is a path at the stand-in or a skipped path in the master's pings, with
// the master stopped by a signal, and killed and started again.
#include <apr_pools.h>
#include <apr_thread_proc.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "support/base/BootstrapLayout.h"
#include "support/base/BuildPaths.h"
#include "support/base/ChildProcess.h"
#include "support/base/CollectorStandIn.h"
#include "support/base/Eventually.h"
#include "support/base/HttpGet.h"
#include "support/base/ScratchDirectory.h"
#include "technology/webserver/report/ReportProtocol.h"
#include "technology/webserver/report/ReportSink.h"

// The server forks its children while the sub-agent's keepalive thread runs, which the
// sanitizers' allocators cannot follow: the case runs in the plain build of the fork stage.
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
#define QV_SANITIZED_BUILD 1
#endif
#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define QV_SANITIZED_BUILD 1
#endif
#endif

namespace {

using testsupport::CollectorStandIn;

// A UDP port on 127.0.0.1 that was free a moment ago.
int freeUdpPort() {
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    close(fd);
    return ntohs(address.sin_port);
}

size_t occurrences(const std::string& text, const std::string& part) {
    size_t count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
    return count;
}

// Resident memory of a process in kB (VmRSS), 0 when it cannot be read.
uint64_t residentKb(int32_t pid) {
    std::FILE* status = std::fopen(("/proc/" + std::to_string(pid) + "/status").c_str(), "r");
    if (status == nullptr) return 0;
    char line[256];
    uint64_t kb = 0;
    while (std::fgets(line, sizeof line, status) != nullptr) {
        if (std::sscanf(line, "VmRSS: %" SCNu64, &kb) == 1) break;
    }
    std::fclose(status);
    return kb;
}

// Records as a sub-agent writes them, each kept as one datagram.
class KeepingSink : public technology::ws::ReportSink {
public:
    bool send(const uint8_t* bytes, uint64_t size) override {
        datagrams.emplace_back(bytes, bytes + size);
        return true;
    }
    std::vector<std::vector<uint8_t>> datagrams;
};

// Capture with the web-server sensor as entry point, for each of the master's two runs: both
// before the initial setup completes, so that its publication turns capture on whole (an entry
// point sent after it leaves untagged requests starting no path, and uncounted, until it comes).
std::string script() {
    const std::string run = R"({"commands": [{"command": 14, "payload": "000000000100"}, {"command": 1, "value": 1},
        {"command": 40, "payload": "0000000167cc3d97"}, {"command": 51}]})";
    return R"({"channels": {"Controller": [)" + run + ", " + run + "]}}";
}

// The master's first run as above (the requests of its start are booked before a test begins); in
// every later run the entry point comes 3 s after the initial setup.
std::string lateEntryPointScript() {
    const std::string first = R"({"commands": [{"command": 14, "payload": "000000000100"}, {"command": 1, "value": 1},
        {"command": 40, "payload": "0000000167cc3d97"}, {"command": 51}]})";
    const std::string late = R"({"commands": [{"command": 14, "payload": "000000000100"}, {"command": 1, "value": 1},
        {"command": 51}, {"command": 40, "payload": "0000000167cc3d97", "delay": 3}]})";
    return R"({"channels": {"Controller": [)" + first + ", " + late + "]}}";
}

// <root>/agent/lib64 holds qvwsagent (a copy of the launcher), the master's library, the bootstrap
// and the Apache agent; <root>/agent/conf the ini that the master and the sub-agents read;
// <root>/storage the bootstrap's storage; <root>/log every log.
class MasterOutageTest : public ::testing::Test {
protected:
    explicit MasterOutageTest(const std::string& commands = script()) : standIn_(commands) {
        apr_pool_create(&pool_, nullptr);
        namespace fs = std::filesystem;
        for (const char* directory : {"agent/lib64", "agent/conf", "storage/agent/conf", "log", "master-storage",
                                      "conf", "run", "logs", "htdocs"}) {
            fs::create_directories(file(directory));
        }
        fs::copy_file(QV_LAUNCHER_PROGRAM, file("agent/lib64/qvwsagent"));
        fs::copy_file(QV_WS_AGENT_LIBRARY, file("agent/lib64/libqvwsagent.so"));
        fs::copy_file(QV_BOOTSTRAP_LIBRARY, file("agent/lib64/libqvagent.so"));
        fs::copy_file(QV_APACHE_AGENT_24, file("agent/lib64/libqvapacheagent24.so"));
        httpPort_ = testsupport::freeLoopbackPort();
        ok_ = standIn_.ready() && httpPort_ > 0 &&
              testsupport::writeWholeFile(file("agent/conf/qvwsagent.ini"),
                                          "name=outage\nserver=127.0.0.1:" + std::to_string(standIn_.port()) +
                                              "\nnobootstrap=true\nport=" + std::to_string(udpPort_) +
                                              "\nstorage=" + file("master-storage") + "\nlogfilepath=" + file("log") +
                                              "\nloglevel=info\n") &&
              testsupport::writeWholeFile(file("storage/agent/conf/qvwsagent.ini"),
                                          "name=apache\nserver=localhost:9\nnobootstrap=true\n") &&
              testsupport::writeWholeFile(file("htdocs/page.html"), "<html><body>outage</body></html>\n") &&
              testsupport::writeWholeFile(file("conf/apache2.conf"), configuration());
        // The serving children run as nobody when the test runs as root: they read the tree and
        // write their logs.
        ok_ =
            ok_ && std::system(("chmod -R a+rX '" + file("") + "' && chmod a+rwx '" + file("log") + "'").c_str()) == 0;
        chmod(file("agent/lib64/qvwsagent").c_str(), 0755);
    }
    ~MasterOutageTest() override {
        if (serverStarted_) testsupport::stopChild(&server_);
        stopMaster();
        apr_pool_destroy(pool_);
    }

    std::string file(const std::string& name) const { return scratch_.file(name); }

    std::string configuration() const {
        const std::string root = scratch_.path();
        std::string text =
            "ServerRoot \"" + root + "/conf\"\nServerName localhost\nListen 127.0.0.1:" + std::to_string(httpPort_) +
            "\nPidFile " + root + "/run/httpd.pid\nDefaultRuntimeDir " + root + "/run\nErrorLog " + root +
            "/logs/error.log\nLogLevel warn\n"
            "LoadModule mpm_event_module " +
            QV_HTTPD_MODULE_DIR + "/mod_mpm_event.so\nLoadModule authz_core_module " + QV_HTTPD_MODULE_DIR +
            "/mod_authz_core.so\nLoadModule mime_module " + QV_HTTPD_MODULE_DIR +
            "/mod_mime.so\nTypesConfig /etc/mime.types\nDocumentRoot \"" + root +
            "/htdocs\"\n<Location \"/\">\nRequire all granted\n</Location>\n"
            "LoadModule qvagent_module " +
            file("agent/lib64/libqvagent.so") +
            "\nStartServers 3\nServerLimit 3\nThreadsPerChild 4\nMinSpareThreads 4\n"
            "MaxSpareThreads 16\nMaxRequestWorkers 12\n";
        if (geteuid() == 0) text += "User nobody\nGroup nogroup\n";
        return text;
    }
    std::string logs() const { return testsupport::BootstrapLayout::logsIn(file("log"), "qv_"); }
    std::string subAgentLogs() const { return testsupport::BootstrapLayout::logsIn(file("log"), "apacheagent24"); }
    std::string diagnostics() const {
        return "--- logs\n" + logs() + "\n--- error log\n" + testsupport::readWholeFile(file("logs/error.log")) +
               "\n--- master\n" + masterProcess() + "\n" + testsupport::readWholeFile(file("master.out")) +
               "\n--- stand-in\n" + standIn_.output();
    }
    // Whether the master process started last still runs, or how it ended (it is not reaped here).
    std::string masterProcess() const {
        if (!masterRunning_) return "no master process";
        siginfo_t info{};
        if (waitid(P_PID, static_cast<id_t>(master_.pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
            return "master process " + std::to_string(master_.pid) + ": not to be waited for";
        }
        if (info.si_pid == 0) return "master process " + std::to_string(master_.pid) + " runs";
        return "master process " + std::to_string(master_.pid) +
               (info.si_code == CLD_EXITED ? " exited with " : " ended by signal ") + std::to_string(info.si_status);
    }

    // The master finds its tree from its own place: the test run's storage variables would move it.
    void startMaster() {
        ASSERT_TRUE(testsupport::startShell(&master_,
                                            "cd '" + file("") +
                                                "' && exec env -u QV_STORAGE -u QV_HOME -u QVD_HOME "
                                                "QV_SERVICE_STATE_DIR='" +
                                                file("services") + "' '" + file("agent/lib64/qvwsagent") + "' >>'" +
                                                file("master.out") + "' 2>&1",
                                            pool_));
        masterRunning_ = true;
        ++masterRuns_;
        ASSERT_TRUE(testsupport::eventually(
            [&] { return occurrences(logs(), "Successfully started agent") >= masterRuns_; }, std::chrono::seconds(60)))
            << diagnostics();
    }
    void stopMaster() {
        if (!masterRunning_) return;
        masterRunning_ = false;
        testsupport::stopChild(&master_);
    }
    void startServer() {
        ASSERT_TRUE(testsupport::startShell(&server_,
                                            "exec setsid env -u QV_ISBOOTSTRAPPED -u QV_APACHE_NODE_NAME QV_STORAGE='" +
                                                file("storage") + "' QV_LOGLEVELCON=off APACHE_CONFDIR='" +
                                                file("conf") + "' APACHE_ENVVARS=/nonexistent " + QV_HTTPD_PROGRAM +
                                                " -d '" + file("conf") + "' -DFOREGROUND",
                                            pool_));
        serverStarted_ = true;
        ASSERT_TRUE(testsupport::eventually([&] { return !testsupport::httpGet(httpPort_, "/page.html").empty(); }))
            << diagnostics();
    }
    // A master and the server, up to the first transaction at the stand-in.
    void startCapturing() {
        ASSERT_TRUE(ok_) << diagnostics();
        ASSERT_NO_FATAL_FAILURE(startMaster());
        ASSERT_NO_FATAL_FAILURE(startServer());
        ASSERT_TRUE(transactionsArrive(0, "before", std::chrono::seconds(90))) << standIn_.record() << diagnostics();
    }
    // One request; true when the server answered it with the page.
    bool served(const std::string& query) {
        const std::string response = testsupport::httpGet(httpPort_, "/page.html?" + query, 10);
        return response.rfind("HTTP/1.1 200", 0) == 0 && response.find("outage") != std::string::npos;
    }
    // Requests until the stand-in holds more than count transactions (each request starts one),
    // at most bound; true when it did.
    bool transactionsArrive(size_t count, const std::string& phase, std::chrono::seconds bound) {
        int n = 0;
        return testsupport::eventually(
            [&] {
                served(phase + "=" + std::to_string(++n));
                return standIn_.frames("event", "StartRootPath").size() > count;
            },
            bound);
    }

    // The process id the master left in the segment (0 while none can be read).
    int32_t segmentMasterPid() const {
        namespace fs = std::filesystem;
        for (const auto& entry : fs::recursive_directory_iterator(file(""))) {
            if (entry.path().filename() != "quorVanelWebServerSharedMemory") continue;
            std::FILE* segment = std::fopen(entry.path().c_str(), "rb");
            if (segment == nullptr) continue;
            uint32_t pid = 0;
            const bool read = std::fseek(segment, 8084, SEEK_SET) == 0 && std::fread(&pid, sizeof pid, 1, segment) == 1;
            std::fclose(segment);
            if (read && pid != 0) return static_cast<int32_t>(pid);
        }
        return 0;
    }
    // Paths at the stand-in of the requests whose query holds marker: their web-request entry
    // carries the query, as the stand-in decodes it.
    size_t pathsOf(const std::string& marker) const {
        size_t count = 0;
        for (const std::string& line : standIn_.frames("event", "MethodEntry")) {
            if (line.find("\"" + marker) != std::string::npos) ++count;
        }
        return count;
    }
    // Requests of phase one after the other, until each is a path at the stand-in: nothing sent
    // before them is in flight after (the master reads one socket in order and writes the events
    // in order), so that no later phase's books take it. True when they all arrived.
    bool settled(const std::string& phase, int requests) {
        for (int i = 0; i < requests; ++i) {
            if (!served(phase + std::to_string(i))) return false;
        }
        return testsupport::eventually([&] { return pathsOf(phase) == size_t(requests); }, std::chrono::seconds(60));
    }
    std::string someEntry() const {
        const std::vector<std::string> entries = standIn_.frames("event", "MethodEntry");
        return entries.empty() ? std::string("<no entry>") : entries.back();
    }
    // A master acknowledges the counts it took once the ping that carried them went out, which
    // on a busy machine can be well after that ping reached the stand-in; killed before, its
    // counts would be taken again by the next master. It writes the acknowledgement before it
    // sends anything later: true once the stand-in holds more than the given number of pings.
    bool pingAfter(size_t pings) const {
        return testsupport::eventually([&] { return standIn_.frames("event", "Ping").size() > pings; },
                                       std::chrono::seconds(60));
    }
    // The process ids of the sub-agents' registrations at the stand-in, one for each.
    std::vector<std::string> registeredProcesses() const {
        std::vector<std::string> pids;
        const std::regex pid("\"subagent\\.pid\", \"([0-9]+)\"");
        for (const std::string& line : standIn_.frames("event", "RegisterSubAgent")) {
            std::smatch found;
            if (std::regex_search(line, found, pid)) pids.push_back(found[1].str());
        }
        return pids;
    }
    // The skipped paths and discarded events of every ping.
    uint64_t pinged(const char* key) const {
        uint64_t total = 0;
        for (const std::string& line : standIn_.frames("event", "Ping")) {
            const std::string value = CollectorStandIn::field(line, key);
            if (!value.empty()) total += std::stoull(value);
        }
        return total;
    }

    testsupport::ScratchDirectory scratch_{"qvmasteroutage"};
    CollectorStandIn standIn_;
    apr_pool_t* pool_ = nullptr;
    apr_proc_t server_{};
    apr_proc_t master_{};
    bool serverStarted_ = false;
    bool masterRunning_ = false;
    size_t masterRuns_ = 0;
    int httpPort_ = -1;
    int udpPort_ = freeUdpPort();
    bool ok_ = false;
};

TEST_F(MasterOutageTest, TheServerAnswersWithoutTheMasterAndItsReportsArriveAgainOnceItIsBack) {
#if defined(QV_SANITIZED_BUILD)
    GTEST_SKIP() << "the sanitizer runtime is not fork-safe";
#endif
    ASSERT_TRUE(ok_) << diagnostics();
    ASSERT_NO_FATAL_FAILURE(startMaster());
    ASSERT_NO_FATAL_FAILURE(startServer());
    // Once the published capture setting reached the children, requests become transactions.
    ASSERT_TRUE(transactionsArrive(0, "before", std::chrono::seconds(90))) << standIn_.record() << diagnostics();

    // The same number of requests one after the other with the master and without it.
    constexpr int REQUESTS = 300;
    const auto serveAll = [&](const std::string& phase, int& answered) {
        answered = 0;
        const auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < REQUESTS; ++i) answered += served(phase + "=" + std::to_string(i)) ? 1 : 0;
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    };
    int answeredBefore = 0;
    const double beforeSeconds = serveAll("steady", answeredBefore);
    EXPECT_EQ(REQUESTS, answeredBefore) << diagnostics();

    stopMaster();
    const size_t beforeOutage = standIn_.frames("event", "StartRootPath").size();
    const size_t lostBefore = occurrences(subAgentLogs(), "Report records not sent (no master is reading)");
    int answered = 0;
    const double outageSeconds = serveAll("during", answered);
    EXPECT_EQ(REQUESTS, answered) << diagnostics();
    // A stopped master publishes capture off before it detaches: the requests that the children
    // served before they saw it are counted as lost, and on a busy machine there may be none. That
    // every one is counted is the books' case below.
    const size_t lost = occurrences(subAgentLogs(), "Report records not sent (no master is reading)") - lostBefore;

    ASSERT_NO_FATAL_FAILURE(startMaster());
    const auto back = std::chrono::steady_clock::now();
    ASSERT_TRUE(transactionsArrive(beforeOutage, "after", std::chrono::seconds(120)))
        << standIn_.record() << diagnostics();
    const double recoverySeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - back).count();
    // The figures of this run, for the record (nothing depends on them).
    std::cout << "master running: " << answeredBefore << " of " << REQUESTS << " requests answered in " << beforeSeconds
              << " s; master stopped: " << answered << " of " << REQUESTS << " in " << outageSeconds << " s, " << lost
              << " report datagrams counted as lost by the sub-agents; "
              << "master back: the first transaction after " << recoverySeconds << " s" << std::endl;

    testsupport::stopChild(&server_);
    serverStarted_ = false;
    EXPECT_EQ(std::string::npos, testsupport::readWholeFile(file("logs/error.log")).find("exit signal"))
        << diagnostics();
}

// Every request served is a path at the stand-in or a skipped path in the master's pings, once
// each: while the master is stopped by a signal (the sub-agents see it stopped and keep their
// records), and while it is killed, until a new master takes what the sub-agents kept. The master
// is killed once the stopped phase's books closed (the counts handed over are acknowledged), and
// 3 s after it went on (before the ping that would carry what was handed over).
TEST_F(MasterOutageTest, TheBooksCloseWhileTheMasterIsStoppedAndAfterItWasKilled) {
#if defined(QV_SANITIZED_BUILD)
    GTEST_SKIP() << "the sanitizer runtime is not fork-safe";
#endif
    ASSERT_NO_FATAL_FAILURE(startCapturing());
    constexpr int REQUESTS = 200;
    const auto serveAll = [&](const std::string& phase) {
        int answered = 0;
        for (int i = 0; i < REQUESTS; ++i) answered += served(phase + "=" + std::to_string(i)) ? 1 : 0;
        return answered;
    };
    const struct {
        const char* name;
        bool booksCloseBeforeTheKill;
        std::chrono::seconds killAfterContinue;
    } cases[] = {
        {"killed once the stopped phase is booked", true, std::chrono::seconds(0)},
        {"killed 3 s after it went on", false, std::chrono::seconds(3)},
    };
    int round = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string steady = "steady" + std::to_string(round) + "=";
        const std::string stopped = "stopped" + std::to_string(round) + "=";
        const std::string killed = "killed" + std::to_string(round) + "=";
        ++round;
        // With the master reading, every request becomes a path; once they are all in, nothing
        // of this phase is in flight.
        ASSERT_EQ(REQUESTS, serveAll(steady)) << diagnostics();
        ASSERT_TRUE(testsupport::eventually([&] { return pathsOf(steady) == REQUESTS; }, std::chrono::seconds(60)))
            << pathsOf(steady) << "\n"
            << someEntry() << "\n"
            << diagnostics();
        const int32_t pid = segmentMasterPid();
        ASSERT_GT(pid, 0) << diagnostics();
        const uint64_t skippedBefore = pinged("skippedChainletEvents");
        const auto skipped = [&] { return pinged("skippedChainletEvents") - skippedBefore; };

        ASSERT_EQ(0, kill(pid, SIGSTOP));
        ASSERT_EQ(REQUESTS, serveAll(stopped)) << diagnostics();
        ASSERT_EQ(0, kill(pid, SIGCONT));
        const auto continued = std::chrono::steady_clock::now();
        if (c.booksCloseBeforeTheKill) {
            // The paths that went out before the sub-agents saw the master stopped arrive, the
            // others come as skipped paths with the sub-agents' next registration.
            ASSERT_TRUE(testsupport::eventually([&] { return pathsOf(stopped) + skipped() == REQUESTS; },
                                                std::chrono::seconds(90)))
                << pathsOf(stopped) << " paths, " << skipped() << " skipped\n"
                << diagnostics();
            EXPECT_GT(skipped(), 0u) << "the sub-agents saw the master stopped";
            ASSERT_TRUE(pingAfter(standIn_.frames("event", "Ping").size())) << diagnostics();
        }
        std::this_thread::sleep_until(continued + c.killAfterContinue);
        ASSERT_EQ(0, kill(pid, SIGKILL));
        stopMaster();
        ASSERT_EQ(REQUESTS, serveAll(killed)) << diagnostics();
        ASSERT_NO_FATAL_FAILURE(startMaster());
        const auto booked = [&] { return pathsOf(stopped) + pathsOf(killed) + skipped(); };
        ASSERT_TRUE(testsupport::eventually([&] { return booked() == 2u * REQUESTS; }, std::chrono::seconds(90)))
            << pathsOf(stopped) << " + " << pathsOf(killed) << " paths, " << skipped() << " skipped\n"
            << diagnostics();
        // Nothing more comes: the counts are taken once.
        ASSERT_TRUE(
            transactionsArrive(standIn_.frames("event", "StartRootPath").size(), "after", std::chrono::seconds(120)))
            << diagnostics();
        EXPECT_EQ(2u * REQUESTS, booked());
        EXPECT_EQ(0u, pathsOf(killed));
        std::cout << c.name << ": " << 2 * REQUESTS << " served, " << pathsOf(stopped) + pathsOf(killed)
                  << " paths, " << skipped() << " skipped" << std::endl;
    }
    testsupport::stopChild(&server_);
    serverStarted_ = false;
}

// A master killed (or stopped by SIGTERM), requests served, a new master started and served 0, 1
// and 3 s after its start, before the sub-agents registered with it and before its collector's
// settings turn capture on: every request is a path or a skipped path, once each.
TEST_F(MasterOutageTest, TheBooksCloseWhenANewMasterIsServedAtOnce) {
#if defined(QV_SANITIZED_BUILD)
    GTEST_SKIP() << "the sanitizer runtime is not fork-safe";
#endif
    ASSERT_NO_FATAL_FAILURE(startCapturing());
    ASSERT_TRUE(settled("settled=", 20)) << pathsOf("settled=") << " paths\n" << diagnostics();
    constexpr int REQUESTS = 100;
    // The pings at the stand-in when the last round's books closed; none before the first.
    size_t pingsAtBooks = 0;
    const struct {
        const char* ended;
        int signal;
        int seconds;
    } rounds[] = {{"killed", SIGKILL, 0}, {"killed", SIGKILL, 1}, {"killed", SIGKILL, 3}, {"stopped", SIGTERM, 0}};
    for (const auto& round : rounds) {
        const int seconds = round.seconds;
        SCOPED_TRACE(std::string(round.ended) + " " + std::to_string(seconds));
        const std::string gone = round.ended + std::to_string(seconds) + "=";
        const std::string fresh = "fresh" + std::string(round.ended) + std::to_string(seconds) + "=";
        if (pingsAtBooks > 0) {
            ASSERT_TRUE(pingAfter(pingsAtBooks)) << diagnostics();
        }
        const int32_t pid = segmentMasterPid();
        ASSERT_GT(pid, 0) << diagnostics();
        const uint64_t skippedBefore = pinged("skippedChainletEvents");
        // stopMaster ends it by SIGTERM, and waits.
        if (round.signal == SIGKILL) {
            ASSERT_EQ(0, kill(pid, SIGKILL));
        }
        stopMaster();
        int answered = 0;
        for (int i = 0; i < REQUESTS; ++i) answered += served(gone + std::to_string(i)) ? 1 : 0;
        const auto started = std::chrono::steady_clock::now();
        ASSERT_NO_FATAL_FAILURE(startMaster());
        std::this_thread::sleep_until(started + std::chrono::seconds(seconds));
        for (int i = 0; i < REQUESTS; ++i) answered += served(fresh + std::to_string(i)) ? 1 : 0;
        ASSERT_EQ(2 * REQUESTS, answered) << diagnostics();
        const auto booked = [&] {
            return pathsOf(gone) + pathsOf(fresh) + (pinged("skippedChainletEvents") - skippedBefore);
        };
        ASSERT_TRUE(testsupport::eventually([&] { return booked() == 2u * REQUESTS; }, std::chrono::seconds(90)))
            << pathsOf(gone) << " + " << pathsOf(fresh) << " paths, " << pinged("skippedChainletEvents") - skippedBefore
            << " skipped\n"
            << diagnostics();
        pingsAtBooks = standIn_.frames("event", "Ping").size();
        EXPECT_EQ(0u, pathsOf(gone));
        std::cout << "master " << round.ended << ", new master served " << seconds
                  << " s after its start: " << 2 * REQUESTS << " served, " << pathsOf(gone) + pathsOf(fresh)
                  << " paths, " << pinged("skippedChainletEvents") - skippedBefore << " skipped" << std::endl;
    }
    // Nothing more comes: each request was taken once.
    const uint64_t skippedAtEnd = pinged("skippedChainletEvents");
    ASSERT_TRUE(
        transactionsArrive(standIn_.frames("event", "StartRootPath").size(), "after", std::chrono::seconds(120)))
        << diagnostics();
    EXPECT_EQ(skippedAtEnd, pinged("skippedChainletEvents"));
    testsupport::stopChild(&server_);
    serverStarted_ = false;
}

// A collector that sends the web-server sensor's entry point only after its initial setup: the
// untagged requests a new master serves in between start no path, and are skipped paths.
class LateEntryPointTest : public MasterOutageTest {
protected:
    LateEntryPointTest() : MasterOutageTest(lateEntryPointScript()) {}
};

TEST_F(LateEntryPointTest, RequestsServedBeforeTheEntryPointAreSkippedPaths) {
#if defined(QV_SANITIZED_BUILD)
    GTEST_SKIP() << "the sanitizer runtime is not fork-safe";
#endif
    ASSERT_NO_FATAL_FAILURE(startCapturing());
    ASSERT_TRUE(settled("settled=", 20)) << pathsOf("settled=") << " paths\n" << diagnostics();
    const uint64_t skippedBefore = pinged("skippedChainletEvents");
    stopMaster();
    ASSERT_NO_FATAL_FAILURE(startMaster());
    // From the new master's start until its paths arrive again: through its initial setup and the
    // 3 s before the entry point.
    int answered = 0;
    int n = 0;
    ASSERT_TRUE(testsupport::eventually(
        [&] {
            answered += served("late=" + std::to_string(++n)) ? 1 : 0;
            return pathsOf("late=") > 0;
        },
        std::chrono::seconds(90)))
        << diagnostics();
    const auto skipped = [&] { return pinged("skippedChainletEvents") - skippedBefore; };
    ASSERT_TRUE(testsupport::eventually([&] { return pathsOf("late=") + skipped() == size_t(answered); },
                                        std::chrono::seconds(90)))
        << answered << " served, " << pathsOf("late=") << " paths, " << skipped() << " skipped\n"
        << diagnostics();
    EXPECT_GT(skipped(), 0u);
    std::cout << "entry point 3 s after the setup: " << answered << " served, " << pathsOf("late=") << " paths, "
              << skipped() << " skipped" << std::endl;
    testsupport::stopChild(&server_);
    serverStarted_ = false;
}

// The master stopped under load for longer than it waits before it unregisters a silent
// sub-agent (QV_TEST_STALL_SECONDS, default 17), then resumed: it keeps its sub-agents, and every
// request served is a path or a skipped path, once each.
TEST_F(MasterOutageTest, AMasterStalledUnderLoadKeepsItsSubAgentsAndTheBooksClose) {
#if defined(QV_SANITIZED_BUILD)
    GTEST_SKIP() << "the sanitizer runtime is not fork-safe";
#endif
    const char* configured = std::getenv("QV_TEST_STALL_SECONDS");
    const int stallSeconds = configured != nullptr && std::atoi(configured) > 15 ? std::atoi(configured) : 17;
    ASSERT_NO_FATAL_FAILURE(startCapturing());
    const int32_t pid = segmentMasterPid();
    ASSERT_GT(pid, 0) << diagnostics();
    const uint64_t skippedBefore = pinged("skippedChainletEvents");

    // Four clients serve while the master stands still, and on after it goes on.
    std::atomic<bool> stop{false};
    std::atomic<int> answered{0};
    std::atomic<int> next{0};
    std::vector<std::thread> clients;
    for (int c = 0; c < 4; ++c) {
        clients.emplace_back([&] {
            while (!stop.load()) answered += served("stall=" + std::to_string(next++)) ? 1 : 0;
        });
    }
    ASSERT_EQ(0, kill(pid, SIGSTOP));
    const auto stopped = std::chrono::steady_clock::now();
    std::this_thread::sleep_until(stopped + std::chrono::seconds(stallSeconds));
    const size_t pathsWhileStopped = pathsOf("stall=");
    ASSERT_EQ(0, kill(pid, SIGCONT));
    // The load goes on until the resumed master's paths come in again.
    const bool resumed = testsupport::eventually([&] { return pathsOf("stall=") > pathsWhileStopped; },
                                                 std::chrono::seconds(60));
    stop.store(true);
    for (std::thread& client : clients) client.join();
    ASSERT_TRUE(resumed) << "no path after the master went on\n" << diagnostics();
    const int served = answered.load();
    ASSERT_EQ(next.load(), served) << diagnostics();
    ASSERT_TRUE(testsupport::eventually(
        [&] { return pathsOf("stall=") + (pinged("skippedChainletEvents") - skippedBefore) == size_t(served); },
        std::chrono::seconds(90)))
        << served << " served: " << pathsOf("stall=") << " paths, "
        << pinged("skippedChainletEvents") - skippedBefore << " skipped\n"
        << diagnostics();
    EXPECT_EQ(0u, occurrences(logs(), "sub agent unregistered")) << logs();
    // A child that served its first request while the master stood still registers only then;
    // none registers twice.
    std::vector<std::string> processes = registeredProcesses();
    std::sort(processes.begin(), processes.end());
    EXPECT_EQ(std::adjacent_find(processes.begin(), processes.end()), processes.end())
        << "a second registration\n"
        << standIn_.record();
    std::cout << "master stalled " << stallSeconds << " s under load: " << served << " requests, "
              << pathsOf("stall=") << " paths, " << pinged("skippedChainletEvents") - skippedBefore << " skipped"
              << std::endl;
    testsupport::stopChild(&server_);
    serverStarted_ = false;
}

// The master killed under the load of eight clients (once its paths come in, so that reports are
// on their way through it), the load stopped, a new master started: after one kill and after three
// in a row (each new master loaded the same way), every request served is counted once, as a path
// or a skipped path (what a killed master had not yet written to the stand-in the next one counts),
// and the traffic after adds paths only: the case prints the figures. No request is served while
// a new master starts: until its collector turns capture on, it publishes none.
TEST_F(MasterOutageTest, AMasterKilledUnderLoadLeavesNoRequestCountedTwice) {
#if defined(QV_SANITIZED_BUILD)
    GTEST_SKIP() << "the sanitizer runtime is not fork-safe";
#endif
    ASSERT_NO_FATAL_FAILURE(startCapturing());
    for (int kills : {1, 3}) {
        SCOPED_TRACE(kills);
        const std::string marker = "load" + std::to_string(kills) + "=";
        const std::string settle = "settled" + std::to_string(kills) + "=";
        ASSERT_TRUE(settled(settle, 20)) << pathsOf(settle) << " paths\n" << diagnostics();
        const uint64_t skippedBefore = pinged("skippedChainletEvents");
        const auto skipped = [&] { return pinged("skippedChainletEvents") - skippedBefore; };
        const auto booked = [&] { return pathsOf(marker) + skipped(); };
        std::atomic<int> answered{0};
        std::atomic<int> next{0};
        for (int k = 0; k < kills; ++k) {
            const size_t pathsBefore = pathsOf(marker);
            std::atomic<bool> stop{false};
            std::vector<std::thread> clients;
            for (int c = 0; c < 8; ++c) {
                clients.emplace_back([&] {
                    while (!stop.load()) answered += served(marker + std::to_string(next++)) ? 1 : 0;
                });
            }
            const bool flowing = testsupport::eventually([&] { return pathsOf(marker) >= pathsBefore + 200; },
                                                         std::chrono::seconds(60));
            const int32_t pid = segmentMasterPid();
            if (flowing && pid > 0) kill(pid, SIGKILL);
            stop.store(true);
            for (std::thread& client : clients) client.join();
            ASSERT_TRUE(flowing) << "no paths under load\n" << diagnostics();
            ASSERT_GT(pid, 0) << diagnostics();
            stopMaster();
            ASSERT_NO_FATAL_FAILURE(startMaster());
        }
        const int served = answered.load();
        ASSERT_EQ(next.load(), served) << diagnostics();
        // Every process registers with the last master within its keepalive's 11 s, and the next
        // ping carries what that master counted.
        testsupport::eventually([&] { return booked() >= size_t(served); }, std::chrono::seconds(40));
        EXPECT_EQ(booked(), size_t(served)) << pathsOf(marker) << " paths, " << skipped() << " skipped\n"
                                            << diagnostics();
        // Nothing more comes: each request was taken once.
        const uint64_t skippedAtEnd = skipped();
        const size_t bookedAtEnd = booked();
        ASSERT_TRUE(transactionsArrive(standIn_.frames("event", "StartRootPath").size(),
                                       "after" + std::to_string(kills), std::chrono::seconds(120)))
            << diagnostics();
        EXPECT_EQ(skippedAtEnd, skipped());
        EXPECT_EQ(bookedAtEnd, booked());
        std::cout << kills << " kill(s) under load: " << served << " served, " << pathsOf(marker) << " paths, "
                  << skippedAtEnd << " skipped, " << served - static_cast<int>(bookedAtEnd) << " missing"
                  << std::endl;
    }
    testsupport::stopChild(&server_);
    serverStarted_ = false;
}

// Any local process can send the master datagrams: 20,000 of 10,000 invented sub-agents whose
// segment is not the master's. None reaches the collector, the master's memory stays bounded
// during and after, its log gets a few lines, and the real sub-agents' requests still arrive.
TEST_F(MasterOutageTest, AFloodOfForgedSubAgentsIsBounded) {
#if defined(QV_SANITIZED_BUILD)
    GTEST_SKIP() << "the sanitizer runtime is not fork-safe";
#endif
    ASSERT_TRUE(ok_) << diagnostics();
    ASSERT_NO_FATAL_FAILURE(startMaster());
    ASSERT_NO_FATAL_FAILURE(startServer());
    ASSERT_TRUE(transactionsArrive(0, "before", std::chrono::seconds(90))) << standIn_.record() << diagnostics();
    const int32_t pid = segmentMasterPid();
    ASSERT_GT(pid, 0) << diagnostics();
    const uint64_t before = residentKb(pid);
    ASSERT_GT(before, 0u);
    const size_t registrations = standIn_.frames("event", "RegisterSubAgent").size();
    const size_t requests = standIn_.frames("request").size();
    const auto lines = [&] { return occurrences(logs(), "\n"); };
    const size_t linesBefore = lines();

    constexpr uint32_t SENDERS = 10000;
    KeepingSink sink;
    technology::ws::ReportProtocol writer(nullptr, &sink);
    for (uint32_t i = 0; i < SENDERS; ++i) {
        const uint64_t slaveId = 8ull << 32 | (0x40000000u + i);
        technology::ws::SubAgentProperties forged;
        forged.id = slaveId;
        forged.name = "/forged/conf/quorVanelWebServerSharedMemory";
        forged.properties["subagent.pid"] = std::to_string(100000 + i);
        writer.sendSubAgentProperties(forged);
        writer.beginWebRequestEntry(slaveId);
        writer.putInt(4, static_cast<int32_t>(i));
        writer.putUtf8String(1, "/forged.html");
        writer.putLong(3, 1000);
        writer.endWebRequestEntry();
    }
    ASSERT_EQ(sink.datagrams.size(), 2u * SENDERS);
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(udpPort_));
    uint64_t peak = before;
    for (size_t i = 0; i < sink.datagrams.size(); ++i) {
        const std::vector<uint8_t>& datagram = sink.datagrams[i];
        sendto(fd, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&address), sizeof address);
        if (i % 500 == 0) peak = std::max(peak, residentKb(pid));
    }
    close(fd);

    // A real request after the flood becomes a path once the master has read what came before.
    ASSERT_TRUE(
        transactionsArrive(standIn_.frames("event", "StartRootPath").size(), "afterflood", std::chrono::seconds(120)))
        << diagnostics();
    peak = std::max(peak, residentKb(pid));
    const uint64_t after = residentKb(pid);
    std::cout << "master resident memory: " << before << " kB before, at most " << peak << " kB during, " << after
              << " kB after the flood; " << lines() - linesBefore << " log lines" << std::endl;
    // Generous ceilings: what a report queue of full buffers up to its low watermark holds
    // during, the free buffers the pool keeps after.
    EXPECT_LT(peak, before + 256 * 1024) << diagnostics();
    EXPECT_LT(after, before + 128 * 1024) << diagnostics();
    EXPECT_LT(lines() - linesBefore, 40u) << logs();
    EXPECT_EQ(1u, occurrences(logs(), "Rejecting slave agent due to a shared memory mismatch")) << logs();
    EXPECT_EQ(registrations, standIn_.frames("event", "RegisterSubAgent").size()) << standIn_.record();
    // The instrumentation channel carries the master's own few requests, none per sender.
    EXPECT_LT(standIn_.frames("request").size() - requests, 100u) << standIn_.record();
    EXPECT_EQ(std::string::npos, standIn_.output().find("/forged.html"));

    testsupport::stopChild(&server_);
    serverStarted_ = false;
}

}  // namespace
