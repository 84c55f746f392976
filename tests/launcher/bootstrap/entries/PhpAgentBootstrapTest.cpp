// The bootstrap as a PHP extension in the test process: each case loads its own copy of the
// bootstrap library beside a stand-in of the engine's library (tests/phpengines/<row>, unloaded
// again after the case) and, where it asks, a PHP agent library in the copy's agent directory:
// the stand-in agent (its record named "qvphpagent fixture") or a library without get_module.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "launcher/bootstrap/AgentStorage.h"
#include "platform/host/Zend5.h"
#include "support/base/BootstrapLayout.h"
#include "support/base/BuildPaths.h"
#include "util/BuildInfo.h"

namespace {

namespace zend = platform::host::zend;
using testsupport::BootstrapLayout;

constexpr const char* FALLBACK_NAME = "qvphpagent (bootstrap failed, see qvagent log for details)";

// A library loaded for the life of the object and unloaded afterwards.
class LoadedLibrary {
public:
    explicit LoadedLibrary(const std::string& path)
        : path_(path), handle_(path.empty() ? nullptr : dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL)) {}
    ~LoadedLibrary() {
        if (handle_ == nullptr) return;
        dlclose(handle_);
        EXPECT_FALSE(testsupport::isLibraryLoaded(path_)) << path_;
    }
    void* handle() const { return handle_; }

private:
    std::string path_;
    void* handle_;
};

std::string engine(const std::string& row, const std::string& form) {
    return std::string(QV_BINARY_DIR) + "/tests/phpengines/" + row + "/lib" + form + ".so";
}

// A copy of the bootstrap library with its storage, the process's storage variable naming it while
// the object lives, and a configuration that loads the agent library from the copy's agent
// directory.
class Installation {
public:
    explicit Installation(const char* configuration = "name=php\nserver=localhost:9998\nnobootstrap=true\n")
        : layout_(QV_BOOTSTRAP_LIBRARY, "") {
        setenv("QV_STORAGE", layout_.storage().c_str(), 1);
        setenv("QV_LOGLEVELCON", "off", 1);
        unsetenv("QV_PHP_BOOTSTRAP_VERSION");
        unsetenv("QV_PHP_OPTIONS");
        ready_ = layout_.isReady() && makeDirectory(conf()) &&
                 testsupport::writeWholeFile(conf() + "/qvwsagent.ini", configuration);
    }
    ~Installation() {
        unsetenv("QV_PHP_BOOTSTRAP_VERSION");
        unsetenv("QV_PHP_OPTIONS");
        setenv("QV_STORAGE", QV_TEST_STORAGE_DEFAULT, 1);
        // The copy stays loaded: the engine may hold the record it answered.
    }

    bool isReady() const { return ready_; }
    bool installAgent(const std::string& name, const std::string& library) {
        return testsupport::writeWholeFile(layout_.root() + "/agent/lib64/lib" + name + ".so",
                                           testsupport::readWholeFile(library));
    }
    // library as the newer agent product's library name, stored and recorded as the one used last.
    bool installNewerProduct(const std::string& name, const std::string& library) {
        const std::string platform = launcher::bootstrap::Platform::current().toString().c_str();
        const std::string directory = "vantoril/agent/1.0.0.0/" + platform;
        const std::string relative = directory + "/lib" + name + ".so";
        return makeDirectory(layout_.storage() + "/" + directory) &&
               testsupport::writeWholeFile(layout_.storage() + "/" + relative, testsupport::readWholeFile(library)) &&
               testsupport::writeWholeFile(conf() + "/agent_webserver_" + name + "_" + platform + ".php", relative);
    }
    // get_module of the copy; null when the copy cannot be loaded.
    zend::zend_module_entry* getModule() {
        auto entry = reinterpret_cast<zend::GetModuleFunction>(copyExport("get_module"));
        return entry != nullptr ? entry() : nullptr;
    }
    // The copy as an older bootstrap library loads it: told its loader's version.
    bool setBootstrapped(int32_t major, int32_t minor, int32_t revision, int32_t build) {
        auto entry = reinterpret_cast<void (*)(int32_t, int32_t, int32_t, int32_t)>(copyExport("setBootstrapped"));
        if (entry != nullptr) entry(major, minor, revision, build);
        return entry != nullptr;
    }
    std::string bootstrapLog() const { return layout_.logs("_bootstrap"); }
    std::string anyLog() const { return layout_.logs(""); }

private:
    std::string conf() const { return layout_.storage() + "/agent/conf"; }
    void* copyExport(const char* name) {
        void* handle = dlopen(layout_.bootstrap().c_str(), RTLD_NOW | RTLD_LOCAL);
        return handle != nullptr ? dlsym(handle, name) : nullptr;
    }
    static bool makeDirectory(const std::string& path) { return std::system(("mkdir -p '" + path + "'").c_str()) == 0; }

    BootstrapLayout layout_;
    bool ready_ = false;
};

// The lines appear in text in this order.
bool inOrder(const std::string& text, const std::vector<std::string>& lines) {
    std::string::size_type at = 0;
    for (const std::string& line : lines) {
        at = text.find(line, at);
        if (at == std::string::npos) return false;
    }
    return true;
}

