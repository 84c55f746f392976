// ctest-labels: fork
// A real httpd (event MPM, several children) on loopback loads the bootstrap's module record,
// which loads the built Apache agent module: requests get the tagging response header and arrive
// at a report receiver as entry and exit records with their URL, status and sizes; the
// configuration test loads nothing, and the server stops cleanly. With the master run by the
// launcher as qvwsagent, the same requests reach the collector stand-in as paths, and the
// server's scoreboard as web-server metrics.
#include <apr_pools.h>
#include <apr_thread_proc.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "support/base/BootstrapLayout.h"
#include "support/base/ScratchDirectory.h"
#include "support/base/BuildPaths.h"
#include "support/base/ChildProcess.h"
#include "support/base/ChildProgram.h"
#include "support/base/CollectorStandIn.h"
#include "support/base/Eventually.h"
#include "support/ws/FilterChainRig.h"
#include "support/base/HttpGet.h"
#include "support/ws/PrivateHttpd.h"
#include "support/ws/ReportReceiver.h"
#include "support/base/Sanitizers.h"

// httpd forks its children while the sub-agent's keepalive thread runs: the serving cases run in
// the plain build of the fork stage (SKIP_UNDER_SANITIZERS).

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
        ok_ =
            layout_.isReady() && port_ > 0 &&
            std::system(("mkdir -p '" + root + "/conf' '" + root + "/run' '" + root + "/logs' '" + root + "/htdocs' '" +
                         root + "/agent/conf' '" + layout_.storage() + "/agent/conf'")
                            .c_str()) == 0 &&
            testsupport::writeWholeFile(root + "/agent/lib64/libqvapacheagent24.so",
                                        testsupport::readWholeFile(QV_APACHE_AGENT)) &&
            testsupport::writeWholeFile(layout_.storage() + "/agent/conf/qvwsagent.ini",
                                        "name=apache\nserver=localhost:9998\nnobootstrap=true\n") &&
            testsupport::writeWholeFile(root + "/agent/conf/qvwsagent.ini",
                                        "name=site1\nport=" + std::to_string(receiver_.port()) + "\nloglevel=info\n") &&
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
        if (masterStarted_) testsupport::stopChild(&master_);
        if (originStarted_) {
            testsupport::writeWholeFile(layout_.file("origin.release"), "");
            testsupport::stopChild(&origin_);
        }
        apr_pool_destroy(pool_);
    }

    // originPort 0: no proxied location.
    std::string configuration(int originPort) const {
        const std::string root = layout_.root();
        std::string text = "ServerRoot \"" + root +
                           "/conf\"\nServerName localhost\nListen 127.0.0.1:" + std::to_string(port_) + "\nPidFile " +
                           root + "/run/httpd.pid\nDefaultRuntimeDir " + root + "/run\nErrorLog " + root +
                           "/logs/error.log\nLogLevel info\n"
                           "LoadModule mpm_event_module " QV_HTTPD_MODULES
                           "/mod_mpm_event.so\n"
                           "LoadModule authz_core_module " QV_HTTPD_MODULES
                           "/mod_authz_core.so\n"
                           "LoadModule mime_module " QV_HTTPD_MODULES
                           "/mod_mime.so\n"
                           "LoadModule include_module " QV_HTTPD_MODULES
                           "/mod_include.so\n"
                           "LoadModule proxy_module " QV_HTTPD_MODULES
                           "/mod_proxy.so\n"
                           "LoadModule proxy_http_module " QV_HTTPD_MODULES
                           "/mod_proxy_http.so\n"
                           "TypesConfig /etc/mime.types\n"
                           "AddType text/html .shtml\nAddOutputFilter INCLUDES .shtml\n"
                           "DocumentRoot \"" +
                           root +
                           "/htdocs\"\n"
                           "<Directory \"" +
                           root +
                           "/htdocs\">\nOptions +Includes\n</Directory>\n"
                           "<Location \"/\">\nRequire all granted\n</Location>\n" +
                           modulesBefore_ + "LoadModule qvagent_module " + layout_.bootstrap() +
                           "\n"
                           "ApacheNodeName node-one\n"
                           "StartServers 2\nServerLimit 4\nThreadsPerChild 4\nMinSpareThreads 4\n"
                           "MaxSpareThreads 16\nMaxRequestWorkers 16\n";
        if (originPort > 0) {
            const std::string origin = "http://127.0.0.1:" + std::to_string(originPort);
            text += "ProxyPass \"/page/back/\" \"" + origin + "/page/\"\nProxyPass \"/back/\" \"" + origin + "/\"\n";
        }
        text += modulesAfter_;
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
    // mode "eum": end-user monitoring for the application "shop" (paths holding "/page/"), whose
    // ETag marker is kept.
    void publish(const std::string& slaveId = "1", const std::string& mode = "capture") {
        const testsupport::ChildResult published =
            testsupport::runChild({QV_SEGMENT_PEER, mode, segment(), HEAP_SIZE, SERVER_ID, slaveId, "4660"}, {});
        ASSERT_EQ(0, published.exitStatus) << published.output;
        const size_t line = published.output.find('\n');
        if (mode == "eum" && line != std::string::npos) {
            marker_ = published.output.substr(line + 1, published.output.find('\n', line + 1) - line - 1);
        }
    }
    std::string segment() const { return layout_.root() + "/agent/conf/quorVanelWebServerSharedMemory"; }
    // As the master asks for a metrics cycle.
    void triggerMetrics() {
        const testsupport::ChildResult triggered =
            testsupport::runChild({QV_SEGMENT_PEER, "trigger", segment(), HEAP_SIZE}, {});
        ASSERT_EQ(0, triggered.exitStatus) << triggered.output;
    }
    // The sub-agent's ini with further lines.
    bool writeIni(const std::string& extra) {
        return testsupport::writeWholeFile(layout_.root() + "/agent/conf/qvwsagent.ini",
                                           "name=site1\nport=" + std::to_string(receiver_.port()) + "\n" + extra);
    }
    // A file under the server's tree that its children can read (and run).
    bool putFile(const std::string& relative, const std::string& bytes, mode_t mode = 0644) {
        const std::string path = layout_.root() + "/" + relative;
        for (size_t at = relative.find('/'); at != std::string::npos; at = relative.find('/', at + 1)) {
            const std::string directory = layout_.root() + "/" + relative.substr(0, at);
            mkdir(directory.c_str(), 0755);
            chmod(directory.c_str(), 0755);
        }
        return testsupport::writeWholeFile(path, bytes) && chmod(path.c_str(), mode) == 0;
    }
    // As the master does once the sub-agent registered: its record with its id.
    void publishForRegisteredSubAgent() {
        const std::string properties = receiver_.awaitRecord("sendSubAgentProperties", "");
        std::smatch id;
        ASSERT_TRUE(std::regex_search(properties, id, std::regex("^sendSubAgentProperties ([0-9]+) "))) << properties;
        char hex[32];
        std::snprintf(hex, sizeof(hex), "%llx", std::strtoull(id[1].str().c_str(), nullptr, 10));
        ASSERT_NO_FATAL_FAILURE(publish(hex));
    }

    // The origin behind /back/, which answers with the headers it received; with files, paths
    // holding "/files/" get those files as they are (compressed pages among them).
    void startOrigin(const std::string& files = "") {
        ASSERT_TRUE(testsupport::startShell(&origin_,
                                            "exec python3 '" + std::string(QV_SOURCE_DIR) +
                                                "/tests/technology/webserver/echo_origin.py' --port-file '" +
                                                layout_.file("origin.port") + "' --release-file '" +
                                                layout_.file("origin.release") + "' --max-seconds 300" +
                                                (files.empty() ? std::string() : " --files '" + files + "'"),
                                            pool_));
        originStarted_ = true;
        ASSERT_TRUE(
            testsupport::eventually([&] { return !testsupport::readWholeFile(layout_.file("origin.port")).empty(); }));
        originPort_ = std::atoi(testsupport::readWholeFile(layout_.file("origin.port")).c_str());
        ASSERT_TRUE(testsupport::writeWholeFile(layout_.root() + "/conf/apache2.conf", configuration(originPort_)));
    }

    // Up once its own log says so (an answer on the port alone could be another process's that
    // took the free port meanwhile): then httpd starts again on another port, a few times.
    void startServer() {
        for (int attempt = 0; attempt < 5; ++attempt) {
            const size_t up = occurrences(errorLog(), "resuming normal operations");
            ASSERT_TRUE(testsupport::startShell(
                &server_, "exec setsid " + environment() + QV_HTTPD " -d '" + layout_.root() + "/conf' -DFOREGROUND",
                pool_));
            started_ = true;
            if (testsupport::eventually([&] { return occurrences(errorLog(), "resuming normal operations") > up; },
                                        std::chrono::seconds(20))) {
                ASSERT_TRUE(testsupport::eventually([&] { return !testsupport::httpGet(port_, "/page.html").empty(); }))
                    << errorLog();
                return;
            }
            stopServer();
            ASSERT_NO_FATAL_FAILURE(moveToAnotherPort());
        }
        FAIL() << "httpd did not start\n" << errorLog();
    }
    void moveToAnotherPort() {
        const std::string file = layout_.root() + "/conf/apache2.conf";
        std::string text = testsupport::readWholeFile(file);
        ASSERT_TRUE(testsupport::moveListenPort(text, port_)) << text;
        ASSERT_TRUE(testsupport::writeWholeFile(file, text));
    }
    void stopServer() {
        if (!started_) return;
        started_ = false;
        testsupport::stopChild(&server_);
    }

    // The launcher installed as qvwsagent in the server's agent tree runs the master against
    // standIn; the master and the sub-agents share the tree's ini, whose port is the master's
    // listener. The master finds its tree from its own place, not from the test run's storage
    // variables. Returns once the master has started.
    // extra: more lines of the ini (debug flags).
    void startMaster(const testsupport::CollectorStandIn& standIn, const std::string& extra = "") {
        ASSERT_TRUE(standIn.ready()) << standIn.output();
        const std::string root = layout_.root();
        const std::string program = root + "/agent/lib64/qvwsagent";
        ASSERT_TRUE(testsupport::writeWholeFile(program, testsupport::readWholeFile(QV_LAUNCHER_PROGRAM)));
        ASSERT_EQ(0, chmod(program.c_str(), 0755));
        ASSERT_TRUE(testsupport::writeWholeFile(root + "/agent/lib64/libqvwsagent.so",
                                                testsupport::readWholeFile(QV_WS_AGENT_LIBRARY)));
        ASSERT_TRUE(testsupport::writeWholeFile(
            root + "/agent/conf/qvwsagent.ini",
            "name=wsmaster\nserver=127.0.0.1:" + std::to_string(standIn.port()) +
                "\nnobootstrap=true\nport=" + std::to_string(testsupport::freeLoopbackUdpPort()) + "\nstorage=" + root +
                "/masterstorage\nlogfilepath=" + root + "/log\nloglevel=info\n" + extra));
        masterStarted_ =
            testsupport::startShell(&master_,
                                    "exec env -u QV_STORAGE -u QV_HOME -u QVD_HOME QV_SERVICE_STATE_DIR='" + root +
                                        "/services' '" + program + "' 2>'" + root + "/master.err'",
                                    pool_);
        ASSERT_TRUE(masterStarted_);
        ASSERT_TRUE(
            testsupport::eventually([&] { return agentLogs().find("Successfully started agent") != std::string::npos; },
                                    std::chrono::seconds(60)))
            << masterDiagnostics(standIn);
    }
    std::string masterDiagnostics(const testsupport::CollectorStandIn& standIn) const {
        return agentLogs() + "\n--- master stderr\n" + testsupport::readWholeFile(layout_.root() + "/master.err") +
               "\n--- error log\n" + errorLog() + "\n--- stand-in\n" + standIn.record();
    }

    // curl's whole answer (head and body) for target on the server.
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
        entry = receiver_.awaitRecord("beginWebRequestEntry", "string 1 [" + path + "]\nstring 2 [" + query + "]\n");
        ASSERT_FALSE(entry.empty()) << path << "\n" << agentLogs() << errorLog();
        std::smatch sequence;
        ASSERT_TRUE(std::regex_search(entry, sequence, std::regex("\nint 4 ([0-9]+)\n"))) << entry;
        exit = receiver_.awaitRecord("beginWebRequestExit", "int 4 " + sequence[1].str() + "\n");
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

    // Names with a blank or NUL before "=", the words of signed links and tokens, camelCase
    // names, a path parameter and the captured Authorization and Proxy-Authorization headers
    // reach the collector masked ("author" and "passage" plain, the schemes kept), and no value
    // is at the collector (plain or as hexadecimal digits) or in a file of the agents' tree.
    void expectAddedFormsMasked(const std::string& options) {
        // Command 14 asks for the two credential headers of every request.
        const auto text = [](const std::string& value) {
            char hex[5];
            std::snprintf(hex, sizeof hex, "%04x", static_cast<unsigned>(value.size()));
            return std::string(hex) + testsupport::toHex(value);
        };
        const std::string headers = "00000002" "01" "00" "01" "00000000" + text("Authorization") + text("") +
                                    "01" "00000000" + text("Proxy-Authorization") + text("");
        testsupport::CollectorStandIn standIn(R"({"channels": {"Controller": [{"commands": [
            {"command": 14, "payload": ")" + headers + R"("}, {"command": 40, "payload": "0000000167cc3d97"},
            {"command": 1, "value": 1}, {"command": 51}]}]}})");
        ASSERT_NO_FATAL_FAILURE(startMaster(standIn, options));
        ASSERT_NO_FATAL_FAILURE(startServer());
        const auto arrived = [&](const std::vector<std::string>& masked) {
            for (const std::string& line : standIn.frames("event", "MethodEntry")) {
                bool all = true;
                for (const std::string& part : masked) all = all && line.find(part) != std::string::npos;
                if (all) return true;
            }
            return false;
        };
        const std::string query =
            "password%20=ADDSECRETA&pass%00=ADDSECRETB&passphrase=ADDSECRETC&passcode=ADDSECRETD"
            "&X-Amz-Signature=ADDSECRETE&signature=ADDSECRETF&jwt=ADDSECRETG&otp=ADDSECRETH&bearer=ADDSECRETI"
            "&authorization=ADDSECRETJ&sessionid=ADDSECRETK&apiKey=ADDSECRETL&clientSecret=ADDSECRETM"
            "&accessToken=ADDSECRETN&userPass=ADDSECRETO&author=ann&passage=p";
        const std::string masked =
            "password%20=***&pass%00=***&passphrase=***&passcode=***&X-Amz-Signature=***&signature=***&jwt=***"
            "&otp=***&bearer=***&authorization=***&sessionid=***&apiKey=***&clientSecret=***&accessToken=***"
            "&userPass=***&author=ann&passage=p";
        bool found = false;
        for (int i = 0; i < 20 && !found; ++i) {
            const std::string tail = "&try=" + std::to_string(i);
            curl("/page.html;password=ADDSECRETP?" + query + tail,
                 {"-H", "Authorization: Bearer ADDSECRETQ", "-H", "Proxy-Authorization: Basic ADDSECRETR"});
            found = standIn.waitFor(2, [&](const testsupport::CollectorStandIn&) {
                return arrived({"/page.html;password=***\"", "\"" + masked + tail + "\"", "Bearer ***",
                                "Basic ***"});
            });
        }
        EXPECT_TRUE(found) << masterDiagnostics(standIn);
        const std::string record = standIn.record();
        for (const char c : std::string("ABCDEFGHIJKLMNOPQR")) {
            const std::string secret = std::string("ADDSECRET") + c;
            EXPECT_EQ(std::string::npos, record.find(secret)) << secret << "\n" << record;
            EXPECT_EQ(std::string::npos, record.find(testsupport::toHex(secret))) << secret << "\n" << record;
            // httpd's own logs, documents and configuration aside, every file of the tree and storage.
            const std::vector<std::string> files = testsupport::filesHolding(layout_.root(), secret, {"logs", "htdocs", "conf"});
            EXPECT_TRUE(files.empty()) << secret << " in " << (files.empty() ? "" : files.front());
        }
    }

    BootstrapLayout layout_;
    testsupport::ReportReceiver receiver_;
    apr_pool_t* pool_ = nullptr;
    apr_proc_t server_{};
    apr_proc_t origin_{};
    bool started_ = false;
    bool originStarted_ = false;
    apr_proc_t master_{};
    bool masterStarted_ = false;
    // Configuration lines before and after the agent's LoadModule.
    std::string modulesBefore_;
    std::string modulesAfter_;
    std::string marker_;
    int port_ = -1;
    int originPort_ = -1;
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
    const std::string properties = receiver_.awaitRecord("sendSubAgentProperties", "node-one");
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
        EXPECT_EQ(c.tagged, std::regex_search(response, std::regex("\r\nX-quorVanel: PT=[0-9]+;"))) << c.name << "\n"
                                                                                                    << response;
        const std::string entry = receiver_.awaitRecord(
            "beginWebRequestEntry", std::string("string 1 [") + c.path + "]\nstring 2 [" + c.query + "]\n");
        ASSERT_FALSE(entry.empty()) << c.name << "\n" << agentLogs();
        EXPECT_NE(std::string::npos, entry.find("string 19 [GET]")) << c.name << entry;
        std::smatch sequence;
        ASSERT_TRUE(std::regex_search(entry, sequence, std::regex("\nint 4 ([0-9]+)\n"))) << entry;
        const std::string exit = receiver_.awaitRecord("beginWebRequestExit", "int 4 " + sequence[1].str() + "\n");
        ASSERT_FALSE(exit.empty()) << c.name << "\n" << agentLogs();
        EXPECT_NE(std::string::npos, exit.find(std::string("int 30 ") + c.status + "\n")) << c.name << exit;
        EXPECT_NE(std::string::npos, exit.find("endWebRequestExit")) << c.name << exit;
    }
    // The server's processes (the children map what the parent loaded) hold the agent, but not
    // libcurl and the TLS, Kerberos and LDAP libraries it brings: only the launcher probes.
    const std::string maps = testsupport::readWholeFile("/proc/" + std::to_string(server_.pid) + "/maps");
    EXPECT_NE(std::string::npos, maps.find("libqvapacheagent24.so")) << maps;
    for (const char* library : {"libcurl", "libgssapi", "libkrb5", "libldap", "libgnutls"}) {
        EXPECT_EQ(std::string::npos, maps.find(library)) << library;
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
    const std::string entry = receiver_.awaitRecord("beginWebRequestEntry", "string 1 [/back/form]\nstring 2 [a=1]\n");
    ASSERT_FALSE(entry.empty()) << agentLogs();
    EXPECT_NE(std::string::npos, entry.find("string 19 [POST]")) << entry;
    // The call to the back end, then the request's exit.
    EXPECT_FALSE(receiver_.awaitRecord("sendProxyEnter", "").empty());
    const std::string proxyExit = receiver_.awaitRecord("sendProxyExit", "");
    EXPECT_NE(std::string::npos, proxyExit.find("[POST] 200")) << proxyExit;
    std::smatch sequence;
    ASSERT_TRUE(std::regex_search(entry, sequence, std::regex("\nint 4 ([0-9]+)\n"))) << entry;
    const std::string exit = receiver_.awaitRecord("beginWebRequestExit", "int 4 " + sequence[1].str() + "\n");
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
    modulesBefore_ = "LoadModule filter_module " QV_HTTPD_MODULES
                     "/mod_filter.so\n"
                     "LoadModule deflate_module " QV_HTTPD_MODULES
                     "/mod_deflate.so\n"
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

// The master as the collector sees it: the launcher installed as qvwsagent in the server's agent
// tree runs the master, which publishes capture for the sub-agents of httpd's children once they
// register, and sends their requests to the stand-in as paths.
TEST_F(ApacheAgentHttpdTest, WithTheMasterAsQvwsagentRequestsReachTheCollectorAsPaths) {
    SKIP_UNDER_SANITIZERS();
    ASSERT_TRUE(ok_);
    // Web-request capture on, the web-server sensor an entry point, capture on, the setup completed.
    testsupport::CollectorStandIn standIn(R"({"channels": {"Controller": [{"commands": [
        {"command": 14, "payload": "000000000100"}, {"command": 40, "payload": "0000000167cc3d97"},
        {"command": 1, "value": 1}, {"command": 51}]}]}})");
    ASSERT_NO_FATAL_FAILURE(startMaster(standIn));
    const auto diagnostics = [&] { return masterDiagnostics(standIn); };
    ASSERT_NO_FATAL_FAILURE(startServer());

    // The path whose method entry carries url, with its exit; false until both arrived.
    const auto pathOf = [&](const std::string& url, std::string& entry, std::string& exit) {
        entry.clear();
        exit.clear();
        for (const std::string& line : standIn.frames("event", "MethodEntry")) {
            if (line.find("\"" + url + "\"") != std::string::npos) entry = line;
        }
        if (entry.empty()) return false;
        for (const std::string& line : standIn.frames("event", "MethodExit")) {
            if (testsupport::CollectorStandIn::field(line, "serialNo") ==
                testsupport::CollectorStandIn::field(entry, "serialNo")) {
                exit = line;
            }
        }
        return !exit.empty();
    };
    // Requests before a child's sub-agent registered are not captured: ask until one arrives.
    std::string entry, exit;
    bool captured = false;
    for (int i = 0; i < 60 && !captured; ++i) {
        curl("/page.html?warm=" + std::to_string(i));
        captured =
            standIn.waitFor(1, [&](const testsupport::CollectorStandIn&) { return pathOf("/page.html", entry, exit); });
    }
    ASSERT_TRUE(captured) << diagnostics();

    // Every child has registered by now or soon: each case is asked until its path arrives.
    struct Case {
        const char* path;
        std::vector<std::string> options;
        const char* query;
        const char* method;
        const char* status;
    };
    const Case cases[] = {
        {"/page.html", {}, "a=1", "GET", "200"},
        {"/page.html", {"-d", "c=3"}, "b=2", "POST", "200"},
        {"/missing.html", {}, "", "GET", "404"},
    };
    for (const Case& c : cases) {
        bool arrived = false;
        for (int i = 0; i < 20 && !arrived; ++i) {
            const std::string query =
                std::string(c.query) + (c.query[0] != '\0' ? "&" : "") + "try=" + std::to_string(i);
            curl(std::string(c.path) + "?" + query, c.options);
            arrived = standIn.waitFor(2, [&](const testsupport::CollectorStandIn&) {
                return pathOf(c.path, entry, exit) && entry.find("\"" + query + "\"") != std::string::npos;
            });
        }
        ASSERT_TRUE(arrived) << c.path << " " << c.query << "\n" << diagnostics();
        EXPECT_EQ(testsupport::CollectorStandIn::field(entry, "methodId"), "1") << entry;
        EXPECT_NE(std::string::npos, entry.find(std::string("\"") + c.method + "\"")) << entry;
        EXPECT_NE(std::string::npos, exit.find(std::string("\"status\": ") + c.status)) << exit;
        // The sizes of the request's head, and of the response.
        std::smatch sizes;
        ASSERT_TRUE(std::regex_search(entry, sizes, std::regex("\"numbers\": \\[[0-9]+, ([0-9]+)\\]"))) << entry;
        EXPECT_GT(std::stoll(sizes[1].str()), 0) << entry;
        ASSERT_TRUE(std::regex_search(exit, sizes, std::regex("\"numbers\": \\[([0-9]+), ([0-9]+)\\]"))) << exit;
        EXPECT_GT(std::stoll(sizes[1].str()), 0) << exit;
        EXPECT_GT(std::stoll(sizes[2].str()), 0) << exit;
        EXPECT_GE(std::stoll(testsupport::CollectorStandIn::field(exit, "tickCount")),
                  std::stoll(testsupport::CollectorStandIn::field(entry, "tickCount")))
            << entry << "\n"
            << exit;
    }
    // The master's metrics pass triggers the server's scoreboard reading every 10 s; the first
    // pass is its baseline.
    ASSERT_TRUE(standIn.waitFor(60, [](const testsupport::CollectorStandIn& s) {
        return !s.frames("event", "WebserverMetrics").empty();
    })) << diagnostics();
    // Busy and idle workers, then the capacity: MaxRequestWorkers.
    const std::string metrics = standIn.frames("event", "WebserverMetrics").front();
    std::smatch workers;
    ASSERT_TRUE(std::regex_search(metrics, workers, std::regex("\"firstInts\": \\[([0-9]+), ([0-9]+), ([0-9]+),")))
        << metrics;
    EXPECT_EQ("16", workers[3].str()) << metrics;
    EXPECT_LE(std::stoi(workers[1].str()) + std::stoi(workers[2].str()), 16) << metrics;
    stopServer();
    EXPECT_TRUE(testsupport::eventually([&] { return !agentMapped(); }, std::chrono::seconds(10)));
}

