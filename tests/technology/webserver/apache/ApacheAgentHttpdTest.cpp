// ctest-labels: fork
// A real httpd (event MPM, several children) on loopback loads the bootstrap's module record,
// which loads the built Apache agent module: requests get the tagging response header and arrive
// at a report receiver as entry and exit records with their URL, status and sizes; the
// configuration test loads nothing, and the server stops cleanly.
#include <apr_pools.h>
#include <apr_thread_proc.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <regex>
#include <string>
#include <vector>

#include "support/BootstrapLayout.h"
#include "support/BuildPaths.h"
#include "support/ChildProcess.h"
#include "support/ChildProgram.h"
#include "support/Eventually.h"
#include "support/HttpGet.h"
#include "support/ReportReceiver.h"

// The server forks its children while the sub-agent's keepalive thread runs, and a child forked
// so can hang in the sanitizers' allocator (its locks are not taken around fork): the serving
// cases run in the plain build of the fork stage. Clang names its sanitizers through
// __has_feature only.
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
#define QV_SANITIZED_BUILD 1
#endif
#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define QV_SANITIZED_BUILD 1
#endif
#endif
#if defined(QV_SANITIZED_BUILD)
#define SKIP_UNDER_SANITIZERS() GTEST_SKIP() << "the sanitizer runtime is not fork-safe"
#else
#define SKIP_UNDER_SANITIZERS() (void)0
#endif

namespace {

using testsupport::BootstrapLayout;

constexpr const char* HEAP_SIZE = "4194304";
constexpr const char* SERVER_ID = "77";

class ApacheAgentHttpdTest : public ::testing::Test {
protected:
    ApacheAgentHttpdTest() : layout_(QV_BOOTSTRAP_LIBRARY, "") {
        apr_pool_create(&pool_, nullptr);
        port_ = testsupport::freeLoopbackPort();
        const std::string root = layout_.root();
        ok_ = layout_.isReady() && port_ > 0 &&
              std::system(("mkdir -p '" + root + "/conf' '" + root + "/run' '" + root + "/logs' '" + root +
                           "/htdocs' '" + root + "/agent/conf' '" + layout_.storage() + "/agent/conf'")
                              .c_str()) == 0 &&
              testsupport::writeWholeFile(root + "/agent/lib64/libqvapacheagent24.so",
                                          testsupport::readWholeFile(QV_APACHE_AGENT)) &&
              testsupport::writeWholeFile(layout_.storage() + "/agent/conf/qvwsagent.ini",
                                          "name=apache\nserver=localhost:9998\nnobootstrap=true\n") &&
              testsupport::writeWholeFile(root + "/agent/conf/qvwsagent.ini",
                                          "name=site1\nport=" + std::to_string(receiver_.port()) +
                                              "\nloglevel=info\n") &&
              testsupport::writeWholeFile(root + "/htdocs/page.html", "<html><body>hello</body></html>\n") &&
              testsupport::writeWholeFile(root + "/htdocs/framed.shtml",
                                          "<p>before</p><!--#include virtual=\"/page.html\" --><p>after</p>\n") &&
              testsupport::writeWholeFile(root + "/conf/apache2.conf", configuration(0));
        // The serving children run as nobody: they read the documents.
        ok_ = ok_ && chmod(root.c_str(), 0755) == 0 && chmod((root + "/htdocs").c_str(), 0755) == 0 &&
              chmod((root + "/htdocs/page.html").c_str(), 0644) == 0 &&
              chmod((root + "/htdocs/framed.shtml").c_str(), 0644) == 0;
    }
    ~ApacheAgentHttpdTest() override {
        stopServer();
        if (originStarted_) {
            testsupport::writeWholeFile(layout_.file("origin.release"), "");
            testsupport::stopChild(&origin_);
        }
        apr_pool_destroy(pool_);
    }