const std::string AGENT_FIXTURE = std::string(QV_BINARY_DIR) + "/tests/phpengines/libqvphpagentfixture.so";

TEST(PhpAgentBootstrapTest, WithoutAnEngineTheFallbackRecordAndNoLog) {
    Installation installation;
    ASSERT_TRUE(installation.isReady());
    const zend::zend_module_entry* record = installation.getModule();
    ASSERT_NE(nullptr, record);
    EXPECT_EQ(168, record->size);
    EXPECT_EQ(0u, record->zendApi);
    EXPECT_EQ(0, record->zendDebug);
    EXPECT_EQ(0, record->zts);
    EXPECT_EQ(nullptr, record->iniEntry);
    EXPECT_EQ(nullptr, record->deps);
    EXPECT_STREQ(FALLBACK_NAME, record->name);
    EXPECT_EQ(nullptr, record->functions);
    EXPECT_EQ(nullptr, record->moduleStartup);
    EXPECT_EQ(nullptr, record->moduleShutdown);
    EXPECT_EQ(nullptr, record->requestStartup);
    EXPECT_EQ(nullptr, record->requestShutdown);
    EXPECT_EQ(nullptr, record->info);
    EXPECT_STREQ("0.0", record->version);
    EXPECT_EQ(0u, record->globalsSize);
    EXPECT_EQ(nullptr, record->globals);
    EXPECT_EQ(nullptr, record->globalsCtor);
    EXPECT_EQ(nullptr, record->globalsDtor);
    EXPECT_EQ(nullptr, record->postDeactivate);
    EXPECT_EQ(0, record->moduleStarted);
    EXPECT_EQ(0, record->type);
    EXPECT_EQ(nullptr, record->handle);
    EXPECT_EQ(0, record->moduleNumber);
    ASSERT_NE(nullptr, record->buildId);
    EXPECT_STREQ("", record->buildId);
    EXPECT_EQ("", installation.anyLog()) << "nothing is logged without an engine";
    EXPECT_EQ(nullptr, getenv("QV_PHP_BOOTSTRAP_VERSION"));
    EXPECT_EQ(record, installation.getModule()) << "a second call answers the same record";
}

TEST(PhpAgentBootstrapTest, LoadsTheAgentBuiltForTheEngineAndAnswersItsRecord) {
    struct Case {
        const char* row;
        const char* form;
        const char* library;
        const char* version;  // the detection messages
        const char* safety;
        bool bootstrapped;  // loaded by an older bootstrap library, of version 9.8.7.6
    } cases[] = {
        {"56", "php5ts", "qvphpagent56_ts",
         "bootstrap: Detected PHP version 5.6.x: Zend Engine v2.6.0, Copyright Zend Technologies",
         "bootstrap: Detected ts PHP (tsrm_startup present)", false},
        {"71", "php5", "qvphpagent7plus", "bootstrap: Detected PHP version 7.1.x: Zend Engine v3.1.0",
         "bootstrap: Detected non-ts PHP (tsrm_startup absent)", true},
    };
    for (const Case& c : cases) {
        Installation installation;
        ASSERT_TRUE(installation.isReady() && installation.installAgent(c.library, AGENT_FIXTURE)) << c.library;
        LoadedLibrary loaded(engine(c.row, c.form));
        ASSERT_NE(nullptr, loaded.handle()) << c.library << ": " << dlerror();
        if (c.bootstrapped) {
            ASSERT_TRUE(installation.setBootstrapped(9, 8, 7, 6));
        }

        const zend::zend_module_entry* record = installation.getModule();
        ASSERT_NE(nullptr, record) << c.library;
        EXPECT_STREQ("qvphpagent fixture", record->name) << c.library << "\n" << installation.bootstrapLog();
        EXPECT_EQ(20131226u, record->zendApi) << c.library;
        EXPECT_TRUE(inOrder(installation.bootstrapLog(), {c.version, c.safety})) << c.library << "\n"
                                                                                 << installation.bootstrapLog();
        const char* version = getenv("QV_PHP_BOOTSTRAP_VERSION");
        EXPECT_STREQ(c.bootstrapped ? "9.8.7.6" : util::BuildInfo::getVersionString(),
                     version != nullptr ? version : "(unset)")
            << c.library;
    }
}

// On a hand-over to the newer agent product the PHP agent of that product reads its options, with
// the engine's server description, from QV_PHP_OPTIONS.
TEST(PhpAgentBootstrapTest, HandOverGivesTheNewerProductItsOptions) {
    Installation installation("name=php\nserver=localhost:9998\n");
    ASSERT_TRUE(installation.isReady() && installation.installNewerProduct("qvphpagent56_ts", AGENT_FIXTURE));
    LoadedLibrary loaded(engine("56", "php5ts"));
    ASSERT_NE(nullptr, loaded.handle()) << dlerror();

    const zend::zend_module_entry* record = installation.getModule();
    ASSERT_NE(nullptr, record);
    EXPECT_STREQ("qvphpagent fixture", record->name) << installation.bootstrapLog();
    const char* options = getenv("QV_PHP_OPTIONS");
    ASSERT_NE(nullptr, options) << installation.bootstrapLog();
    const std::string expected = "name=php,environmentname=PHP 5.6,server=https://localhost:8043/communication;";
    EXPECT_EQ(expected, std::string(options).substr(0, expected.size()));
}

