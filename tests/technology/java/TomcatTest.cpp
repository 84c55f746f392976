// A real Tomcat 10 (Debian's tomcat10-user) with the agent core loaded by -agentpath, serving the
// demo's web application (build/<type>/javademo) on a loopback port, against the collector
// stand-in. The shipped build loads on this JDK 17 with instrumentation disabled: it logs the two
// Java 9 lines, reports the host's and the JVM's metrics and sends no class. The test build instruments the application,
// and Tomcat goes on answering every request while the stand-in is away; when the stand-in is
// back on its port the agent reconnects and its transactions arrive again.
#include <gtest/gtest.h>

#include <apr_pools.h>
#include <apr_thread_proc.h>
#include <apr_time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "support/base/BuildPaths.h"
#include "support/base/ChildProcess.h"
#include "support/base/ChildProgram.h"
#include "support/base/CollectorStandIn.h"
#include "support/base/HttpGet.h"
#include "support/base/JavaChild.h"
#include "support/base/ScratchDirectory.h"

namespace {

using testsupport::CollectorStandIn;
using testsupport::ScratchDirectory;

const std::string CATALINA = "/usr/share/tomcat10/bin/catalina.sh";
const std::string WEBAPP = std::string(QV_BINARY_DIR) + "/javademo";
const std::string SHOP = "/shop/checkout?order=2";
// Order 2 without a price server: quantity 3 at the list price 174 (the page ends its line).
const std::string RECEIPT = "order 2: 3 x 174 = 522\n";

std::string javaHome() {
    const std::string java = QV_JAVA;
    return java.substr(0, java.rfind("/bin/java"));
}

// A private Tomcat instance (scripts/tomcat-instance) whose JVM loads an agent core library.
class Tomcat {
public:
    Tomcat(const ScratchDirectory& scratch, const std::string& library, const std::string& agentOptions)
        : base_(scratch.file("tomcat")), output_(scratch.file("tomcat.out")) {
        apr_pool_create(&pool_, nullptr);
        port_ = testsupport::freeLoopbackPort();
        const testsupport::ChildResult made = testsupport::runChild(
            {std::string(QV_SOURCE_DIR) + "/scripts/tomcat-instance", base_, std::to_string(port_), WEBAPP}, {});
        if (made.exitStatus != 0) {
            problem_ = "tomcat-instance failed: " + made.output;
            return;
        }
        std::string command = "exec env CATALINA_BASE='" + base_ + "' JAVA_HOME='" + javaHome() +
                              "' CATALINA_OPTS='-Xmx256m -agentpath:" + library + "=" + agentOptions + "'";
        for (const auto& [name, value] : testsupport::jvmSanitizerEnvironment()) {
            command += " " + name + "='" + value + "'";
        }
        // catalina.sh execs java: the child is the JVM, which a SIGTERM stops cleanly.
        command += " " + CATALINA + " run >'" + output_ + "' 2>&1";
        started_ = testsupport::startShell(&process_, command, pool_);
        for (int i = 0; started_ && i < 1800 && !running(); ++i) apr_sleep(apr_time_from_msec(100));
        if (!running()) problem_ = "Tomcat did not start:\n" + output();
    }
    ~Tomcat() {
        if (started_) testsupport::stopChild(&process_);
        apr_pool_destroy(pool_);
    }

    const std::string& problem() const { return problem_; }
    int port() const { return port_; }
    std::string output() const { return testsupport::readWholeFile(output_); }
    bool running() const { return output().find("Server startup in") != std::string::npos; }

private:
    std::string base_;
    std::string output_;
    apr_pool_t* pool_ = nullptr;
    apr_proc_t process_{};
    bool started_ = false;
    int port_ = -1;
    std::string problem_;
};

class TomcatTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (testsupport::readWholeFile(CATALINA).empty() ||
            testsupport::readWholeFile(WEBAPP + "/WEB-INF/web.xml").empty()) {
            GTEST_SKIP() << "needs Debian's tomcat10-user and the demo's web application (target qvjavademo)";
        }
    }

    std::string agentOptions(apr_port_t collector) const {
        return "server=127.0.0.1:" + std::to_string(collector) + ",storage=" + scratch.path() +
               ",agentname=tomcat,loglevelcon=off,loglevelfile=fine,wait=10";
    }
    std::string agentLog() const { return testsupport::agentLogText(scratch.path(), "tomcat"); }

    ScratchDirectory scratch{"qvtomcat"};
};