// End-user monitoring in a real browser: the stand-in delivers an application with its own
// JavaScript agent, the master publishes it, httpd's pages carry the agent's script tag, and
// headless Chromium runs the agent (its mark is in the page) and sends its beacon with the session
// cookie it was given, which reaches the stand-in as an end-user action.
TEST_F(ApacheAgentHttpdTest, ChromiumRunsTheStandInsAgentWhoseBeaconReachesTheCollector) {
    SKIP_UNDER_SANITIZERS();
    ASSERT_TRUE(ok_);
    const char* configured = std::getenv("QV_CHROMIUM");
    const std::string chromium = configured != nullptr && configured[0] != '\0' ? configured : "chromium";
    ASSERT_EQ(0, std::system(("command -v '" + chromium + "' >/dev/null").c_str()))
        << chromium << " is not installed (scripts/setup installs Debian's chromium)";
    // Capture as before, the end-user-monitoring sensor enabled, one application for every page
    // with the stand-in's agent, whose beacon goes to the monitor's name.
    testsupport::CollectorStandIn standIn(R"({"channels": {"Controller": [{"commands": [
        {"command": 14, "payload": "000000000100"}, {"command": 40, "payload": "0000000167cc3d97"},
        {"command": 79, "payload": "00000001f81f037e"},
        {"command": 78, "endUserTagging": {"applications": [{"name": "standin", "isDefault": true,
            "agentKey": "standin_7201", "agentPath": "/qvagent_", "options": "monitor=/quorVanelMonitor"}]}},
        {"command": 1, "value": 1}, {"command": 51}]}]}})");
    ASSERT_NO_FATAL_FAILURE(startMaster(standIn));
    ASSERT_NO_FATAL_FAILURE(startServer());

    // Once the children's sub-agents have the application, pages carry the tag and the cookie.
    std::string page;
    ASSERT_TRUE(testsupport::eventually(
        [&] {
            page = curl("/page.html");
            return page.find("/qvagent_standin_7201.js") != std::string::npos;
        },
        std::chrono::seconds(60)))
        << page << "\n"
        << masterDiagnostics(standIn);
    EXPECT_NE(std::string::npos, page.find("\r\nX-quorVanel-JS-Agent: true\r\n")) << page;
    EXPECT_TRUE(std::regex_search(page, std::regex("\r\nSet-Cookie: qvCookie=[^\r\n]*; Path=/[^\r\n]*\r\n"))) << page;

    const std::string profile = layout_.file("chromium-profile");
    std::string command = "'" + chromium +
                          "' --headless --disable-gpu --no-first-run --disable-background-networking"
                          " --disable-component-update --disable-sync --user-data-dir='" +
                          profile + "'";
    if (geteuid() == 0) command += " --no-sandbox";
    command += " --virtual-time-budget=10000 --dump-dom 'http://127.0.0.1:" + std::to_string(port_) +
               "/page.html' 2>'" + layout_.file("chromium.err") + "'";
    const testsupport::ChildResult browser = testsupport::runChild({"/bin/sh", "-c", command}, {});
    ASSERT_EQ(0, browser.exitStatus) << browser.output << testsupport::readWholeFile(layout_.file("chromium.err"));
    EXPECT_NE(std::string::npos, browser.output.find("data-qvagent-mark=\"standin-agent\"")) << browser.output;

    // The beacon: an end-user action of the application, with the browser's session cookie.
    std::string action;
    ASSERT_TRUE(standIn.waitFor(60, [&](const testsupport::CollectorStandIn& s) {
        for (const std::string& line : s.frames("event", "EndUserAction")) {
            if (line.find("mark=standin-agent") != std::string::npos) action = line;
        }
        return !action.empty();
    })) << masterDiagnostics(standIn);
    EXPECT_EQ("\"standin\"", testsupport::CollectorStandIn::field(action, "applicationName")) << action;
    EXPECT_TRUE(std::regex_search(testsupport::CollectorStandIn::field(action, "sessionCookie"),
                                  std::regex("^\"[0-9A-F]{32}\"$")))
        << action;
    EXPECT_NE(std::string::npos, testsupport::CollectorStandIn::field(action, "userAgent").find("Chrome")) << action;
}