    // originPort 0: no proxied location.
    std::string configuration(int originPort) const {
        const std::string root = layout_.root();
        std::string text = "ServerRoot \"" + root + "/conf\"\nServerName localhost\nListen 127.0.0.1:" +
                           std::to_string(port_) + "\nPidFile " + root + "/run/httpd.pid\nDefaultRuntimeDir " + root +
                           "/run\nErrorLog " + root + "/logs/error.log\nLogLevel info\n"
                           "LoadModule mpm_event_module " QV_HTTPD_MODULES "/mod_mpm_event.so\n"
                           "LoadModule authz_core_module " QV_HTTPD_MODULES "/mod_authz_core.so\n"
                           "LoadModule mime_module " QV_HTTPD_MODULES "/mod_mime.so\n"
                           "LoadModule include_module " QV_HTTPD_MODULES "/mod_include.so\n"
                           "LoadModule proxy_module " QV_HTTPD_MODULES "/mod_proxy.so\n"
                           "LoadModule proxy_http_module " QV_HTTPD_MODULES "/mod_proxy_http.so\n"
                           "TypesConfig /etc/mime.types\n"
                           "AddType text/html .shtml\nAddOutputFilter INCLUDES .shtml\n"
                           "DocumentRoot \"" + root + "/htdocs\"\n"
                           "<Directory \"" + root + "/htdocs\">\nOptions +Includes\n</Directory>\n"
                           "<Location \"/\">\nRequire all granted\n</Location>\n"
                           + modulesBefore_ + "LoadModule qvagent_module " + layout_.bootstrap() + "\n"
                           "ApacheNodeName node-one\n"
                           "StartServers 2\nServerLimit 4\nThreadsPerChild 4\nMinSpareThreads 4\n"
                           "MaxSpareThreads 16\nMaxRequestWorkers 16\n";
        if (originPort > 0) text += "ProxyPass \"/back/\" \"http://127.0.0.1:" + std::to_string(originPort) + "/\"\n";
        if (geteuid() == 0) text += "User nobody\nGroup nogroup\n";
        return text;
    }
    std::string environment() const {
        std::string text = "env -u QV_ISBOOTSTRAPPED -u QV_APACHE_NODE_NAME QV_STORAGE='" + layout_.storage() +
                           "' QV_LOGLEVELCON=off APACHE_CONFDIR='" + layout_.root() +
                           "/conf' APACHE_ENVVARS=/nonexistent";
        std::string preload = QV_SANITIZER_PRELOAD;
        if (!preload.empty()) text += " LD_PRELOAD='" + preload + "' ASAN_OPTIONS=detect_leaks=0";
        return text + " ";
    }
    std::string errorLog() const { return testsupport::readWholeFile(layout_.root() + "/logs/error.log"); }
    // The sub-agents' logs: beside the agent tree.
    std::string agentLogs() const { return BootstrapLayout::logsIn(layout_.root() + "/log", "qv_"); }

    // The segment as the master publishes it: every request captured, a record for the sub-agent
    // slaveId (hex).
    void publish(const std::string& slaveId = "1") {
        const testsupport::ChildResult published = testsupport::runChild(
            {QV_SEGMENT_PEER, "capture", layout_.root() + "/agent/conf/quorVanelWebServerSharedMemory", HEAP_SIZE,
             SERVER_ID, slaveId, "4660"},
            {});
        ASSERT_EQ(0, published.exitStatus) << published.output;
    }
    // As the master does once the sub-agent registered: its record with its id.
    void publishForRegisteredSubAgent() {
        const std::string properties = awaitRecord("sendSubAgentProperties", "");
        std::smatch id;
        ASSERT_TRUE(std::regex_search(properties, id, std::regex("^sendSubAgentProperties ([0-9]+) "))) << properties;
        char hex[32];
        std::snprintf(hex, sizeof(hex), "%llx", std::strtoull(id[1].str().c_str(), nullptr, 10));
        ASSERT_NO_FATAL_FAILURE(publish(hex));
    }

    // The origin behind /back/, which answers with the headers it received.
    void startOrigin() {
        ASSERT_TRUE(testsupport::startShell(&origin_,
                                            "exec python3 '" + std::string(QV_SOURCE_DIR) +
                                                "/tests/technology/webserver/echo_origin.py' --port-file '" +
                                                layout_.file("origin.port") + "' --release-file '" +
                                                layout_.file("origin.release") + "' --max-seconds 120",
                                            pool_));
        originStarted_ = true;
        ASSERT_TRUE(testsupport::eventually(
            [&] { return !testsupport::readWholeFile(layout_.file("origin.port")).empty(); }));
        const int originPort = std::atoi(testsupport::readWholeFile(layout_.file("origin.port")).c_str());
        ASSERT_TRUE(testsupport::writeWholeFile(layout_.root() + "/conf/apache2.conf", configuration(originPort)));
    }

