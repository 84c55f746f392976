// A real httpd loads the bootstrap library as a module: on a loopback port, with a configuration
// of the test's own in a scratch directory, it passes the configuration test, and when it runs the
// bootstrap detects the server's release, loads the stand-in Apache agent module, forwards the
// register-hooks call and the ApacheNodeName directive to it, and the server answers requests
// through the agent module's handler until it stops.
#include <apr_pools.h>
#include <apr_thread_proc.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <string>
#include <thread>

#include "support/base/BootstrapLayout.h"
#include "support/base/BuildPaths.h"
#include "support/base/ChildProcess.h"
#include "support/base/HttpGet.h"

namespace {

using testsupport::BootstrapLayout;
using testsupport::freeLoopbackPort;
using testsupport::httpGet;

class ApacheHttpdTest : public ::testing::Test {
protected:
    ApacheHttpdTest() : layout_(QV_BOOTSTRAP_LIBRARY, "") {
        apr_pool_create(&pool_, nullptr);
        port_ = freeLoopbackPort();
        const std::string root = layout_.root();
        ok_ = layout_.isReady() && port_ > 0 &&
              std::system(("mkdir -p '" + root + "/conf' '" + root + "/run' '" + root + "/logs' '" + layout_.storage() +
                           "/agent/conf'")
                              .c_str()) == 0 &&
              testsupport::writeWholeFile(root + "/agent/lib64/libqvapacheagent24.so",
                                          testsupport::readWholeFile(QV_STUB_APACHE_AGENT)) &&
              testsupport::writeWholeFile(layout_.storage() + "/agent/conf/qvwsagent.ini",
                                          "name=apache\nserver=localhost:9998\nnobootstrap=true\n") &&
              testsupport::writeWholeFile(root + "/conf/apache2.conf", configuration());
    }
    ~ApacheHttpdTest() override { apr_pool_destroy(pool_); }

    std::string configuration() const {
        const std::string root = layout_.root();
        std::string text = "ServerRoot \"" + root +
                           "/conf\"\n"
                           "ServerName localhost\n"
                           "Listen 127.0.0.1:" +
                           std::to_string(port_) +
                           "\n"
                           "PidFile " +
                           root +
                           "/run/httpd.pid\n"
                           "DefaultRuntimeDir " +
                           root +
                           "/run\n"
                           "ErrorLog " +
                           root +
                           "/logs/error.log\n"
                           "LogLevel info\n"
                           "LoadModule mpm_prefork_module " QV_HTTPD_MODULES
                           "/mod_mpm_prefork.so\n"
                           "LoadModule authz_core_module " QV_HTTPD_MODULES
                           "/mod_authz_core.so\n"
                           "<Location \"/\">\nRequire all granted\n</Location>\n"
                           "LoadModule qvagent_module " +
                           layout_.bootstrap() +
                           "\n"
                           "ApacheNodeName node-one\n"
                           "StartServers 1\nMinSpareServers 1\nMaxSpareServers 2\n";
        // Serving children must not run as root; nothing they do reads the scratch directory.
        if (geteuid() == 0) text += "User nobody\nGroup nogroup\n";
        return text;
    }
    // The server's environment: the bootstrap's storage, the stand-in's record, the sanitizer
    // runtime the instrumented bootstrap needs in an uninstrumented server, and a fresh process.
    std::string environment() const {
        std::string text = "env -u QV_ISBOOTSTRAPPED -u QV_APACHE_NODE_NAME QV_STORAGE='" + layout_.storage() +
                           "' QV_STUB_RECORD='" + layout_.file("record.txt") +
                           "' QV_LOGLEVELCON=off"
                           " APACHE_CONFDIR='" +
                           layout_.root() + "/conf' APACHE_ENVVARS=/nonexistent";
        std::string preload = QV_SANITIZER_PRELOAD;
        if (!preload.empty()) text += " LD_PRELOAD='" + preload + "' ASAN_OPTIONS=detect_leaks=0";
        return text + " ";
    }
    std::string calls() const { return testsupport::readWholeFile(layout_.file("record.txt")); }
    std::string errorLog() const { return testsupport::readWholeFile(layout_.root() + "/logs/error.log"); }

    BootstrapLayout layout_;
    apr_pool_t* pool_ = nullptr;
    int port_ = -1;
    bool ok_ = false;
};

TEST_F(ApacheHttpdTest, ConfigurationTestPassesWithoutLoadingTheAgent) {
    ASSERT_TRUE(ok_);
    const std::string output = layout_.file("configtest.txt");
    int status = std::system((environment() + QV_APACHECTL " -t > '" + output + "' 2>&1").c_str());
    EXPECT_EQ(0, status) << testsupport::readWholeFile(output);
    EXPECT_NE(std::string::npos, testsupport::readWholeFile(output).find("Syntax OK"))
        << testsupport::readWholeFile(output);
    EXPECT_EQ("", calls());  // one configuration read only marks the process
}

TEST_F(ApacheHttpdTest, ServesThroughTheAgentModuleAndStopsCleanly) {
    ASSERT_TRUE(ok_);
    apr_proc_t server;
    // In a session of its own: at shutdown the server signals its whole process group.
    ASSERT_TRUE(testsupport::startShell(
        &server, "exec setsid " + environment() + QV_HTTPD " -d '" + layout_.root() + "/conf' -DFOREGROUND", pool_));
    std::string response;
    for (int i = 0; i < 200 && response.empty(); ++i) {
        response = httpGet(port_, "/qvstub");
        if (response.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_NE(std::string::npos, response.find("200 OK")) << response << errorLog();
    EXPECT_NE(std::string::npos, response.find("node=node-one module=ApacheAgent")) << response;
    EXPECT_NE(std::string::npos, httpGet(port_, "/elsewhere").find("404")) << errorLog();

    testsupport::stopChild(&server);
    EXPECT_NE(std::string::npos, errorLog().find("caught SIGTERM, shutting down")) << errorLog();
    EXPECT_EQ(std::string::npos, errorLog().find("exit signal")) << errorLog();

    const std::string recorded = calls();
    EXPECT_NE(std::string::npos, recorded.find("setBootstrapAgentPath " + layout_.root() + "/agent/lib64\n"))
        << recorded;
    EXPECT_NE(std::string::npos, recorded.find("register_hooks bootstrap\n")) << recorded;
    EXPECT_NE(std::string::npos, recorded.find("ApacheNodeName node-one\n")) << recorded;
    const std::string bootstrapLog = layout_.logs("_bootstrap");
    EXPECT_NE(std::string::npos, bootstrapLog.find("Apache reports revision 2.4.")) << bootstrapLog;
    EXPECT_NE(std::string::npos, bootstrapLog.find("=> Detected Apache version 2.4")) << bootstrapLog;
}

}  // namespace
