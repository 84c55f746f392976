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
              testsupport::writeWholeFile(root + "/conf/apache2.conf", configuration());
        // The serving children run as nobody: they read the documents.
        ok_ = ok_ && chmod(root.c_str(), 0755) == 0 && chmod((root + "/htdocs").c_str(), 0755) == 0 &&
              chmod((root + "/htdocs/page.html").c_str(), 0644) == 0;
    }
    ~ApacheAgentHttpdTest() override { apr_pool_destroy(pool_); }

    std::string configuration() const {
        const std::string root = layout_.root();
        std::string text = "ServerRoot \"" + root + "/conf\"\nServerName localhost\nListen 127.0.0.1:" +
                           std::to_string(port_) + "\nPidFile " + root + "/run/httpd.pid\nDefaultRuntimeDir " + root +
                           "/run\nErrorLog " + root + "/logs/error.log\nLogLevel info\n"
                           "LoadModule mpm_event_module " QV_HTTPD_MODULES "/mod_mpm_event.so\n"
                           "LoadModule authz_core_module " QV_HTTPD_MODULES "/mod_authz_core.so\n"
                           "LoadModule mime_module " QV_HTTPD_MODULES "/mod_mime.so\n"
                           "TypesConfig /etc/mime.types\n"
                           "DocumentRoot \"" + root + "/htdocs\"\n"
                           "<Location \"/\">\nRequire all granted\n</Location>\n"
                           "LoadModule qvagent_module " + layout_.bootstrap() + "\n"
                           "ApacheNodeName node-one\n"
                           "StartServers 2\nServerLimit 4\nThreadsPerChild 4\nMinSpareThreads 4\n"
                           "MaxSpareThreads 16\nMaxRequestWorkers 16\n";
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
    std::string agentLogs() const { return BootstrapLayout::logsIn(layout_.root() + "/agent/log", ""); }

    // The segment as the master publishes it: every request captured.
    void publish() {
        const testsupport::ChildResult published = testsupport::runChild(
            {QV_SEGMENT_PEER, "capture", layout_.root() + "/agent/conf/quorVanelWebServerSharedMemory", HEAP_SIZE,
             SERVER_ID, "1", "4660"},
            {});
        ASSERT_EQ(0, published.exitStatus) << published.output;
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

    BootstrapLayout layout_;
    testsupport::ReportReceiver receiver_;
    apr_pool_t* pool_ = nullptr;
    apr_proc_t server_{};
    bool started_ = false;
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
    ASSERT_TRUE(ok_);
    ASSERT_NO_FATAL_FAILURE(publish());
    ASSERT_NO_FATAL_FAILURE(startServer());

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

}  // namespace