TEST(PhpAgentBootstrapTest, FailuresAnswerTheFallbackRecordWithTheReasonLogged) {
    const std::string noRecord = std::string(QV_BINARY_DIR) + "/tests/phpengines/libqvphpagentnorecord.so";
    struct Case {
        const char* name;
        const char* row;
        const char* form;
        const char* library;    // the agent library's name
        std::string installed;  // the file installed as the agent library; empty: none
        // In the bootstrap log in this order (the detection's after the loader's); none: no log.
        std::vector<std::string> lines;
    } cases[] = {
        {"no agent library",
         "53",
         "php5",
         "qvphpagent53",
         "",
         {"bootstrap: Failed to load agent: ", "bootstrap: Detected PHP version 5.3.x: Zend Engine v2.3.9",
          "bootstrap: Detected non-ts PHP (tsrm_startup absent)"}},
        {"agent library without get_module",
         "54",
         "php5ts",
         "qvphpagent54_ts",
         QV_STUB_BARE,
         {"bootstrap: Detected PHP version 5.4.x: Zend Engine v2.4.0", "bootstrap: Detected ts PHP",
          "bootstrap: cannot resolve get_module from qvphpagent54_ts: "}},
        {"agent library answering no record",
         "55",
         "php5",
         "qvphpagent55",
         noRecord,
         {"bootstrap: Detected PHP version 5.5.x: Zend Engine v2.5.0",
          "bootstrap: get_module of qvphpagent55 answered no module record"}},
        {"unsupported engine", "52", "php5", "", "", {}},
        {"unknown engine", "27", "php5ts", "", "", {}},
    };
    for (const Case& c : cases) {
        Installation installation;
        ASSERT_TRUE(installation.isReady()) << c.name;
        if (!c.installed.empty()) {
            ASSERT_TRUE(installation.installAgent(c.library, c.installed)) << c.name;
        }
        LoadedLibrary loaded(engine(c.row, c.form));
        ASSERT_NE(nullptr, loaded.handle()) << c.name << ": " << dlerror();

        const zend::zend_module_entry* record = installation.getModule();
        ASSERT_NE(nullptr, record) << c.name;
        EXPECT_STREQ(FALLBACK_NAME, record->name) << c.name;
        EXPECT_EQ(0u, record->zendApi) << c.name;
        if (c.lines.empty()) {
            EXPECT_EQ("", installation.anyLog()) << c.name;
            continue;
        }
        const std::string log = installation.bootstrapLog();
        EXPECT_TRUE(inOrder(log, c.lines)) << c.name << "\n" << log;
    }
}

// Debian's embed engine (package libphp8.2-embed) is 7 or later, for which no agent is built here:
// the fallback record, and the log says why. The engine runs in a child process, which ends
// without the process's exit handlers: the engine keeps allocations of its own to the end.
TEST(PhpAgentBootstrapTest, DebianEmbedEngineIsSevenOrLaterAndGetsTheFallbackRecord) {
    constexpr int ABSENT = 77;
    Installation installation;
    ASSERT_TRUE(installation.isReady());
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        void* php = dlopen("libphp8.2.so", RTLD_NOW | RTLD_LOCAL);
        if (php == nullptr) _exit(ABSENT);
        auto start = reinterpret_cast<int (*)(int, char**)>(dlsym(php, "php_embed_init"));
        auto stop = reinterpret_cast<void (*)()>(dlsym(php, "php_embed_shutdown"));
        // The engine answers its version text once started; it loads none of the machine's
        // extensions (the sanitizers refuse their way of loading).
        setenv("PHP_INI_SCAN_DIR", "", 1);
        char program[] = "qvphptest";
        char* arguments[] = {program, nullptr};
        if (start == nullptr || stop == nullptr || start(1, arguments) != 0) _exit(2);
        const zend::zend_module_entry* record = installation.getModule();
        const bool fallback =
            record != nullptr && record->zendApi == 0 && std::strcmp(FALLBACK_NAME, record->name) == 0;
        stop();
        _exit(fallback ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(child, waitpid(child, &status, 0));
    ASSERT_TRUE(WIFEXITED(status)) << status;
    if (WEXITSTATUS(status) == ABSENT) GTEST_SKIP() << "libphp8.2.so is not installed (package libphp8.2-embed)";
    const std::string log = installation.bootstrapLog();
    EXPECT_EQ(0, WEXITSTATUS(status)) << "0: the fallback record, 1: another record, 2: no engine start\n" << log;
    EXPECT_TRUE(inOrder(log, {"bootstrap: Detected PHP version 7.3 or newer: Zend Engine v4.",
                              "bootstrap: Detected non-ts PHP (tsrm_startup absent)"}))
        << log;
    EXPECT_NE(std::string::npos, log.find("bootstrap: Failed to load agent: ")) << log;
}

}  // namespace