    void startServer() {
        ASSERT_TRUE(testsupport::startShell(
            &server_, "exec setsid " + environment() + QV_HTTPD " -d '" + layout_.root() + "/conf' -DFOREGROUND",
            pool_));
        started_ = true;
        ASSERT_TRUE(testsupport::eventually([&] { return !testsupport::httpGet(port_, "/page.html").empty(); }))
            << errorLog();
    }
    void stopServer() {
        if (!started_) return;
        started_ = false;
        testsupport::stopChild(&server_);
    }

    // The next record beginning with begin that holds part, waiting at most 30 s.
    std::string awaitRecord(const std::string& begin, const std::string& part) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (std::chrono::steady_clock::now() < deadline) {
            std::vector<uint8_t> datagram;
            if (!receiver_.receive(datagram, 1000)) continue;
            const std::string record = testsupport::describeReport(datagram);
            if (record.rfind(begin, 0) == 0 && record.find(part) != std::string::npos) return record;
        }
        return std::string();
    }

    std::string curl(const std::string& target, std::vector<std::string> options = {}) const {
        std::vector<std::string> command = {"/usr/bin/env", "curl", "-s", "-S", "-i", "--max-time", "30"};
        command.insert(command.end(), options.begin(), options.end());
        command.push_back("http://127.0.0.1:" + std::to_string(port_) + target);
        const testsupport::ChildResult result = testsupport::runChild(command, {});
        EXPECT_EQ(0, result.exitStatus) << result.output;
        return result.output;
    }

    // The entry of path (with its query) and the exit of the same request; fails when one did not
    // come within the bound.
    void awaitRequest(const std::string& path, const std::string& query, std::string& entry, std::string& exit) {
        entry = awaitRecord("beginWebRequestEntry", "string 1 [" + path + "]\nstring 2 [" + query + "]\n");
        ASSERT_FALSE(entry.empty()) << path << "\n" << agentLogs() << errorLog();
        std::smatch sequence;
        ASSERT_TRUE(std::regex_search(entry, sequence, std::regex("\nint 4 ([0-9]+)\n"))) << entry;
        exit = awaitRecord("beginWebRequestExit", "int 4 " + sequence[1].str() + "\n");
        ASSERT_FALSE(exit.empty()) << path << "\n" << agentLogs();
    }
    static size_t occurrences(const std::string& text, const std::string& part) {
        size_t count = 0;
        for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
        return count;
    }
    // Whether a process still has the agent module mapped.
    bool agentMapped() const {
        const std::string library = layout_.root() + "/agent/lib64/libqvapacheagent24.so";
        const testsupport::ChildResult result =
            testsupport::runChild({"/bin/sh", "-c", "grep -l -F '" + library + "' /proc/[0-9]*/maps 2>/dev/null"}, {});
        return !result.output.empty();
    }

    BootstrapLayout layout_;
    testsupport::ReportReceiver receiver_;
    apr_pool_t* pool_ = nullptr;
    apr_proc_t server_{};
    apr_proc_t origin_{};
    bool started_ = false;
    bool originStarted_ = false;
    // Configuration lines before the agent's LoadModule.
    std::string modulesBefore_;
    int port_ = -1;
    bool ok_ = false;
};

TEST_F(ApacheAgentHttpdTest, ConfigurationTestLoadsNoAgent) {
    ASSERT_TRUE(ok_);
    const std::string output = layout_.file("configtest.txt");
    const int status = std::system((environment() + QV_APACHECTL " -t > '" + output + "' 2>&1").c_str());
    EXPECT_EQ(0, status) << testsupport::readWholeFile(output);
    EXPECT_NE(std::string::npos, testsupport::readWholeFile(output).find("Syntax OK"));
    EXPECT_EQ("", agentLogs());
}