TEST_F(TomcatTest, TheShippedBuildLoadsReportsMetricsAndInstrumentsNothing) {
    CollectorStandIn standIn;
    ASSERT_TRUE(standIn.ready()) << standIn.output();
    Tomcat tomcat(scratch, QV_AGENT_CORE_LIBRARY, agentOptions(standIn.port()));
    ASSERT_EQ("", tomcat.problem());

    EXPECT_EQ(RECEIPT, testsupport::httpBody(testsupport::httpGet(tomcat.port(), SHOP, 30)));
    // The host's metrics, and the JVM's from the agent classes' metric events.
    for (const char* event : {"HostMetric", "Metrics"}) {
        EXPECT_TRUE(standIn.waitFor(60, [event](const CollectorStandIn& s) { return !s.frames("event", event).empty(); }))
            << "no " << event << " event arrived";
    }
    const std::string log = agentLog();
    for (const char* line : {"Java 9 is not supported by this Agent!", "It's recommended to switch to Vantoril."}) {
        EXPECT_NE(std::string::npos, log.find(line)) << line << "\nagent log:\n" << log;
    }
    EXPECT_NE(std::string::npos, standIn.record().find("[\"agent.instrumentationState\", \"17\"]"));
    for (const std::string& request : standIn.frames("request")) {
        const std::string code = CollectorStandIn::field(request, "request");
        EXPECT_TRUE(code != "3" && code != "6") << "a class was sent: " << request;
    }
    EXPECT_TRUE(standIn.frames("event", "MethodEntry").empty());
}

// Requests answered in a phase and how long the slowest took.
struct Phase {
    int answered = 0;
    int failed = 0;
    double slowestMs = 0;
    double seconds = 0;
};

// Sends the shop's request once, then over and over until until() holds or seconds pass; each
// request may take requestSeconds.
template <typename Until>
Phase serve(const Tomcat& tomcat, double seconds, Until until, int requestSeconds = 10) {
    Phase phase;
    const auto start = std::chrono::steady_clock::now();
    auto elapsed = [&] { return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(); };
    while (phase.answered + phase.failed == 0 || (elapsed() < seconds && !until())) {
        const auto sent = std::chrono::steady_clock::now();
        const bool ok = testsupport::httpBody(testsupport::httpGet(tomcat.port(), SHOP, requestSeconds)) == RECEIPT;
        const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - sent).count();
        phase.slowestMs = std::max(phase.slowestMs, ms);
        ++(ok ? phase.answered : phase.failed);
    }
    phase.seconds = elapsed();
    return phase;
}

TEST_F(TomcatTest, KeepsServingWhileTheCollectorIsAwayAndTheAgentReconnects) {
    CollectorStandIn::Options options;
    options.instrumenter = true;
    options.script = R"({"channels": {"Instrumentation": {"sensors": ["qvdemo.*.*"]}}})";
    options.maxSeconds = 300;
    auto standIn = std::make_unique<CollectorStandIn>(options);
    ASSERT_TRUE(standIn->ready()) << standIn->output();
    options.port = standIn->port();
    Tomcat tomcat(scratch, QV_AGENT_CORE_TESTVM_LIBRARY, agentOptions(options.port));
    ASSERT_EQ("", tomcat.problem());

    // The servlet's start-up (load-on-startup) is a transaction of its own already. The first
    // requests load and instrument the application's classes through the collector, which on a
    // busy machine takes longer than a warm request's time-out.
    auto transactions = [](const CollectorStandIn& s) { return s.frames("event", "MethodEntry").size(); };
    const Phase before = serve(tomcat, 120, [&] { return transactions(*standIn) > 0; }, 60);
    ASSERT_GT(transactions(*standIn), 0u) << "the instrumented application sent no transaction\n" << standIn->record();
    const Phase connected = serve(tomcat, 5, [] { return false; });

    standIn.reset();
    const Phase away = serve(tomcat, 10, [] { return false; });

    const auto back = std::chrono::steady_clock::now();
    standIn = std::make_unique<CollectorStandIn>(options);
    ASSERT_TRUE(standIn->ready()) << standIn->output();
    const Phase reconnecting = serve(tomcat, 120, [&] { return transactions(*standIn) > 0; });
    const double reconnectSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - back).count();

    EXPECT_GT(transactions(*standIn), 0u) << "no transaction after the collector came back\n" << standIn->record();
    for (const Phase* phase : {&before, &connected, &away, &reconnecting}) {
        EXPECT_EQ(0, phase->failed);
        EXPECT_GT(phase->answered, 0);
    }
    // Once the application is warm nothing waits on the missing collector: no request takes as
    // long as a connect attempt's time-out.
    for (const Phase* phase : {&connected, &away, &reconnecting}) EXPECT_LT(phase->slowestMs, 5000.0);
    std::printf("requests answered, requests/s, slowest request: warm-up %d, %.0f/s, %.1f ms; connected %d, %.0f/s, "
                "%.1f ms; collector away %d, %.0f/s, %.1f ms; until the first transaction after it came back "
                "(%.1f s) %d, %.0f/s, %.1f ms\n",
                before.answered, before.answered / before.seconds, before.slowestMs, connected.answered,
                connected.answered / connected.seconds, connected.slowestMs, away.answered,
                away.answered / away.seconds, away.slowestMs, reconnectSeconds, reconnecting.answered,
                reconnecting.answered / reconnecting.seconds, reconnecting.slowestMs);
}