// Secrets in what the server captures reach the collector only as "***": a query with secret
// names in any case, a connection text with an escaped separator inside a value, a referer, a
// proxied request's query, and a beacon's query and body; every other byte comes as it was sent.
// With every debug line and the traffic file on, no agent file holds a secret either.
TEST_F(ApacheAgentHttpdTest, SecretsInRequestsReferersAndBeaconsReachTheCollectorMasked) {
    SKIP_UNDER_SANITIZERS();
    ASSERT_TRUE(ok_);
    testsupport::CollectorStandIn standIn(R"({"channels": {"Controller": [{"commands": [
        {"command": 14, "payload": "000000000100"}, {"command": 40, "payload": "0000000167cc3d97"},
        {"command": 79, "payload": "00000001f81f037e"},
        {"command": 78, "endUserTagging": {"applications": [{"name": "standin", "isDefault": true,
            "agentKey": "standin_7201", "agentPath": "/qvagent_", "options": "monitor=/quorVanelMonitor"}]}},
        {"command": 1, "value": 1}, {"command": 51}]}]}})");
    ASSERT_NO_FATAL_FAILURE(startOrigin());
    ASSERT_NO_FATAL_FAILURE(
        startMaster(standIn, "loglevel=finest\ndebugrequests=true\ndebugrequestparameters=true\ndebugtraffic=true\n"));
    ASSERT_NO_FATAL_FAILURE(startServer());
    const auto diagnostics = [&] { return masterDiagnostics(standIn); };

    // Once the children's sub-agents have the application, pages set the session cookie.
    std::string page;
    ASSERT_TRUE(testsupport::eventually(
        [&] {
            page = curl("/page.html");
            return page.find("/qvagent_standin_7201.js") != std::string::npos;
        },
        std::chrono::seconds(60)))
        << page << "\n"
        << diagnostics();
    std::smatch cookie;
    ASSERT_TRUE(std::regex_search(page, cookie, std::regex("\r\nSet-Cookie: (qvCookie=[^;\r\n]*)"))) << page;
    const std::string cookies = cookie[1].str();
    const std::string referer =
        "Referer: http://127.0.0.1/login?user=ann&password=REFSECRET1&X-Auth=REFSECRET2&from=x";

    // The sent text and what the collector must hold instead, each asked until it arrived.
    const auto arrived = [&](const std::string& event, const std::string& masked) {
        for (const std::string& line : standIn.frames("event", event)) {
            if (line.find(masked) != std::string::npos) return true;
        }
        return false;
    };
    struct Case {
        const char* path;
        const char* query;
        const char* masked;
    } cases[] = {
        {"/page.html",
         "user=bob&password=QSECRET1&DB_Pwd=QSECRET2&apikey=QSECRET3&jdbc=jdbc:mysql://h/db?user=u%26password=QSECRET4",
         "user=bob&password=***&DB_Pwd=***&apikey=***&jdbc=jdbc:mysql://h/db?user=u%26password=***"},
        {"/back/form", "token=QSECRET5&a=1", "token=***&a=1"},
        {"/page.html",
         "user=bob&pass=OUTSECRET1&pw=OUTSECRET2&auth=OUTSECRET3&access_key=OUTSECRET4&credential=OUTSECRET5"
         "&author=ann&passage=p&compass=n",
         "user=bob&pass=***&pw=***&auth=***&access_key=***&credential=***&author=ann&passage=p&compass=n"},
        {"/back/form", "DB.PW=OUTSECRET6&X-Api-Key=OUTSECRET7&login%5Bpass%5D=OUTSECRET8&Client-Secret=OUTSECRET9",
         "DB.PW=***&X-Api-Key=***&login%5Bpass%5D=***&Client-Secret=***"},
    };
    for (const Case& c : cases) {
        bool found = false;
        for (int i = 0; i < 20 && !found; ++i) {
            const std::string tail = "&try=" + std::to_string(i);
            curl(std::string(c.path) + "?" + c.query + tail, {"-H", referer, "-H", "Cookie: " + cookies});
            found = standIn.waitFor(2, [&](const testsupport::CollectorStandIn&) {
                return arrived("MethodEntry", "\"" + std::string(c.masked) + tail + "\"");
            });
        }
        EXPECT_TRUE(found) << c.path << "\n" << diagnostics();
    }
    // The monitor signal with the session cookie: its query and its body.
    bool beacon = false;
    for (int i = 0; i < 20 && !beacon; ++i) {
        const std::string mark = "mark=curl" + std::to_string(i);
        curl("/quorVanelMonitor?" + mark + "&password=BQSECRET1&user_pass=BQSECRET2&x=1",
             {"-H", referer, "-H", "Cookie: " + cookies, "--data-binary",
              mark + "&password=BEACONSECRET1&private_key=BEACONSECRET2&y=2"});
        beacon = standIn.waitFor(2, [&](const testsupport::CollectorStandIn&) {
            return arrived("EndUserAction", mark + "&password=***&user_pass=***&x=1");
        });
    }
    ASSERT_TRUE(beacon) << diagnostics();

    // The body comes as hexadecimal digits.
    const std::string record = standIn.record();
    EXPECT_NE(std::string::npos, record.find(testsupport::toHex("&password=***&private_key=***&y=2"))) << record;
    EXPECT_NE(std::string::npos, record.find("login?user=ann&password=***&X-Auth=***&from=x")) << record;
    // The agents wrote their debug lines and the traffic file meanwhile.
    EXPECT_NE(std::string::npos, agentLogs().find("[debugTraffic] Logging all UDP traffic to")) << agentLogs();
    for (const char* secret :
         {"QSECRET1", "QSECRET2", "QSECRET3", "QSECRET4", "QSECRET5", "REFSECRET1", "REFSECRET2", "BQSECRET1",
          "BQSECRET2", "BEACONSECRET1", "BEACONSECRET2", "OUTSECRET1", "OUTSECRET2", "OUTSECRET3", "OUTSECRET4",
          "OUTSECRET5", "OUTSECRET6", "OUTSECRET7", "OUTSECRET8", "OUTSECRET9"}) {
        EXPECT_EQ(std::string::npos, record.find(secret)) << secret << "\n" << record;
        EXPECT_EQ(std::string::npos, record.find(testsupport::toHex(secret))) << secret << "\n" << record;
        // httpd's own logs, documents and configuration aside, every file of the tree and storage.
        const std::vector<std::string> files = testsupport::filesHolding(layout_.root(), secret, {"logs", "htdocs", "conf"});
        EXPECT_TRUE(files.empty()) << secret << " in " << (files.empty() ? "" : files.front());
    }
}