TEST_F(ApacheAgentHttpdTest, RequestsAreTaggedAndReportedAsEntryAndExit) {
    SKIP_UNDER_SANITIZERS();
    ASSERT_TRUE(ok_);
    ASSERT_NO_FATAL_FAILURE(publish());
    ASSERT_NO_FATAL_FAILURE(startServer());
    // The directive's node name registers with the sub-agent.
    const std::string properties = awaitRecord("sendSubAgentProperties", "node-one");
    EXPECT_FALSE(properties.empty()) << agentLogs();

    struct Case {
        const char* name;
        const char* target;
        const char* path;
        const char* query;
        const char* status;
        bool tagged;  // error responses go out with the server's error headers only
    } cases[] = {
        {"plain", "/page.html", "/page.html", "", "200", true},
        {"with a query", "/page.html?a=1&b=two", "/page.html", "a=1&b=two", "200", true},
        {"missing", "/absent.html?x=9", "/absent.html", "x=9", "404", false},
    };
    for (const Case& c : cases) {
        const std::string response = curl(c.target);
        EXPECT_EQ(c.tagged, std::regex_search(response, std::regex("\r\nX-quorVanel: PT=[0-9]+;")))
            << c.name << "\n" << response;
        const std::string entry = awaitRecord(
            "beginWebRequestEntry", std::string("string 1 [") + c.path + "]\nstring 2 [" + c.query + "]\n");
        ASSERT_FALSE(entry.empty()) << c.name << "\n" << agentLogs();
        EXPECT_NE(std::string::npos, entry.find("string 19 [GET]")) << c.name << entry;
        std::smatch sequence;
        ASSERT_TRUE(std::regex_search(entry, sequence, std::regex("\nint 4 ([0-9]+)\n"))) << entry;
        const std::string exit = awaitRecord("beginWebRequestExit", "int 4 " + sequence[1].str() + "\n");
        ASSERT_FALSE(exit.empty()) << c.name << "\n" << agentLogs();
        EXPECT_NE(std::string::npos, exit.find(std::string("int 30 ") + c.status + "\n")) << c.name << exit;
        EXPECT_NE(std::string::npos, exit.find("endWebRequestExit")) << c.name << exit;
    }

    stopServer();
    EXPECT_NE(std::string::npos, errorLog().find("caught SIGTERM, shutting down")) << errorLog();
    EXPECT_EQ(std::string::npos, errorLog().find("exit signal")) << errorLog();
    EXPECT_EQ(std::string::npos, errorLog().find("Could not resolve")) << errorLog();
}

TEST_F(ApacheAgentHttpdTest, AProxiedPostCarriesTheForwardedTagAndItsParameters) {
    SKIP_UNDER_SANITIZERS();
    ASSERT_TRUE(ok_);
    ASSERT_NO_FATAL_FAILURE(publish());
    ASSERT_NO_FATAL_FAILURE(startOrigin());
    ASSERT_NO_FATAL_FAILURE(startServer());
    ASSERT_NO_FATAL_FAILURE(publishForRegisteredSubAgent());

    const std::string response = curl("/back/form?a=1", {"-d", "c=3"});
    EXPECT_TRUE(std::regex_search(response, std::regex("\nX-quorVanel: FW1;77;4660;[0-9]+;"))) << response;
    EXPECT_TRUE(std::regex_search(response, std::regex("\r\nX-quorVanel: PT=[0-9]+;PA=4660;PS=77\r\n"))) << response;
    EXPECT_NE(std::string::npos, response.find("body: c=3")) << response;
    const std::string entry = awaitRecord("beginWebRequestEntry", "string 1 [/back/form]\nstring 2 [a=1]\n");
    ASSERT_FALSE(entry.empty()) << agentLogs();
    EXPECT_NE(std::string::npos, entry.find("string 19 [POST]")) << entry;
    // The call to the back end, then the request's exit.
    EXPECT_FALSE(awaitRecord("sendProxyEnter", "").empty());
    const std::string proxyExit = awaitRecord("sendProxyExit", "");
    EXPECT_NE(std::string::npos, proxyExit.find("[POST] 200")) << proxyExit;
    std::smatch sequence;
    ASSERT_TRUE(std::regex_search(entry, sequence, std::regex("\nint 4 ([0-9]+)\n"))) << entry;
    const std::string exit = awaitRecord("beginWebRequestExit", "int 4 " + sequence[1].str() + "\n");
    ASSERT_FALSE(exit.empty()) << agentLogs();
    for (const char* part : {"pair 31 [a] [1]", "pair 31 [c] [3]", "int 30 200\n", "endWebRequestExit"}) {
        EXPECT_NE(std::string::npos, exit.find(part)) << part << "\n" << exit;
    }
}