// The stand-in's instrumenter places the incoming tag's sensor at the container's request entry
// (HttpServlet.service), as a collector does: a request that names its caller's path in the tag
// header continues it, and only that request: one whose servlet runs no sensed method (a missing
// page, served by the container's own servlet) leaves nothing behind for the next request that
// its thread serves.
TEST_F(TomcatTest, TheRequestEntryContinuesTheCallersPathForTheRequestThatNamesItOnly) {
    CollectorStandIn::Options options;
    options.instrumenter = true;
    options.script = R"({"channels": {"Instrumentation": {"sensors": ["qvdemo.*.*"]}}})";
    CollectorStandIn standIn(options);
    ASSERT_TRUE(standIn.ready()) << standIn.output();
    Tomcat tomcat(scratch, QV_AGENT_CORE_TESTVM_LIBRARY, agentOptions(standIn.port()));
    ASSERT_EQ("", tomcat.problem());
    auto transactions = [](const CollectorStandIn& s) { return s.frames("event", "MethodEntry").size(); };
    serve(tomcat, 120, [&] { return transactions(standIn) > 0; }, 60);
    ASSERT_GT(transactions(standIn), 0u) << "the instrumented application sent no transaction\n" << standIn.record();

    const auto tagged = [](int tag) { return "X-quorVanel: FW1;77;4660;" + std::to_string(tag) + ";3;4660;80;0\r\n"; };
    const size_t ended = standIn.frames("event", "EndPath").size();
    // The first missing page loads the container's error classes through the instrumenter.
    EXPECT_NE(std::string::npos, testsupport::httpGet(tomcat.port(), "/shop/absent", 60, tagged(90)).find(" 404 "));
    EXPECT_EQ(RECEIPT, testsupport::httpBody(testsupport::httpGet(tomcat.port(), SHOP, 30, tagged(91))));
    const int plain = 10;
    for (int i = 0; i < plain; ++i) {
        EXPECT_EQ(RECEIPT, testsupport::httpBody(testsupport::httpGet(tomcat.port(), SHOP, 30)));
    }
    // The requests ran on several of the container's threads, whose events need not arrive in the
    // order of the requests: the continued path may come after the plain requests' ends, and the
    // warm-up's last ends after the count was taken.
    ASSERT_TRUE(standIn.waitFor(60, [&](const CollectorStandIn& s) {
        const std::vector<std::string> ends = s.frames("event", "EndPath");
        bool continuedEnded = false;
        for (const std::string& start : s.frames("event", "StartPath")) {
            if (CollectorStandIn::field(start, "prevTagId") != "91") continue;
            for (const std::string& end : ends) {
                continuedEnded = continuedEnded ||
                                 CollectorStandIn::field(end, "tagId") == CollectorStandIn::field(start, "tagId");
            }
        }
        return continuedEnded && ends.size() >= ended + 1 + plain;
    })) << standIn.record();

    const std::vector<std::string> continued = standIn.frames("event", "StartPath");
    ASSERT_EQ(1u, continued.size()) << standIn.record();
    EXPECT_EQ("4660", CollectorStandIn::field(continued[0], "prevAgentId"));
    EXPECT_EQ("91", CollectorStandIn::field(continued[0], "prevTagId"));
}

}  // namespace