TEST_F(ApacheAgentHttpdTest, TheAddedSecretFormsReachNeitherTheCollectorNorALogAtTheDefaultLevel) {
    SKIP_UNDER_SANITIZERS();
    ASSERT_TRUE(ok_);
    expectAddedFormsMasked("");
}

// With the request lines, the parameters and the traffic file in the logs.
TEST_F(ApacheAgentHttpdTest, TheAddedSecretFormsReachNeitherTheCollectorNorALogWithDebugRequests) {
    SKIP_UNDER_SANITIZERS();
    ASSERT_TRUE(ok_);
    expectAddedFormsMasked("loglevel=finest\ndebugrequests=true\ndebugrequestparameters=true\ndebugtraffic=true\n");
    EXPECT_NE(std::string::npos, agentLogs().find("/page.html;password=***")) << agentLogs();
}

// Words of letters, the same every run, to make pages that the server sends in many pieces.
std::string filler(size_t size) {
    std::string text;
    uint32_t state = 4711;
    while (text.size() < size) {
        state = state * 1103515245u + 12345u;
        text += static_cast<char>('a' + (state >> 16) % 26);
        if ((state >> 8) % 7 == 0) text += (state >> 4) % 5 == 0 ? "\n" : " ";
    }
    return text;
}

// A page whose head has no script: the tag goes where "@" stands.
std::string headPage(size_t fill) {
    return "<html>\n<head>\n<title>Shop</title>\n@</head>\n<body>\n<p>" + filler(fill) + "</p>\n</body>\n</html>\n";
}