TEST_F(ApacheAgentHttpdTest, AServerSideIncludeAnswersThroughItsSubRequest) {
    SKIP_UNDER_SANITIZERS();
    ASSERT_TRUE(ok_);
    ASSERT_NO_FATAL_FAILURE(publish());
    ASSERT_NO_FATAL_FAILURE(startServer());

    const std::string response = curl("/framed.shtml");
    EXPECT_TRUE(std::regex_search(response, std::regex("<p>before</p><html><body>hello</body></html>\n<p>after</p>")))
        << response;
    EXPECT_TRUE(std::regex_search(response, std::regex("\r\nX-quorVanel: PT=[0-9]+;"))) << response;
    std::string entry;
    std::string exit;
    ASSERT_NO_FATAL_FAILURE(awaitRequest("/framed.shtml", "", entry, exit));
    EXPECT_NE(std::string::npos, exit.find("int 30 200\n")) << exit;
}

TEST_F(ApacheAgentHttpdTest, AGracefulRestartKeepsTheModuleWorkingAndAStopEndsEveryProcess) {
    SKIP_UNDER_SANITIZERS();
    ASSERT_TRUE(ok_);
    ASSERT_NO_FATAL_FAILURE(publish());
    ASSERT_NO_FATAL_FAILURE(startServer());
    std::string entry;
    std::string exit;
    curl("/page.html?round=1");
    ASSERT_NO_FATAL_FAILURE(awaitRequest("/page.html", "round=1", entry, exit));

    const std::string output = layout_.file("graceful.txt");
    ASSERT_EQ(0, std::system((environment() + QV_APACHECTL " -k graceful > '" + output + "' 2>&1").c_str()))
        << testsupport::readWholeFile(output);
    // The new generation is up once the server says so a second time.
    ASSERT_TRUE(testsupport::eventually([&] { return occurrences(errorLog(), "resuming normal operations") >= 2; }))
        << errorLog();
    curl("/page.html?round=2");
    ASSERT_NO_FATAL_FAILURE(awaitRequest("/page.html", "round=2", entry, exit));
    EXPECT_NE(std::string::npos, exit.find("int 30 200\n")) << exit;
    EXPECT_LE(2u, occurrences(agentLogs(), "Default injection filter placement: true")) << agentLogs();

    stopServer();
    EXPECT_EQ(std::string::npos, errorLog().find("exit signal")) << errorLog();
    EXPECT_TRUE(testsupport::eventually([&] { return !agentMapped(); }, std::chrono::seconds(10)));
}

// With mod_filter and the deflate filter loaded before the agent, the injection filter goes in
// front of the by-type compression filter: the response is tagged before it is compressed.
TEST_F(ApacheAgentHttpdTest, BehindModFilterTheInjectionFilterGoesBeforeCompression) {
    SKIP_UNDER_SANITIZERS();
    ASSERT_TRUE(ok_);
    modulesBefore_ = "LoadModule filter_module " QV_HTTPD_MODULES "/mod_filter.so\n"
                     "LoadModule deflate_module " QV_HTTPD_MODULES "/mod_deflate.so\n"
                     "AddOutputFilterByType DEFLATE text/html\n";
    ASSERT_TRUE(testsupport::writeWholeFile(layout_.root() + "/conf/apache2.conf", configuration(0)));
    const std::string page = "<html><body>" + std::string(4000, 'x') + "</body></html>\n";
    ASSERT_TRUE(testsupport::writeWholeFile(layout_.root() + "/htdocs/large.html", page));
    ASSERT_EQ(0, chmod((layout_.root() + "/htdocs/large.html").c_str(), 0644));
    ASSERT_NO_FATAL_FAILURE(publish());
    ASSERT_NO_FATAL_FAILURE(startServer());

    const std::string response = curl("/large.html", {"--compressed"});
    EXPECT_NE(std::string::npos, response.find("\r\nContent-Encoding: gzip\r\n")) << response;
    EXPECT_NE(std::string::npos, response.find(page)) << response;
    EXPECT_TRUE(std::regex_search(response, std::regex("\r\nX-quorVanel: PT=[0-9]+;"))) << response;
    std::string entry;
    std::string exit;
    ASSERT_NO_FATAL_FAILURE(awaitRequest("/large.html", "", entry, exit));
    EXPECT_NE(std::string::npos, exit.find("int 30 200\n")) << exit;
    EXPECT_NE(std::string::npos, agentLogs().find("Default injection filter placement: false")) << agentLogs();
}

}  // namespace