std::string withoutMark(const std::string& page) { return std::string(page).erase(page.find('@'), 1); }

std::string utf16le(const std::string& text) {
    std::string encoded = "\xff\xfe";
    for (char c : text) {
        encoded += c;
        encoded += '\0';
    }
    return encoded;
}

// Every second byte, from the first after a little-endian byte-order mark.
std::string fromUtf16le(const std::string& encoded) {
    std::string text;
    for (size_t i = 2; i + 1 < encoded.size(); i += 2) text += encoded[i];
    return text;
}

std::string bodyOf(const std::string& response) {
    // A proxied answer may come after an interim "100 Continue".
    size_t at = response.find("\r\n\r\n");
    while (at != std::string::npos && response.compare(at + 4, 5, "HTTP/") == 0) at = response.find("\r\n\r\n", at + 4);
    return at == std::string::npos ? std::string() : response.substr(at + 4);
}

std::string headerOf(const std::string& response, const std::string& name) {
    std::smatch found;
    if (!std::regex_search(response, found, std::regex("\r\n" + name + ": ([^\r]*)\r\n", std::regex::icase))) {
        return "<none>";
    }
    return found[1].str();
}

const char* const kChunkedCgi =
    "#!/usr/bin/env python3\n"
    "import os, sys, time\n"
    "page = open(os.path.join(os.path.dirname(os.path.abspath(__file__)), 'chunked.page'), 'rb').read()\n"
    "out = sys.stdout.buffer\n"
    "out.write(b'Content-Type: text/html; charset=utf-8\\r\\n\\r\\n')\n"
    "out.flush()\n"
    "for at in range(0, len(page), 2999):\n"
    "    out.write(page[at:at + 2999])\n"
    "    out.flush()\n"
    "    time.sleep(0.002)\n";

const char* const kCountingCgi =
    "#!/usr/bin/env python3\n"
    "import sys\n"
    "body = sys.stdin.buffer.read()\n"
    "sys.stdout.write('Content-Type: text/plain\\r\\n\\r\\nreceived %d\\n' % len(body))\n";

// Holds its worker until the file "release" beside it exists, at most 60 s.
const char* const kHoldingCgi =
    "#!/usr/bin/env python3\n"
    "import os, sys, time\n"
    "release = os.path.join(os.path.dirname(os.path.abspath(__file__)), 'release')\n"
    "deadline = time.monotonic() + 60\n"
    "while not os.path.exists(release) and time.monotonic() < deadline:\n"
    "    time.sleep(0.02)\n"
    "sys.stdout.write('Content-Type: text/plain\\r\\n\\r\\nreleased\\n')\n";

// The page with the agent's script tag in it: the tag's place in page, and the page without it.
bool splitTag(const std::string& body, size_t& place, std::string& rest) {
    std::smatch tag;
    if (!std::regex_search(
            body, tag,
            std::regex("<script type=\"text/javascript\" src=\"/qvagent_shop.js\" data-qvconfig=\"agentUri="
                       "/qvagent_shop.js\\|rid=RID_-?[0-9]+\\|rpid=-?[0-9]+\\|domain=\\|"
                       "monitor=/qvmonitor\"></script>"))) {
        return false;
    }
    place = static_cast<size_t>(tag.position(0));
    rest = body.substr(0, place) + body.substr(place + static_cast<size_t>(tag.length(0)));
    return true;
}

// Pages of the monitored application through httpd's own brigades: a file the server maps in
// pieces, a page mod_deflate compresses behind the agent, a CGI's chunked output, a page proxied
// from an origin, and a UTF-16 page; each gets the agent's tag at its place, and everything that
// is no such page passes byte for byte.
TEST_F(ApacheAgentHttpdTest, MonitoredPagesGetTheTagOverTheServersBrigades) {
    SKIP_UNDER_SANITIZERS();
    ASSERT_TRUE(ok_);
    modulesAfter_ = "LoadModule alias_module " QV_HTTPD_MODULES
                    "/mod_alias.so\n"
                    "LoadModule env_module " QV_HTTPD_MODULES
                    "/mod_env.so\n"
                    "LoadModule deflate_module " QV_HTTPD_MODULES
                    "/mod_deflate.so\n"
                    "LoadModule cgid_module " QV_HTTPD_MODULES
                    "/mod_cgid.so\n"
                    "ScriptSock " +
                    layout_.root() +
                    "/run/cgisock\n"
                    "ScriptAlias \"/page/cgi/\" \"" +
                    layout_.root() +
                    "/cgi/\"\n"
                    "<Location \"/page/u16/\">\nForceType \"text/html; charset=UTF-16\"\n</Location>\n"
                    "<Location \"/page/z/\">\nSetOutputFilter DEFLATE\nSetEnv force-gzip 1\n</Location>\n"
                    "DeflateBufferSize 1024\nEnableMMAP on\n";
    ASSERT_NO_FATAL_FAILURE(startOrigin());
    const std::string page = headPage(60000);
    std::string binary;
    for (int i = 0; i < 70000; ++i) binary += static_cast<char>((i * 7919) >> 3);
    ASSERT_TRUE(putFile("htdocs/page/file.html", withoutMark(page)));
    ASSERT_TRUE(putFile("htdocs/page/z/deflated.html", withoutMark(page)));
    ASSERT_TRUE(putFile("htdocs/page/u16/bom.html", utf16le(withoutMark(headPage(5000)))));
    ASSERT_TRUE(putFile("cgi/chunked.page", withoutMark(page)));
    ASSERT_TRUE(putFile("cgi/chunked.py", kChunkedCgi, 0755));
    ASSERT_TRUE(putFile("htdocs/page/data.bin", binary));
    ASSERT_TRUE(putFile("htdocs/page/style.css", "body { color: red; } </head>\n"));
    ASSERT_TRUE(putFile("htdocs/other/plain.html", withoutMark(page)));
    ASSERT_NO_FATAL_FAILURE(publish("1", "eum"));
    ASSERT_FALSE(marker_.empty());
    ASSERT_NO_FATAL_FAILURE(startServer());

    struct Case {
        const char* name;
        const char* target;
        std::vector<std::string> options;
        std::string page;  // with "@" at the tag's place
        bool utf16;
        const char* encoding;  // the response's Content-Encoding
    } cases[] = {
        {"file", "/page/file.html", {}, page, false, "<none>"},
        {"compressed by mod_deflate", "/page/z/deflated.html", {"--compressed"}, page, false, "gzip"},
        {"chunked by a CGI", "/page/cgi/chunked.py", {}, page, false, "<none>"},
        {"UTF-16", "/page/u16/bom.html", {}, headPage(5000), true, "<none>"},
    };
    for (const Case& c : cases) {
        const std::string response = curl(c.target, c.options);
        EXPECT_NE(std::string::npos, response.find(" 200 ")) << c.name << "\n" << response.substr(0, 400);
        EXPECT_EQ(c.encoding, headerOf(response, "Content-Encoding")) << c.name;
        const std::string body = c.utf16 ? fromUtf16le(bodyOf(response)) : bodyOf(response);
        size_t place = 0;
        std::string rest;
        ASSERT_TRUE(splitTag(body, place, rest)) << c.name << "\n" << body.substr(0, 300) << "\n" << agentLogs();
        EXPECT_EQ(c.page.find('@'), place) << c.name;
        EXPECT_TRUE(rest == withoutMark(c.page)) << c.name << ": the rest of the page changed";
    }
    // The chunked CGI's answer went out chunked; the file's with the corrected length.
    EXPECT_EQ("chunked", headerOf(curl("/page/cgi/chunked.py"), "Transfer-Encoding"));
    const std::string file = curl("/page/file.html");
    EXPECT_EQ(std::to_string(bodyOf(file).size()), headerOf(file, "Content-Length"));
    // The file's validator carries the application's marker; the quirk headers stay inside.
    const std::string etag = headerOf(file, "ETag");
    EXPECT_TRUE(etag.size() > marker_.size() + 1 &&
                etag.compare(etag.size() - marker_.size() - 1, marker_.size(), marker_) == 0)
        << etag << " " << marker_;
    EXPECT_EQ(std::string::npos, file.find("X-quorvanel-etag-quirks")) << file.substr(0, 600);
    EXPECT_EQ(std::string::npos, file.find("X-quorvanel-created-etag-quirks")) << file.substr(0, 600);

    // Proxied: the origin's page and its own validator, marked.
    const std::string proxied = curl("/page/back/shop.html");
    size_t place = 0;
    std::string rest;
    ASSERT_TRUE(splitTag(bodyOf(proxied), place, rest)) << proxied;
    EXPECT_EQ(rest.find("</head>"), place) << proxied;
    EXPECT_EQ("\"page-v1" + marker_ + "\"", headerOf(proxied, "ETag")) << proxied;

    struct Plain {
        const char* name;
        const char* target;
        std::string expected;
    } plain[] = {
        {"binary", "/page/data.bin", binary},
        {"style sheet", "/page/style.css", "body { color: red; } </head>\n"},
        {"a page of no application", "/other/plain.html", withoutMark(page)},
    };
    for (const Plain& p : plain) {
        const std::string body = bodyOf(curl(p.target));
        EXPECT_TRUE(body == p.expected) << p.name << ": " << body.size() << " B instead of " << p.expected.size();
    }
}

// The body decoded by its content coding ("<none>": as it is); false when the stream does not end
// there or something follows it, with what it yields up to the break in plain.
bool decodeBody(const std::string& body, const std::string& coding, std::string& plain) {
    if (coding != "<none>") return testsupport::decompressPrefix(body, coding == "gzip", plain);
    plain = body;
    return true;
}

// splitTag over a page of any size (the expression runs on the tag's neighbourhood only); false
// when the page holds no tag.
bool cutTag(const std::string& page, size_t& place, std::string& rest) {
    const size_t at = page.find("<script type=\"text/javascript\" src=\"/qvagent_shop.js\"");
    if (at == std::string::npos) return false;
    std::string around;
    if (!splitTag(page.substr(at, 512), place, around)) return false;
    place += at;
    rest = page.substr(0, at) + around + page.substr(std::min(page.size(), at + 512));
    return true;
}

// A page of size bytes or more that deflate shrinks a hundredfold: one block of words again and
// again, as generated pages are; "@" where the tag goes.
std::string repetitivePage(size_t size) {
    const std::string block = filler(5000);
    std::string page = "<html>\n<head>\n<title>Shop</title>\n@</head>\n<body>\n<p>";
    while (page.size() < size) page += block;
    return page + "</p>\n</body>\n</html>\n";
}

// Compressed pages reach the injection filter in each way httpd delivers them: from a back end
// behind ProxyPass (one of the tests' own, and an httpd whose mod_deflate compresses), from the
// default handler (a file with its encoding), and plain to mod_deflate behind the agent; small and
// beyond the filters' buffers. Recompressed or sent decompressed, each reaches the client whole and
// consistent with its headers; decoded it is what the same server without the agent sends, apart
// from the tag once at its place. A bad stream passes as it came, and so does a truncated one that
// ends in the brigade it began in; a longer one stays truncated.
TEST_F(ApacheAgentHttpdTest, CompressedPagesComeThroughWholeWithTheTagOnce) {
    SKIP_UNDER_SANITIZERS();
    ASSERT_TRUE(ok_);
    const std::string htdocs = layout_.root() + "/htdocs";
    const std::string sections =
        "<Location \"/page/z/\">\nSetOutputFilter DEFLATE\nSetEnv force-gzip 1\n</Location>\n"
        "RemoveType .gz .zz\nAddEncoding gzip .gz\nAddEncoding deflate .zz\n";
    modulesAfter_ = "LoadModule env_module " QV_HTTPD_MODULES
                    "/mod_env.so\n"
                    "LoadModule deflate_module " QV_HTTPD_MODULES "/mod_deflate.so\n" +
                    sections;
    struct Page {
        const char* name;
        std::string page;  // with "@"
    };
    const Page pages[] = {{"small", headPage(10)},
                          {"1m", headPage(1 << 20)},
                          {"8m", repetitivePage(8 << 20)},
                          {"64m", repetitivePage(64 << 20)}};
    const std::string origin = layout_.file("files");
    ASSERT_EQ(0, mkdir(origin.c_str(), 0755));
    for (const Page& p : pages) {
        const std::string plain = withoutMark(p.page);
        const std::string gzip = testsupport::compressBody(plain, true);
        const std::string name = std::string(p.name) + ".html";
        ASSERT_TRUE(testsupport::writeWholeFile(origin + "/" + name + ".gz", gzip));
        ASSERT_TRUE(testsupport::writeWholeFile(origin + "/" + name + ".zz", testsupport::compressBody(plain, false)));
        ASSERT_TRUE(putFile("htdocs/page/h/" + name + ".gz", gzip));
        ASSERT_TRUE(putFile("htdocs/page/z/" + name, plain));
        if (std::string(p.name) == "small" || std::string(p.name) == "1m") {
            ASSERT_TRUE(testsupport::writeWholeFile(origin + "/cut" + name + ".gz", gzip.substr(0, gzip.size() / 2)));
            ASSERT_TRUE(putFile("htdocs/page/h/cut" + name + ".gz", gzip.substr(0, gzip.size() / 2)));
        }
    }
    const std::string bad = "<html><head></head><body>not compressed at all</body></html>\n" + filler(20000);
    ASSERT_TRUE(testsupport::writeWholeFile(origin + "/bad.html.gz", bad));
    ASSERT_TRUE(putFile("htdocs/page/h/bad.html.gz", bad));
    ASSERT_NO_FATAL_FAILURE(startOrigin(origin));
    // The same server without the agent: the same proxied paths and the same documents; behind
    // /page/dz/ the agent's server proxies its pages that mod_deflate compresses.
    testsupport::PrivateHttpd plainServer(
        {"mime", "alias", "env", "deflate", "proxy", "proxy_http"},
        "TypesConfig /etc/mime.types\n" + sections + "Alias \"/page/\" \"" + htdocs + "/page/\"\n<Directory \"" +
            htdocs + "\">\nRequire all granted\n</Directory>\nProxyPass \"/page/back/\" \"http://127.0.0.1:" +
            std::to_string(originPort_) + "/page/\"\n");
    ASSERT_TRUE(plainServer.start()) << plainServer.errorLog();
    modulesAfter_ +=
        "ProxyPass \"/page/dz/\" \"http://127.0.0.1:" + std::to_string(plainServer.port()) + "/page/z/\"\n";
    ASSERT_TRUE(testsupport::writeWholeFile(layout_.root() + "/conf/apache2.conf", configuration(originPort_)));
    ASSERT_NO_FATAL_FAILURE(publish("1", "eum"));
    ASSERT_NO_FATAL_FAILURE(startServer());

    enum Stream { WHOLE, TRUNCATED, BAD };
    struct Case {
        const char* target;
        const char* accepted;  // the client's Accept-Encoding, empty for none
        Stream stream;
        const char* page;                 // the page's name, for a whole stream
        const char* reference = nullptr;  // the plain server's path when it differs
    } cases[] = {
        {"/page/back/files/small.html.gz", "gzip", WHOLE, "small"},
        {"/page/back/files/small.html.zz", "", WHOLE, "small"},
        {"/page/back/files/1m.html.gz", "", WHOLE, "1m"},
        {"/page/back/files/1m.html.zz", "gzip, deflate", WHOLE, "1m"},
        {"/page/back/files/8m.html.gz", "gzip", WHOLE, "8m"},
        {"/page/back/files/8m.html.zz", "", WHOLE, "8m"},
        {"/page/back/files/64m.html.gz", "gzip", WHOLE, "64m"},
        {"/page/back/files/bad.html.gz", "gzip", BAD, nullptr},
        {"/page/back/files/cutsmall.html.gz", "", TRUNCATED, nullptr},
        {"/page/back/files/cut1m.html.gz", "gzip", TRUNCATED, nullptr},
        {"/page/h/small.html.gz", "", WHOLE, "small"},
        {"/page/h/1m.html.gz", "gzip", WHOLE, "1m"},
        {"/page/h/8m.html.gz", "", WHOLE, "8m"},
        {"/page/h/bad.html.gz", "", BAD, nullptr},
        {"/page/h/cutsmall.html.gz", "gzip", TRUNCATED, nullptr},
        {"/page/h/cut1m.html.gz", "", TRUNCATED, nullptr},
        {"/page/z/small.html", "", WHOLE, "small"},
        {"/page/z/1m.html", "gzip", WHOLE, "1m"},
        {"/page/z/8m.html", "", WHOLE, "8m"},
        {"/page/dz/small.html", "", WHOLE, "small", "/page/z/small.html"},
        {"/page/dz/1m.html", "gzip", WHOLE, "1m", "/page/z/1m.html"},
        {"/page/dz/8m.html", "", WHOLE, "8m", "/page/z/8m.html"},
        {"/page/dz/64m.html", "gzip", WHOLE, "64m", "/page/z/64m.html"},
    };
    const auto fetch = [&](int port, const Case& c, const char* target) {
        std::vector<std::string> command = {"/usr/bin/env", "curl", "-s", "-S", "-i", "--max-time", "120"};
        if (*c.accepted != '\0') command.insert(command.end(), {"-H", std::string("Accept-Encoding: ") + c.accepted});
        command.push_back("http://127.0.0.1:" + std::to_string(port) + target);
        const testsupport::ChildResult result = testsupport::runChild(command, {});
        EXPECT_EQ(0, result.exitStatus) << c.target << "\n" << result.output.substr(0, 600);
        return result.output;
    };
    // decompressed: the agent sends the injected pages uncompressed.
    const auto check = [&](const Case& c, bool decompressed) {
        SCOPED_TRACE(std::string(c.target) + " accepting '" + c.accepted + "'" +
                     (decompressed ? ", decompressed" : ""));
        const std::string response = fetch(port_, c, c.target);
        const std::string reference = fetch(plainServer.port(), c, c.reference != nullptr ? c.reference : c.target);
        // The heads alone: the expressions would take long over bodies of megabytes.
        const std::string head = response.substr(0, response.find("\r\n\r\n") + 2);
        const std::string referenceHead = reference.substr(0, reference.find("\r\n\r\n") + 2);
        ASSERT_NE(std::string::npos, head.find(" 200 ")) << head;
        ASSERT_NE(std::string::npos, referenceHead.find(" 200 ")) << referenceHead;
        const std::string body = bodyOf(response);
        const std::string referenceBody = bodyOf(reference);
        const std::string coding = headerOf(head, "Content-Encoding");
        const std::string referenceCoding = headerOf(referenceHead, "Content-Encoding");
        const std::string length = headerOf(head, "Content-Length");
        if (length != "<none>") {
            EXPECT_EQ(std::to_string(body.size()), length) << head;
        }
        std::string expected;
        EXPECT_EQ(c.stream == WHOLE, decodeBody(referenceBody, referenceCoding, expected));
        // A stream the agent cannot read goes out as it came, with its encoding.
        if (c.stream == BAD || (c.stream == TRUNCATED && body == referenceBody)) {
            EXPECT_EQ(referenceCoding, coding) << head;
            EXPECT_TRUE(body == referenceBody) << body.size() << " B instead of " << referenceBody.size();
            return;
        }
        EXPECT_EQ(decompressed ? "<none>" : referenceCoding, coding) << head;
        std::string page;
        const bool complete = decodeBody(body, coding, page);
        size_t place = 0;
        std::string rest;
        const bool tagged = cutTag(page, place, rest);
        if (c.stream == TRUNCATED) {
            // What can be read of it is the server's, the tag at most once in it; recompressed,
            // it stays without its end.
            EXPECT_TRUE(decompressed || !complete) << head;
            EXPECT_TRUE((tagged ? rest : page) == expected) << page.size() << " B instead of " << expected.size();
            EXPECT_EQ(std::string::npos, rest.find("/qvagent_shop.js")) << "a second tag";
            return;
        }
        EXPECT_TRUE(complete) << head;
        ASSERT_TRUE(tagged) << head << page.substr(0, 300) << "\n" << agentLogs().substr(0, 4000);
        for (const Page& p : pages) {
            if (std::string(p.name) == c.page) {
                EXPECT_EQ(p.page.find('@'), place);
            }
        }
        EXPECT_TRUE(rest == expected) << rest.size() << " B instead of " << expected.size();
        EXPECT_EQ(std::string::npos, rest.find("/qvagent_shop.js")) << "a second tag";
    };
    for (const Case& c : cases) check(c, false);

    // The agent sending injected pages uncompressed: the pages that reach it compressed, but the
    // biggest.
    stopServer();
    ASSERT_TRUE(writeIni("compressinjectedresponse=false\n"));
    ASSERT_NO_FATAL_FAILURE(startServer());
    for (const Case& c : cases) {
        const std::string target = c.target;
        if (target.rfind("/page/z/", 0) != 0 && target.find("64m") == std::string::npos) check(c, true);
    }
}

// A page that the server itself compresses gets the tag before the server's compression stage, so
// it is compressed once, by mod_deflate: the agent builds no gzip stage for it, by type or by
// SetOutputFilter, wherever the agent is loaded, and the body the client receives
// decompresses to the page with the tag at its place. A page that arrives compressed (a file with
// its encoding) still goes through the agent's own gzip stage.
TEST_F(ApacheAgentHttpdTest, ThePagesTheServerCompressesGetTheTagBeforeTheCompression) {
    SKIP_UNDER_SANITIZERS();
    ASSERT_TRUE(ok_);
    const std::string loadFilter = "LoadModule filter_module " QV_HTTPD_MODULES "/mod_filter.so\n";
    const std::string loadDeflate = "LoadModule deflate_module " QV_HTTPD_MODULES "/mod_deflate.so\n";
    const std::string byType = "<Location \"/page/z/\">\nAddOutputFilterByType DEFLATE text/html\n</Location>\n";
    const std::string encoded = "RemoveType .gz\nAddEncoding gzip .gz\n";
    struct Case {
        const char* name;
        std::string before;  // configuration before the agent's LoadModule
        std::string after;
        const char* placement;  // the agent's placement line
    } cases[] = {
        {"by type, mod_filter and mod_deflate loaded before the agent", loadFilter + loadDeflate, byType + encoded,
         "Default injection filter placement: false"},
        {"by type, both loaded after the agent", "", loadFilter + loadDeflate + byType + encoded,
         "Default injection filter placement: true"},
        // A smart filter declared without a type is a resource filter of its own name.
        {"a smart filter without a type, mod_filter and mod_deflate loaded before the agent", loadFilter + loadDeflate,
         "FilterDeclare SHOPZIP\nFilterProvider SHOPZIP DEFLATE \"%{CONTENT_TYPE} =~ m#^text/html#\"\n"
         "<Location \"/page/z/\">\nFilterChain SHOPZIP\n</Location>\n" + encoded,
         "Default injection filter placement: false"},
        {"SetOutputFilter", "",
         loadDeflate + "<Location \"/page/z/\">\nSetOutputFilter DEFLATE\n</Location>\n" + encoded,
         "Default injection filter placement: true"},
    };
    const std::string page = headPage(30000);
    ASSERT_TRUE(putFile("htdocs/page/z/shop.html", withoutMark(page)));
    ASSERT_TRUE(putFile("htdocs/page/h/shop.html.gz", testsupport::compressBody(withoutMark(page), true)));
    ASSERT_TRUE(writeIni("loglevel=info\ndebuginjection=true\n"));
    ASSERT_NO_FATAL_FAILURE(publish("1", "eum"));
    const std::string ownStage = "Creating Gzip filter wrapper for request to ";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        modulesBefore_ = c.before;
        modulesAfter_ = c.after;
        ASSERT_TRUE(testsupport::writeWholeFile(layout_.root() + "/conf/apache2.conf", configuration(0)));
        const size_t placements = occurrences(agentLogs(), c.placement);
        const size_t stagesBefore = occurrences(agentLogs(), ownStage + "/page/h/shop.html.gz");
        ASSERT_NO_FATAL_FAILURE(startServer());
        EXPECT_LT(placements, occurrences(agentLogs(), c.placement));
        for (const char* target : {"/page/z/shop.html", "/page/h/shop.html.gz"}) {
            SCOPED_TRACE(target);
            const std::string response = curl(target, {"-H", "Accept-Encoding: gzip"});
            EXPECT_EQ("gzip", headerOf(response, "Content-Encoding"));
            std::string plain;
            ASSERT_TRUE(testsupport::decompressBody(bodyOf(response), true, plain)) << response.substr(0, 400);
            size_t place = 0;
            std::string rest;
            ASSERT_TRUE(splitTag(plain, place, rest)) << plain.substr(0, 300) << "\n" << agentLogs().substr(0, 3000);
            EXPECT_EQ(page.find('@'), place);
            EXPECT_TRUE(rest == withoutMark(page));
        }
        // The sub-agents write their log unbuffered: the chain of each answer is set up before it is sent.
        EXPECT_EQ(0u, occurrences(agentLogs(), ownStage + "/page/z/shop.html"));
        EXPECT_EQ(stagesBefore + 1, occurrences(agentLogs(), ownStage + "/page/h/shop.html.gz"));
        stopServer();
    }
}

// A form post bigger than the capture: its first 20000 bytes are captured, the handler still gets
// all of it; the captured request header reaches the exit record; with the timing flags every
// filter of the chain is timed.
TEST_F(ApacheAgentHttpdTest, APostBodyIsCapturedUpToItsLimitAndTheFiltersAreTimed) {
    SKIP_UNDER_SANITIZERS();
    ASSERT_TRUE(ok_);
    ASSERT_TRUE(writeIni("loglevel=finest\ndebugrequests=true\ndebugfiltertimings=true\n"));
    modulesAfter_ = "LoadModule alias_module " QV_HTTPD_MODULES
                    "/mod_alias.so\n"
                    "LoadModule cgid_module " QV_HTTPD_MODULES
                    "/mod_cgid.so\n"
                    "ScriptSock " +
                    layout_.root() +
                    "/run/cgisock\n"
                    "ScriptAlias \"/cgi/\" \"" +
                    layout_.root() + "/cgi/\"\n";
    ASSERT_TRUE(putFile("cgi/count.py", kCountingCgi, 0755));
    ASSERT_TRUE(testsupport::writeWholeFile(layout_.root() + "/conf/apache2.conf", configuration(0)));
    ASSERT_NO_FATAL_FAILURE(publish());
    ASSERT_NO_FATAL_FAILURE(startServer());

    std::string form;
    for (int i = 0; form.size() < 25000; ++i) {
        char field[32];
        std::snprintf(field, sizeof(field), "%sf%04d=%09d", i == 0 ? "" : "&", i, i);
        form += field;
    }
    form.resize(25000);
    ASSERT_TRUE(testsupport::writeWholeFile(layout_.file("form.txt"), form));
    const std::string response =
        curl("/cgi/count.py?big=1", {"-H", "X-Test: abc", "--data-binary", "@" + layout_.file("form.txt"), "-H",
                                     "Content-Type: application/x-www-form-urlencoded"});
    EXPECT_NE(std::string::npos, response.find("received 25000\n")) << response;
    std::string entry;
    std::string exit;
    ASSERT_NO_FATAL_FAILURE(awaitRequest("/cgi/count.py", "big=1", entry, exit));
    EXPECT_TRUE(std::regex_search(entry + exit, std::regex("pair [0-9]+ \\[X-Test\\] \\[abc\\]"))) << entry << exit;
    EXPECT_NE(std::string::npos, exit.find("pair 31 [f0000] [000000000]")) << exit;

    const std::string logs = agentLogs();
    std::regex read("readPostParameterFilter: \\(mode=[0-9]+, block=[0-9]+\\) ([0-9]+) bytes read");
    int64_t captured = 0;
    for (auto it = std::sregex_iterator(logs.begin(), logs.end(), read); it != std::sregex_iterator(); ++it) {
        captured += std::atoll((*it)[1].str().c_str());
    }
    EXPECT_EQ(20000, captured) << logs;
    EXPECT_NE(std::string::npos, logs.find("readPostParameterFilter: the post body is too big; ignoring rest")) << logs;
    // Timing instances in front of the injection filter and the server's last filter.
    EXPECT_TRUE(std::regex_search(logs, std::regex("-> after inserting output timing filters into chain: output "
                                                   "filters: \\(qvoutputtimingfilter_resource, [^)]*core")))
        << logs;
    EXPECT_NE(std::string::npos, logs.find("-> enter quorvanelinjectionfilter")) << logs;
    EXPECT_TRUE(std::regex_search(logs, std::regex("-> exit core execTime [0-9]+ microseconds"))) << logs;
    EXPECT_NE(std::string::npos, logs.find("-> enter quorvanelreadpostparameterfilter")) << logs;
}

struct StatusFigures {
    int64_t accesses = -1;
    int busy = -1;
    int idle = -1;
    bool operator==(const StatusFigures& other) const { return busy == other.busy && idle == other.idle; }
};

// Record 5 from the server's scoreboard, read in httpd's parent whenever the master asks: under
// load its counts agree with mod_status's of the same moment (extended status is forced on
// against the configuration), and a graceful restart starts the figures again.
TEST_F(ApacheAgentHttpdTest, TheScoreboardReachesTheMasterAsRecord5AndAgreesWithModStatus) {
    SKIP_UNDER_SANITIZERS();
    ASSERT_TRUE(ok_);
    ASSERT_TRUE(writeIni("loglevel=fine\n"));
    modulesAfter_ = "LoadModule alias_module " QV_HTTPD_MODULES
                    "/mod_alias.so\n"
                    "LoadModule status_module " QV_HTTPD_MODULES
                    "/mod_status.so\n"
                    "LoadModule cgid_module " QV_HTTPD_MODULES
                    "/mod_cgid.so\n"
                    "ScriptSock " +
                    layout_.root() +
                    "/run/cgisock\n"
                    "ScriptAlias \"/cgi/\" \"" +
                    layout_.root() +
                    "/cgi/\"\n"
                    "<Location \"/server-status\">\nSetHandler server-status\n</Location>\n"
                    "ExtendedStatus off\n";
    ASSERT_TRUE(putFile("cgi/hold.py", kHoldingCgi, 0755));
    ASSERT_TRUE(testsupport::writeWholeFile(layout_.root() + "/conf/apache2.conf", configuration(0)));
    ASSERT_NO_FATAL_FAILURE(publish());
    ASSERT_NO_FATAL_FAILURE(startServer());
    EXPECT_TRUE(testsupport::eventually([&] {
        return agentLogs().find(
                   "Enabling Apache extended status gathering (as in the 'ExtendedStatus on' config "
                   "directive)") != std::string::npos;
    })) << agentLogs();
    for (const char* line :
         {"Apache MPM settings:", "- MPM module: event.c (from a DSO)", "- ServerLimit: 4 [procs]",
          "- ThreadsPerChild: 4 [threads/proc]", "- MaxClients==MaxRequestWorkers: 4*ThreadsPerChild [threads]"}) {
        EXPECT_NE(std::string::npos, agentLogs().find(line)) << line << "\n" << agentLogs();
    }

    auto status = [&] {
        StatusFigures figures;
        const std::string text = bodyOf(curl("/server-status?auto"));
        std::smatch found;
        if (std::regex_search(text, found, std::regex("Total Accesses: ([0-9]+)")))
            figures.accesses = std::stoll(found[1]);
        if (std::regex_search(text, found, std::regex("BusyWorkers: ([0-9]+)"))) figures.busy = std::stoi(found[1]);
        if (std::regex_search(text, found, std::regex("IdleWorkers: ([0-9]+)"))) figures.idle = std::stoi(found[1]);
        return figures;
    };
    // The record 5 of a trigger of its own, read from the scoreboard after the trigger: requests bytes
    // idle busy capacity restart time uptime (times in microseconds of the wall clock) and six more.
    auto metrics = [&](std::vector<uint64_t>& fields) {
        const uint64_t asked = static_cast<uint64_t>(
            std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
                .count());
        triggerMetrics();
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (std::chrono::steady_clock::now() < deadline) {
            const std::string record = receiver_.awaitRecord("sendWebserverMetrics", "", 5);
            std::istringstream words(record.substr(0, record.find('\n')));
            std::string name;
            uint64_t id = 0;
            words >> name >> id;
            fields.clear();
            for (uint64_t value = 0; words >> value;) fields.push_back(value);
            if (fields.size() == 14 && fields[6] >= asked) return true;
        }
        fields.clear();
        return false;
    };

    // Four connections, each holding a worker until the release: no other request comes or goes.
    const std::string release = layout_.root() + "/cgi/release";
    struct Release {
        const std::string& path;
        ~Release() { testsupport::writeWholeFile(path, ""); }
    } releaseAtEnd{release};
    apr_proc_t load{};
    ASSERT_TRUE(testsupport::startShell(&load,
                                        "exec wrk -t 2 -c 4 -d 60s --timeout 60s http://127.0.0.1:" +
                                            std::to_string(port_) + "/cgi/hold.py > /dev/null 2>&1",
                                        pool_));
    // Busy: the four held requests and the status request itself.
    EXPECT_TRUE(testsupport::eventually([&] { return status().busy >= 5; })) << errorLog();
    bool agreed = false;
    std::vector<uint64_t> fields;
    for (int attempt = 0; attempt < 10 && !agreed; ++attempt) {
        const StatusFigures before = status();
        ASSERT_TRUE(metrics(fields)) << agentLogs();
        const StatusFigures after = status();
        // A quiet moment: nothing but the status requests came and went, and the first of them was
        // no longer being logged when the module read the scoreboard.
        if (!(before == after) || after.accesses != before.accesses + 1 ||
            fields[0] == static_cast<uint64_t>(before.accesses)) {
            continue;
        }
        agreed = true;
        // The status request's own worker is busy in its figures, idle in the module's reading.
        EXPECT_EQ(static_cast<uint64_t>(after.accesses), fields[0]);
        EXPECT_EQ(static_cast<uint64_t>(after.idle + 1), fields[2]);
        EXPECT_EQ(static_cast<uint64_t>(after.busy - 1), fields[3]);
        EXPECT_EQ(4u, fields[3]);
        EXPECT_EQ(16u, fields[4]);
        EXPECT_GT(fields[6], fields[5]);
        EXPECT_EQ(fields[6] - fields[5], fields[7]);
    }
    testsupport::stopChild(&load);
    ASSERT_TRUE(testsupport::writeWholeFile(release, ""));
    EXPECT_TRUE(agreed) << "no quiet moment under load\n" << agentLogs();
    EXPECT_NE(std::string::npos, agentLogs().find("Apache started")) << agentLogs();

    // A graceful restart: the new generation's sub-agent reads on where the old one stopped, and the
    // restart is followed in the log.
    const uint64_t requestsBefore = fields.size() == 14 ? fields[0] : 0;
    const std::string output = layout_.file("graceful.txt");
    ASSERT_EQ(0, std::system((environment() + QV_APACHECTL " -k graceful > '" + output + "' 2>&1").c_str()))
        << testsupport::readWholeFile(output);
    ASSERT_TRUE(testsupport::eventually([&] { return occurrences(errorLog(), "resuming normal operations") >= 2; }))
        << errorLog();
    ASSERT_TRUE(testsupport::eventually([&] {
        return occurrences(agentLogs(), "ApacheModuleContext: setting up") >= 2;
    })) << agentLogs();
    ASSERT_TRUE(metrics(fields)) << agentLogs();
    EXPECT_GE(fields[0], requestsBefore);
    // Either the first reading of the new generation saw the old generation's graceful workers and
    // a later one their end, or it saw none of them.
    EXPECT_TRUE(testsupport::eventually([&] {
        const std::string logs = agentLogs();
        if (logs.find("Apache gracefully restarting") == std::string::npos)
            return occurrences(logs, "Apache started") >= 2;
        if (logs.find("Apache finished graceful restart") != std::string::npos) return true;
        std::vector<uint64_t> more;
        metrics(more);
        return false;
    })) << agentLogs();
}

}  // namespace
