// ctest-labels: threads fork
#include "technology/webserver/SubAgentCore.h"

#include <gtest/gtest.h>

#include <apr_version.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <regex>
#include <string>
#include <thread>
#include <time.h>
#include <vector>

#include "agent/config/ConfigFile.h"
#include "platform/FileHandle.h"
#include "support/base/BuildPaths.h"
#include "support/base/ChildExit.h"
#include "support/base/ChildProgram.h"
#include "support/base/Eventually.h"
#include "support/base/Sanitizers.h"
#include "support/base/ScratchDirectory.h"
#include "support/ws/ReportReceiver.h"
#include "technology/webserver/WsaTag.h"
#include "technology/webserver/config/WebserverConfiguration.h"
#include "technology/webserver/config/WebserverConfigurationHost.h"
#include "technology/webserver/foundation/WebserverAgentPaths.h"
#include "technology/webserver/foundation/WebserverDebugFlags.h"
#include "technology/webserver/foundation/WebserverOptions.h"
#include "technology/webserver/report/ReportPool.h"
#include "util/Log.h"

// The log's lock is held across a fork and the child takes a spare: ThreadSanitizer then holds
// the child's copy for ever and reports the locks taken after it as inverted.
#if defined(QV_THREAD_SANITIZED_BUILD)
#define SKIP_UNDER_THREAD_SANITIZER() GTEST_SKIP() << "a lock held across fork stays held in the sanitizer's view"
#else
// GTEST_SKIP() returns from the function it stands in, so the macro has to be used directly in a
// test's body. The plain expression here lets the same statement compile to nothing and the test
// goes on.
#define SKIP_UNDER_THREAD_SANITIZER() (void)0
#endif

namespace {

using technology::ws::SubAgentCore;
using technology::ws::SubAgentLogSettings;
using technology::ws::SubAgentParameters;
using technology::ws::WebserverDebugFlags;
using testsupport::ReportReceiver;

// 4 MiB, kept as text because it goes onto the segment peer's command line. The masters created in
// this process parse the same constant, so both sides ask for the same heap size.
constexpr const char* HEAP_SIZE = "4194304";
// Handed to the module peer after the name of its release file. It is twice the 30 seconds the
// tests wait for a single report of a peer.
constexpr int PEER_SECONDS = 60;

// An agent tree <scratch>/agent with lib/ (the agent directory) and conf/qvwsagent.ini; the
// sub-agent's default log directory is then <scratch>/log.
class AgentTree {
public:
    // root_ is computed from scratch_, so scratch_ has to stay declared before it. The root
    // directory is made first because mkdir creates no parents, and lib and conf lie below it.
    AgentTree() : root_(scratch_.file("agent")) {
        mkdir(root_.c_str(), 0755);
        mkdir(file("lib").c_str(), 0755);
        mkdir(file("conf").c_str(), 0755);
    }
    const std::string& path() const { return root_; }
    std::string file(const std::string& name) const { return root_ + "/" + name; }
    std::string ini() const { return file("conf/qvwsagent.ini"); }
    // Tests compare this with the path the core itself derives from the agent path, and hand it to
    // the peers and masters that open the same segment.
    std::string segment() const { return file("conf/quorVanelWebServerSharedMemory"); }
    // The agent path is <scratch>/agent/lib. Leaving out its last two components and adding log
    // gives <scratch>/log, beside the agent tree and not in it.
    std::string logDirectory() const { return scratch_.file("log"); }
    // name, port and the log level, then extra lines; the log directory is the default one.
    void writeIni(uint16_t port, const std::string& extra = std::string()) const {
        // The extra text is appended as it stands, so a caller ends its lines with their own
        // newline. The file is written anew on each call, and nothing of an earlier ini remains.
        testsupport::writeWholeFile(ini(), "name=site1\nport=" + std::to_string(port) + "\nloglevel=finest\n" + extra);
    }
    // The log writes base.<rotation index>.log; the first file is the one of a short run.
    std::string logFile(const std::string& module, const std::string& name = "site1") const {
        // An empty name leaves its underscore in place: module mod_test without a name gives
        // qv_mod_test_.0.log. The ini cases that end up without a site name rely on this.
        return logDirectory() + "/qv_" + module + "_" + name + ".0.log";
    }
    std::string log(const std::string& module) const { return testsupport::readWholeFile(logFile(module)); }

private:
    // Declared before root_, whose initializer calls into it.
    testsupport::ScratchDirectory scratch_{"qvsubagent"};
    std::string root_;
};

// Gives each test its own agent tree and report receiver. The agent path and the debug flags, in
// contrast, are state of the whole process and outlive a fixture, so they are put back around
// every test.
class SubAgentCoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Reset here as well as in TearDown, so that a test starts from cleared flags even when
        // something outside this fixture has set them.
        WebserverDebugFlags::reset();
        // Has to happen before a core is created: the core finds its ini file, its segment and its
        // default log directory from this path.
        technology::ws::setBootstrapAgentPathText((tree_.path() + "/lib").c_str());
    }
    void TearDown() override {
        technology::ws::setBootstrapAgentPathText(nullptr);
        WebserverDebugFlags::reset();
    }

    // The module name becomes part of the log file's name, hence the log("mod_test") calls. The
    // parameters are local to this helper, so what the creation writes back into them is lost;
    // tests that check sharedMemoryPath or launchMaster build their own.
    std::unique_ptr<SubAgentCore> create(int32_t technology, int32_t mode = SubAgentParameters::MODE_MONITOR_HOOK) {
        SubAgentParameters parameters;
        parameters.moduleName = "mod_test";
        parameters.technology = technology;
        parameters.mode = mode;
        return technology::ws::createSubAgentCore(parameters);
    }

    // The next datagram's description; empty when none came within the bound.
    std::string nextReport(int timeoutMillis = 10000, uint16_t* sourcePort = nullptr) {
        std::vector<uint8_t> datagram;
        if (!receiver_.receive(datagram, timeoutMillis, sourcePort)) return std::string();
        return testsupport::describeReport(datagram);
    }

    // A master attached to the tree's segment, as its start leaves it.
    std::unique_ptr<technology::ws::config::WebserverConfigurationHost> attachedMaster() {
        auto master = std::make_unique<technology::ws::config::WebserverConfigurationHost>(
            nullptr, technology::ws::config::WebserverConfigurationHost::Role::MASTER);
        // The settings go in before attach() because the heap size of the segment is among them.
        // onMasterAttached() comes last and marks the master as present; tests take that back with
        // onMasterGone().
        technology::ws::WebserverOptions options;
        options.sharedMemoryHeapSize = static_cast<uint32_t>(std::stoul(HEAP_SIZE));
        master->setSettings(options);
        master->attach(util::String(tree_.segment().c_str()));
        master->onMasterAttached();
        return master;
    }

    AgentTree tree_;
    ReportReceiver receiver_;
};

std::string property(const std::string& report, const std::string& name) {
    // Both brackets belong to the key, so a name that is the beginning of a longer one does not
    // match it: subagent.reports.skippedpaths does not find
    // subagent.reports.skippedpaths.acknowledged.
    const std::string key = "[" + name + "]=[";
    const size_t at = report.find(key);
    if (at == std::string::npos) return "<none>";
    const size_t begin = at + key.size();
    // The value ends at the first closing bracket. If there is none, find() gives npos, the length
    // becomes very large and substr() takes the rest of the text.
    return report.substr(begin, report.find(']', begin) - begin);
}

TEST_F(SubAgentCoreTest, WritesItsLogWithTheBannerAndRegisters) {
    tree_.writeIni(receiver_.port());
    std::unique_ptr<SubAgentCore> core = create(technology::ws::TECHNOLOGY_APACHE_22);
    // Read while the core still exists, because the checks below run after it is gone.
    const uint64_t slave = core->getSubAgentId();
    core->sendSubAgentProperties();
    const std::string report = nextReport();
    // The core is destroyed before its log is read: the line "Shutdown complete." is written on
    // its way out.
    core.reset();

    // The technology code sits above the lower 32 bits of the id. An id of 0x0000000712345678
    // shifted right by 32 gives 7, the code expected for Apache 2.2.
    EXPECT_EQ(7u, (slave >> 32) & 0xFF);
    EXPECT_NE(std::string::npos,
              report.find("sendSubAgentProperties " + std::to_string(slave) + " [" + tree_.segment() + "]"))
        << report;
    EXPECT_EQ(std::to_string(getpid()), property(report, "subagent.pid"));
    EXPECT_EQ("0", property(report, "subagent.status"));
    EXPECT_EQ(tree_.logFile("mod_test"), property(report, "agent.logFileLocation"));
    EXPECT_EQ("not bootstrapped", property(report, "agent.bootstrap"));
    EXPECT_EQ("Linux x86 64-bit", property(report, "agent.build.platform"));
    EXPECT_EQ("<none>", property(report, "subagent.metrics.interval"));

    const std::string log = tree_.log("mod_test");
    EXPECT_NE(std::string::npos, log.find("quorVanel Agent for Apache Web Server ")) << log;
    // The banner fills the space between label and value with a row of dots, which the pattern
    // takes in at whatever length it has.
    EXPECT_TRUE(std::regex_search(log, std::regex("SHM layout \\.+ 7\\.0\\.0\\.368\n"))) << log;
    // The version is asked of the APR library at run time, so the expectation follows the library
    // in use.
    EXPECT_TRUE(std::regex_search(log, std::regex(std::string("APR version \\.+ ") + apr_version_string() + "\n")))
        << log;
    // The log announces its base name without the rotation index. The file on disk is
    // qv_mod_test_site1.0.log, as logFile() builds it.
    EXPECT_NE(std::string::npos, log.find("Initialized logfile: " + tree_.logDirectory() + "/qv_mod_test_site1.log"))
        << log;
    EXPECT_NE(std::string::npos, log.find("using the monitor hook for communication to master")) << log;
    EXPECT_NE(std::string::npos, log.find("Shutdown complete.")) << log;
}

// What goes wrong with the ini file, and what the sub-agent says about it in its log (when it
// has one) and in its properties.
struct IniCase {
    // Becomes the last part of the test's name, where GoogleTest accepts only letters, digits and
    // underscores.
    const char* name;
    const char* content;  // null: no file; "<dir>": a directory in its place; "<big>": too large
    const char* logged;   // in the log file; null: no log file
    bool logFile;
};

// In none of these cases does a site name reach the sub-agent. The first two have no readable ini
// and so no log file; the other two log to the file whose name part is empty.
const IniCase iniCases[] = {
    {"Missing", nullptr, nullptr, false},
    {"ADirectory", "<dir>", nullptr, false},
    {"TooLargeIsUsedEmpty", "<big>", "Error in configuration: Invalid file size of file", true},
    {"NameMissing", "port=@PORT@\n", "Error in configuration: Directive 'name' missing in the ini file.", true},
};

// The base fixture is already a ::testing::Test, so only the parameter interface is added.
// TestWithParam would bring in Test a second time.
class SubAgentCoreIni : public SubAgentCoreTest, public ::testing::WithParamInterface<IniCase> {};

// Whatever is wrong with the ini, creation has to return a core with a log object and a
// configuration object. Only whether the log has a file behind it differs between the cases.
TEST_P(SubAgentCoreIni, StillYieldsACore) {
    const IniCase& c = GetParam();
    if (c.content == nullptr) {
        // nothing
    } else if (std::string(c.content) == "<dir>") {
        mkdir(tree_.ini().c_str(), 0755);
    } else if (std::string(c.content) == "<big>") {
        // A valid name comes first on purpose. The log is later looked for under an empty name,
        // which shows that a file over the size limit is dropped as a whole and not read up to the
        // limit.
        testsupport::writeWholeFile(tree_.ini(), "name=site1\n" + std::string(100000, '#'));
    } else {
        std::string text = c.content;
        // The receiver's port is known only at run time, so the table carries a placeholder for
        // it.
        text = std::regex_replace(text, std::regex("@PORT@"), std::to_string(receiver_.port()));
        testsupport::writeWholeFile(tree_.ini(), text);
    }
    std::unique_ptr<SubAgentCore> core = create(technology::ws::TECHNOLOGY_NGINX);
    ASSERT_NE(nullptr, core);
    ASSERT_NE(nullptr, core->getLog());
    ASSERT_NE(nullptr, core->getConfiguration());
    EXPECT_EQ(c.logFile, core->getLog()->hasFileName());
    core.reset();
    if (c.logged != nullptr) {
        // The empty name selects qv_mod_test_.0.log; the default argument would look for the file
        // of site1.
        const std::string log = testsupport::readWholeFile(tree_.logFile("mod_test", ""));
        EXPECT_NE(std::string::npos, log.find(c.logged)) << log;
        EXPECT_NE(std::string::npos, log.find("Parsed configuration:")) << log;
    }
}

// The generator turns the case's name into the test's name, as in
// Files/SubAgentCoreIni.StillYieldsACore/Missing, so a single case can be picked with a filter.
INSTANTIATE_TEST_SUITE_P(Files, SubAgentCoreIni, ::testing::ValuesIn(iniCases),
                         [](const ::testing::TestParamInfo<IniCase>& info) { return info.param.name; });

// One ini text with the node name and agent path handed in beside it, and the settings expected
// from them. Sizes are in bytes. An empty directory means that neither the ini nor the agent path
// gave one.
struct LogSettingsCase {
    const char* name;
    const char* ini;
    const char* nodeName;
    const char* agentPath;
    const char* baseName;
    uint64_t size;
    int32_t fileLevel;
    int32_t consoleLevel;
    const char* directory;
};

// The default size is 10 * 1024 * 1024 = 10485760. "10 kib" is 10240 and is raised to the minimum
// of 65536, while "2mib" gives 2097152. Text that is no size and levels that are unknown or out of
// range fall back to the defaults, 4 for the file and 8 for the console. For the directory, the
// ini wins over the agent path; without it the last two components go and log is added, so
// C:/a/b/c gives C:/a/log.
const LogSettingsCase logSettingsCases[] = {
    {"Defaults", "name=web1\n", "", "", "qv_mod_web1", 10485760, 4, 8, ""},
    {"NoName", "", "", "", "qv_mod_", 10485760, 4, 8, ""},
    {"NodeName", "name=web1\n", "node7", "", "qv_mod_web1_node7", 10485760, 4, 8, ""},
    {"SizeBelowMinimum", "logfilesize=10 kib\n", "", "", "qv_mod_", 65536, 4, 8, ""},
    {"SizeInMib", "logfilesize=2mib\n", "", "", "qv_mod_", 2097152, 4, 8, ""},
    {"SizeUnreadable", "logfilesize=lots\n", "", "", "qv_mod_", 10485760, 4, 8, ""},
    {"Levels", "loglevel=fine\nconsoleloglevel=5\n", "", "", "qv_mod_", 10485760, 2, 5, ""},
    {"LevelUnreadable", "loglevel=loud\nconsoleloglevel=99\n", "", "", "qv_mod_", 10485760, 4, 8, ""},
    {"DirectoryGiven", "logfilepath=/var/log/qv\n", "", "C:/a/b/c", "qv_mod_", 10485760, 4, 8, "/var/log/qv"},
    {"DirectoryFromAgentPath", "", "", "C:/a/b/c", "qv_mod_", 10485760, 4, 8, "C:/a/log"},
    {"DirectoryFromShortAgentPath", "", "", "/lib", "qv_mod_", 10485760, 4, 8, "/log"},
};

class SubAgentLogSettingsTable : public ::testing::TestWithParam<LogSettingsCase> {};

TEST_P(SubAgentLogSettingsTable, ReadsTheIni) {
    const LogSettingsCase& c = GetParam();
    agent::config::ConfigFile ini;
    // The text is parsed from memory with its length passed along; no file of this name has to
    // exist.
    ini.parse("qvwsagent.ini", c.ini, static_cast<int32_t>(std::strlen(c.ini)), nullptr);
    const SubAgentLogSettings settings = SubAgentLogSettings::read(&ini.getRoot(), util::String("mod"),
                                                                   util::String(c.nodeName), util::String(c.agentPath));
    EXPECT_STREQ(c.baseName, settings.baseName.c_str());
    EXPECT_EQ(c.size, settings.maxFileSize);
    EXPECT_EQ(c.fileLevel, settings.fileLevel);
    EXPECT_EQ(c.consoleLevel, settings.consoleLevel);
    EXPECT_STREQ(c.directory, settings.directory.c_str());
}

INSTANTIATE_TEST_SUITE_P(Ini, SubAgentLogSettingsTable, ::testing::ValuesIn(logSettingsCases),
                         [](const ::testing::TestParamInfo<LogSettingsCase>& info) { return info.param.name; });

// The rows include both sides of the family borders, such as 5 and 6, 8 and 9, or 12 and 13. The
// codes 0 and 16 lie outside the known range and have to give the placeholder name, not a null
// pointer.
TEST(SubAgentTechnologyTest, FamilyNamesAndJavaScriptAgents) {
    const struct {
        int32_t code;
        const char* family;
        bool jsAgents;
    } cases[] = {{1, "IIS", true},
                 {5, "IIS", true},
                 {6, "Apache", true},
                 {8, "Apache", true},
                 {9, "PHP", false},
                 {10, "PHP", false},
                 {11, "PHP", true},
                 {12, "PHP", true},
                 {13, "nginx", true},
                 {14, "iPlanet", true},
                 {15, "Node.js", true},
                 {16, "<unknown technology>", true},
                 {0, "<unknown technology>", true}};
    for (const auto& c : cases) {
        EXPECT_STREQ(c.family, technology::ws::technologyFamilyName(c.code)) << c.code;
    }
    // The technology goes into the upper 32 bits and the second argument fills the lower 32
    // unchanged.
    EXPECT_EQ(0x0000000712345678ull, technology::ws::makeSlaveId(7, 0x12345678u));
}

TEST_F(SubAgentCoreTest, AnswersForItsProcess) {
    tree_.writeIni(receiver_.port());
    // Two neighbouring PHP versions, because the answer about JavaScript agents changes between
    // them.
    for (int32_t code : {technology::ws::TECHNOLOGY_PHP_54, technology::ws::TECHNOLOGY_PHP_55}) {
        std::unique_ptr<SubAgentCore> core = create(code);
        // PHP 5.4 declines the plain JavaScript agents, PHP 5.5 wants them. The precompressed ones
        // are wanted by both, so the answer depends on the kind asked for as well as on the
        // technology.
        EXPECT_EQ(code != technology::ws::TECHNOLOGY_PHP_54, core->wantsJsAgents(SubAgentCore::JS_AGENTS));
        EXPECT_TRUE(core->wantsJsAgents(SubAgentCore::PRECOMPRESSED_JS_AGENTS));
        // The answer is the pid of the process that asks, here the one that created the core.
        EXPECT_EQ(getpid(), core->checkForFork(true));
        // No master has published a configuration in this test. The id is then -1 seen as an
        // unsigned number.
        EXPECT_EQ(0xFFFFFFFFu, core->getSubAgentConfigurationId());
        // The cookie domain keeps three labels here because co.uk is itself a public suffix under
        // which domains are registered; the last two labels alone would be too wide.
        EXPECT_STREQ("bbc.co.uk", core->getCookieDomain(util::String("www.bbc.co.uk")).c_str());
        std::unique_ptr<technology::ws::WsaTag> tag = core->createTag();
        EXPECT_FALSE(tag->isSet());
        ASSERT_NE(nullptr, core->getReportPool());
        EXPECT_EQ(core->getSubAgentId(), core->getReportPool()->getSubAgentId());
        EXPECT_EQ(receiver_.port(), core->getSettings().masterAgentPort);
    }
}

// Hands the module what it was given.
struct RecordingCallback : technology::ws::SubAgentConfigurationCallback {
    // The name is copied into a std::string, so the test can look at it after the call without
    // holding on to the file or its nodes. A file without a name entry would give the same "<no
    // ini>" as no file at all.
    void configure(const agent::config::ConfigFile* file, util::Log* log) override {
        ++calls;
        const agent::config::ConfigNode* name = file != nullptr ? file->findChild("name") : nullptr;
        siteName = name != nullptr ? name->getValue().c_str() : "<no ini>";
        logged = log != nullptr;
    }
    int calls = 0;
    std::string siteName;
    bool logged = false;
};

TEST_F(SubAgentCoreTest, ConfigurationCallbackSeesTheIniOrNone) {
    for (bool withIni : {true, false}) {
        if (withIni) tree_.writeIni(receiver_.port());
        // The second round has to remove the ini that the first one wrote, as both use the same
        // tree.
        if (!withIni) unlink(tree_.ini().c_str());
        RecordingCallback callback;
        SubAgentParameters parameters;
        parameters.technology = technology::ws::TECHNOLOGY_NGINX;
        parameters.mode = SubAgentParameters::MODE_MONITOR_HOOK;
        parameters.configurationCallback = &callback;
        // The parameters are passed by reference and are also a result: the segment path and the
        // launch flag checked below are filled in during creation.
        std::unique_ptr<SubAgentCore> core = technology::ws::createSubAgentCore(parameters);
        EXPECT_EQ(1, callback.calls);
        EXPECT_EQ(withIni ? "site1" : "<no ini>", callback.siteName);
        EXPECT_TRUE(callback.logged);
        EXPECT_STREQ(tree_.segment().c_str(), parameters.sharedMemoryPath.c_str());
        EXPECT_FALSE(parameters.launchMaster);
    }
}

// Apache asks for the master to be launched unless the ini says that it is installed as a service.
// For PHP the module's own wish is kept. For IIS the flag is cleared even when the module had set
// it.
TEST_F(SubAgentCoreTest, LaunchMasterFlagByTechnologyAndServiceDirective) {
    const struct {
        int32_t technology;
        bool moduleSet;
        const char* directive;
        bool launch;
    } cases[] = {
        {technology::ws::TECHNOLOGY_APACHE_22, false, "", true},
        {technology::ws::TECHNOLOGY_APACHE_22, false, "ismasteragentserviceinstalled=true\n", false},
        {technology::ws::TECHNOLOGY_APACHE_22, false, "ismasteragentserviceinstalled=false\n", true},
        {technology::ws::TECHNOLOGY_PHP_55, true, "", true},
        {technology::ws::TECHNOLOGY_PHP_55, false, "", false},
        {technology::ws::TECHNOLOGY_IIS_85, true, "", false},
    };
    for (const auto& c : cases) {
        tree_.writeIni(receiver_.port(), c.directive);
        SubAgentParameters parameters;
        parameters.technology = c.technology;
        parameters.mode = SubAgentParameters::MODE_MONITOR_HOOK;
        parameters.launchMaster = c.moduleSet;
        std::unique_ptr<SubAgentCore> core = technology::ws::createSubAgentCore(parameters);
        EXPECT_EQ(c.launch, parameters.launchMaster) << c.technology << " " << c.directive;
    }
}

// create() asks for the monitor hook mode, and the flag in the ini turns that into delayed
// threads. The flag lands in process-wide state, which TearDown resets for the following tests.
TEST_F(SubAgentCoreTest, WorkerThreadFlagDelaysTheMonitorHookMode) {
    tree_.writeIni(receiver_.port(), "debugapacheagentshoulduseworkerthreads=true\n");
    std::unique_ptr<SubAgentCore> core = create(technology::ws::TECHNOLOGY_APACHE_24);
    EXPECT_EQ(SubAgentParameters::MODE_DELAYED_THREADS, core->getMode());
    core.reset();
    EXPECT_NE(std::string::npos,
              tree_.log("mod_test")
                  .find("overriding webserver agent worker thread configuration; set to use delayed worker threads"));
}

// Overwrites the segment's first word in the file (the mapping is shared).
void writeMagic(const std::string& segment, uint32_t value) {
    // Opened without O_CREAT: the segment has to exist already, so publish() or a master comes
    // first. A failed assertion here leaves this helper only, not the test that called it.
    const int fd = open(segment.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(4, pwrite(fd, &value, sizeof(value), 0));
    close(fd);
}

// The publisher is a process of its own, so the core reads a segment that someone else wrote. The
// call returns once the peer has ended, and the caller has to check its exit status.
testsupport::ChildResult publish(const AgentTree& tree, int32_t serverId) {
    return testsupport::runChild({QV_SEGMENT_PEER, "publish", tree.segment(), HEAP_SIZE, std::to_string(serverId), "1"},
                                 {});
}

// Follows the status through good, broken and good again. With the magic overwritten the core
// reports 7, and with it restored and a new configuration published it reports 0.
TEST_F(SubAgentCoreTest, ReportsItsStatusOnAChangeOnly) {
    tree_.writeIni(receiver_.port());
    const testsupport::ChildResult published = publish(tree_, 31);
    ASSERT_EQ(0, published.exitStatus) << published.output;
    // The status of the first read, during construction, is remembered but not sent.
    std::unique_ptr<SubAgentCore> core = create(technology::ws::TECHNOLOGY_APACHE_22);
    EXPECT_EQ(31, core->getConfiguration()->serverId.get());
    const std::string slave = std::to_string(core->getSubAgentId());

    writeMagic(tree_.segment(), 0);
    EXPECT_FALSE(core->checkForConfigurationUpdate(false));
    // The second check meets the same broken segment. If it sent a record too, that one would be
    // received further down in place of the change back to 0.
    EXPECT_FALSE(core->checkForConfigurationUpdate(false));
    EXPECT_EQ("sendSubAgentStatus " + slave + " 7\n", nextReport());

    // The magic is put back before publishing, so that the peer meets an intact segment when it
    // writes server id 32.
    writeMagic(tree_.segment(), technology::ws::config::WebserverConfigurationHost::MAGIC);
    const testsupport::ChildResult again = publish(tree_, 32);
    ASSERT_EQ(0, again.exitStatus) << again.output;
    EXPECT_TRUE(core->checkForConfigurationUpdate(false));
    EXPECT_EQ(32, core->getConfiguration()->serverId.get());
    // The next record is the change back to 0: the repeated 7 sent nothing.
    EXPECT_EQ("sendSubAgentStatus " + slave + " 0\n", nextReport());
}

// What the sub-agent could not send is its own until a master acknowledges it in the process's
// books slot (that of its report socket's port) for this process (pid and the token its
// registration carries); then the registration hands the acknowledged part as such.
TEST_F(SubAgentCoreTest, RegistrationCarriesTheLossesAndWhatAMasterAcknowledgedOfThem) {
    tree_.writeIni(receiver_.port());
    const std::unique_ptr<technology::ws::config::WebserverConfigurationHost> attached = attachedMaster();
    technology::ws::config::WebserverConfigurationHost& master = *attached;
    // The master detached: no master reads.
    master.onMasterGone();
    std::unique_ptr<SubAgentCore> core = create(technology::ws::TECHNOLOGY_APACHE_24);
    for (int i = 0; i < 2; ++i) {
        // The borrowed report lives for one round of the loop, so the two entries are two separate
        // borrowings from the pool.
        technology::ws::BorrowedReport report(*core->getReportPool());
        report->beginWebRequestEntry(core->getSubAgentId());
        report->putInt(4, i);
        report->endWebRequestEntry();
    }
    master.onMasterAttached();

    core->sendSubAgentProperties();
    uint16_t socketPort = 0;
    // The sender's port is taken from the datagram itself. It is compared below with the slot that
    // the registration names.
    const std::string first = nextReport(10000, &socketPort);
    EXPECT_EQ("2", property(first, "subagent.reports.skippedpaths")) << first;
    EXPECT_EQ("0", property(first, "subagent.reports.skippedpaths.acknowledged")) << first;
    const std::string token = property(first, "subagent.reports.process");
    ASSERT_NE("<none>", token) << first;
    EXPECT_EQ("0", property(first, "subagent.reports.sententries")) << "neither entry went out\n" << first;
    const int32_t slot = std::stoi(property(first, "subagent.reports.slot"));
    ASSERT_GE(slot, 0) << first;
    EXPECT_EQ(socketPort, slot) << "the slot of the report socket's port, which no other process's socket has";

    // The order matters, as the core keeps running between the steps. A foreign token must leave
    // the acknowledged count at 0; after that the count rises to 1 and to 2.
    const struct {
        const char* name;
        uint32_t token;
        uint32_t skipped;
        const char* acknowledged;
    } steps[] = {
        {"another process's token", static_cast<uint32_t>(std::stoul(token)) + 1, 2, "0"},
        {"one of them", static_cast<uint32_t>(std::stoul(token)), 1, "1"},
        {"both", static_cast<uint32_t>(std::stoul(token)), 2, "2"},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.name);
        // Slot, pid and token together name the process that is meant. The count is a total and
        // not an addition: writing 1 and then 2 ends at 2, not at 3.
        master.writeLossAcknowledgement(slot, static_cast<uint32_t>(getpid()), step.token, step.skipped, 0);
        core->sendSubAgentProperties();
        const std::string report = nextReport();
        // The total of losses stays at 2 in all steps; an acknowledgement is reported beside it
        // and is not subtracted.
        EXPECT_EQ("2", property(report, "subagent.reports.skippedpaths")) << report;
        EXPECT_EQ(step.acknowledged, property(report, "subagent.reports.skippedpaths.acknowledged")) << report;
        EXPECT_EQ(token, property(report, "subagent.reports.process"));
    }
}

// Whether a process other than this one holds the lock of the books slot (judged from a child,
// which holds none of this process's record locks): 1 held, 0 free, -1 not known.
int slotLockedElsewhere(const std::string& books, int32_t slot) {
    // Record locks belong to a process and are not inherited over a fork. The child's attempt
    // therefore collides with a lock of this process, whereas an attempt made here would simply
    // succeed.
    const pid_t child = fork();
    if (child == 0) {
        platform::RecordLocks locks;
        if (locks.open(books.c_str()) != 0) _exit(2);
        // The slot's offset in the books file is its number times the slot size. The
        // multiplication is done in 64 bits, so a large port number cannot overflow it.
        const int error = locks.lock(uint64_t{technology::ws::config::WebserverConfigurationHost::BOOKS_SLOT_BYTES} *
                                     static_cast<uint32_t>(slot));
        // EAGAIN and EACCES are the two errors by which a record lock held by another process may
        // be reported. _exit() ends the child without running the exit handlers and static
        // destructors copied from the test process. A lock the child did get ends with it.
        _exit(error == EAGAIN || error == EACCES ? 1 : error == 0 ? 0 : 2);
    }
    if (child < 0) return -1;
    int status = 0;
    // A child that hangs or is killed by a signal counts as not known, so it is mistaken neither
    // for a held lock nor for a free one.
    if (!testsupport::childEndsWithin(child, status, std::chrono::seconds(20)) || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status) == 2 ? -1 : WEXITSTATUS(status);
}

// Two cores in one server process (the Apache and the PHP agent): each holds its own slot's lock
// while the other attaches and after the other is gone; the second one's use of the books file
// takes nothing of the first one's.
TEST_F(SubAgentCoreTest, TwoCoresInOneProcessEachKeepTheirBooksSlotsLock) {
    tree_.writeIni(receiver_.port());
    const std::unique_ptr<technology::ws::config::WebserverConfigurationHost> master = attachedMaster();
    const std::string books = tree_.segment() + technology::ws::config::WebserverConfigurationHost::BOOKS_FILE_SUFFIX;
    // Has a core register and reads the slot from the report. Both cores send to the same
    // receiver, so one registration is fetched before the next is asked for.
    const auto slotOf = [&](SubAgentCore& core) {
        core.sendSubAgentProperties();
        const std::string report = nextReport();
        const std::string slot = property(report, "subagent.reports.slot");
        return slot == "<none>" ? -1 : std::stoi(slot);
    };

    // The first core attaches and names its slot before the second exists, so the lock check after
    // the second attach can show a lock lost in between.
    std::unique_ptr<SubAgentCore> apache = create(technology::ws::TECHNOLOGY_APACHE_24);
    const int32_t apacheSlot = slotOf(*apache);
    ASSERT_GE(apacheSlot, 0);
    std::unique_ptr<SubAgentCore> php = create(technology::ws::TECHNOLOGY_PHP_56);
    const int32_t phpSlot = slotOf(*php);
    ASSERT_GE(phpSlot, 0);
    ASSERT_NE(apacheSlot, phpSlot);
    EXPECT_EQ(1, slotLockedElsewhere(books, apacheSlot)) << "the first core's, after the second attached";
    EXPECT_EQ(1, slotLockedElsewhere(books, phpSlot)) << "the second core's";

    // This is the delicate step: when a process closes any descriptor of a file, POSIX drops all
    // record locks it holds on that file. The first core's lock survives only if the second one's
    // end does not do that.
    php.reset();
    EXPECT_EQ(1, slotLockedElsewhere(books, apacheSlot)) << "the first core's, after the second was gone";
    EXPECT_EQ(0, slotLockedElsewhere(books, phpSlot)) << "the gone core's is free";
    apache.reset();
    EXPECT_EQ(0, slotLockedElsewhere(books, apacheSlot));
}

// A sub-agent's configuration tells whether the master had capture off for want of its
// collector's settings: from its attach until a configuration with them is written, and from its
// stop. The requests it then does not capture are skipped paths in its next registration.
TEST_F(SubAgentCoreTest, ItsConfigurationTellsWhenCaptureIsOffForWantOfTheCollectorsSettings) {
    tree_.writeIni(receiver_.port());
    // The columns attached, settingsWritten and stopped are the steps the master goes through
    // before the core is created; unset is what the core must then read. The last row takes all
    // three steps, so its result comes from the stop.
    const struct {
        const char* name;
        bool attached;
        bool settingsWritten;
        bool stopped;
        bool unset;
    } cases[] = {
        {"no master ever", false, false, false, false},
        {"a master waiting for its collector", true, false, false, true},
        {"the collector's settings written", true, true, false, false},
        {"the master stopped", true, true, true, true},
    };
    std::unique_ptr<SubAgentCore> core;
    technology::ws::WebserverOptions options;
    options.sharedMemoryHeapSize = static_cast<uint32_t>(std::stoul(HEAP_SIZE));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The core of the previous round is attached to the old segment, so it goes first.
        // Removing the file then gives each case a fresh segment with no state from the one
        // before.
        core.reset();
        std::remove(tree_.segment().c_str());
        technology::ws::config::WebserverConfigurationHost master(
            nullptr, technology::ws::config::WebserverConfigurationHost::Role::MASTER);
        master.setSettings(options);
        master.attach(util::String(tree_.segment().c_str()));
        if (c.attached) {
            master.onMasterAttached();
            master.updated();  // as its start publishes its clock
        }
        if (c.settingsWritten) {
            // The flag is set first and updated() called after it, as it is the update that
            // publishes the configuration carrying it.
            master.setCaptureUnset(false);
            master.updated();
        }
        if (c.stopped) master.onMasterGone();
        // Created after the master has reached its state, so the configuration read during
        // construction is already the one to judge.
        core = create(technology::ws::TECHNOLOGY_APACHE_24);
        EXPECT_EQ(c.unset, core->getConfiguration()->isCaptureUnset());
        // Only the stopped master's case goes on to the counting: two uncaptured requests have to
        // appear as two skipped paths.
        if (!c.stopped) continue;
        core->countUncapturedRequest();
        core->countUncapturedRequest();
        // A master that reads the registration.
        master.onMasterAttached();
        core->sendSubAgentProperties();
        const std::string registration = nextReport();
        EXPECT_EQ("2", property(registration, "subagent.reports.skippedpaths")) << registration;
    }
}

// The module peer in the agent tree, run on a thread of its own until released.
class PeerRun {
public:
    // At least three arguments are needed: the command, the technology code and the mode. Further
    // ones go behind the fixed part. {"fork", "8", "2", "0"} becomes: peer, fork, tree path, 8, 2,
    // release file, 60, 0.
    PeerRun(const AgentTree& tree, std::vector<std::string> arguments) : release_(tree.file("release")) {
        std::vector<std::string> command = {QV_MODULE_PEER,
                                            arguments[0],
                                            tree.path(),
                                            arguments[1],
                                            arguments[2],
                                            release_,
                                            std::to_string(PEER_SECONDS)};
        command.insert(command.end(), arguments.begin() + 3, arguments.end());
        // Started in the constructor's body, when all members including result_ exist. The command
        // is captured by value because the local vector is gone before the thread ends.
        thread_ = std::thread([this, command] { result_ = testsupport::runChild(command, {}); });
    }
    // Also covers a test left early by a failed assertion: destroying a thread that is still
    // joinable would end the whole test program.
    ~PeerRun() { finish(); }
    // Can be called repeatedly: after the first call the thread is no longer joinable and the
    // stored result is returned. The release file is written before the join, since the peer runs
    // until it appears. result_ may be read only after the join, as the thread writes it.
    const testsupport::ChildResult& finish() {
        if (thread_.joinable()) {
            testsupport::writeWholeFile(release_, "");
            thread_.join();
        }
        return result_;
    }

private:
    std::string release_;
    std::thread thread_;
    testsupport::ChildResult result_;
};

TEST_F(SubAgentCoreTest, ModuleAttachesToThePublishedSegmentAndLogsEachConfiguration) {
    tree_.writeIni(receiver_.port());
    PeerRun peer(tree_, {"run", "7", "0"});
    // Mode 0: the module registers itself once the core exists.
    const std::string registration = nextReport(30000);
    // Waiting for the registration makes sure that the module is running before anything is
    // published, so the configuration reaches it through the segment while it runs.
    ASSERT_NE(std::string::npos, registration.find("sendSubAgentProperties")) << registration;
    const testsupport::ChildResult published = publish(tree_, 4711);
    ASSERT_EQ(0, published.exitStatus) << published.output;
    // Polls the log until a revision starting with a digit from 1 to 9 appears; a revision of 0
    // does not match. The peer is released only afterwards, since it might otherwise end before it
    // has seen the configuration.
    EXPECT_TRUE(testsupport::eventually([&] {
        return std::regex_search(tree_.log("modpeer"), std::regex("Revision \\.+ [1-9]"));
    })) << tree_.log("modpeer");
    const testsupport::ChildResult& result = peer.finish();
    EXPECT_EQ(0, result.exitStatus) << result.output;
    EXPECT_NE(std::string::npos, result.output.find("config 4711")) << result.output;
    EXPECT_NE(std::string::npos, tree_.log("modpeer").find("Synchronizing config data from shared memory"));
}

TEST_F(SubAgentCoreTest, ThreadsModeRegistersAtStartAndFiveToSixSecondsLater) {
    tree_.writeIni(receiver_.port());
    PeerRun peer(tree_, {"run", "8", "1"});
    const std::string first = nextReport(30000);
    // The times are taken on receipt in this process, so the measured gap includes delays of
    // scheduling on both sides.
    const auto firstAt = std::chrono::steady_clock::now();
    const std::string second = nextReport(30000);
    const auto secondAt = std::chrono::steady_clock::now();
    const testsupport::ChildResult& result = peer.finish();
    ASSERT_EQ(0, result.exitStatus) << result.output;
    ASSERT_NE(std::string::npos, first.find("sendSubAgentProperties")) << first;
    ASSERT_NE(std::string::npos, second.find("sendSubAgentProperties")) << second;
    // The schedule is a time bound: 5 to 6 seconds between the two, with room for a loaded
    // machine's scheduling on both sides.
    const auto gap = std::chrono::duration_cast<std::chrono::milliseconds>(secondAt - firstAt).count();
    // The nominal 5000 to 6000 ms are widened by 1000 below and 3000 above.
    EXPECT_GE(gap, 4000);
    EXPECT_LE(gap, 9000);
    const std::regex pidLine("pid ([0-9]+)");
    std::smatch match;
    ASSERT_TRUE(std::regex_search(result.output, match, pidLine)) << result.output;
    EXPECT_EQ(match[1].str(), property(first, "subagent.pid"));
    // The same start-up time in both reports shows that the second is a repeated registration and
    // not that of a core created anew.
    EXPECT_EQ(property(first, "agent.startuptime"), property(second, "agent.startuptime"));
    EXPECT_NE(std::string::npos, tree_.log("modpeer").find("using threads for communication to master"));
}

TEST_F(SubAgentCoreTest, TwoModuleProcessesHaveDifferentSlaveIds) {
    tree_.writeIni(receiver_.port());
    std::string slaves[2];
    // The processes run one after the other: the peer is finished and its thread joined before the
    // next round begins.
    for (std::string& slave : slaves) {
        PeerRun peer(tree_, {"run", "7", "0"});
        ASSERT_FALSE(nextReport(30000).empty());
        const testsupport::ChildResult& result = peer.finish();
        std::smatch match;
        ASSERT_TRUE(std::regex_search(result.output, match, std::regex("slave ([0-9a-f]+)"))) << result.output;
        slave = match[1].str();
        // The release file stays behind in the tree. Left there, it would release the next peer as
        // soon as that one started.
        unlink(tree_.file("release").c_str());
        // The id is printed in hexadecimal. Its upper half XORed with 7 is 0 exactly when that
        // half equals 7, the technology code the peer was given.
        EXPECT_EQ(0u, (std::stoull(slave, nullptr, 16) >> 32) ^ 7u) << slave;
    }
    EXPECT_NE(slaves[0], slaves[1]);
}

// The fields stay text, and an empty pid means that the output held no such line.
struct ForkLine {
    std::string pid;
    std::string fork;
    std::string random;
};

// Picks the line of one process, named by who, out of the peer's output. "child pid=12 fork=12
// random=ab" gives 12, 12 and ab.
ForkLine forkLine(const std::string& output, const char* who) {
    std::smatch match;
    ForkLine line;
    if (std::regex_search(output, match,
                          std::regex(std::string(who) + " pid=([0-9]+) fork=([0-9]+) random=([0-9a-f]+)"))) {
        line = {match[1].str(), match[2].str(), match[3].str()};
    }
    return line;
}

// A server forks its children while a thread of the parent writes the sub-agent's log and another
// formats times: every child writes its own line and ends, whatever the parent was in the middle
// of.
TEST_F(SubAgentCoreTest, ChildrenForkedWhileTheParentLogsCanLog) {
    SKIP_UNDER_SANITIZERS();
    tree_.writeIni(receiver_.port());
    std::unique_ptr<SubAgentCore> core = create(technology::ws::TECHNOLOGY_APACHE_24);
    util::Log* log = core->getLog();
    ASSERT_NE(nullptr, log);
    // Keeps the log's lock busy from a second thread. The destructor stops and joins the thread,
    // so the test can also leave through a failed assertion while it runs.
    struct Writer {
        explicit Writer(util::Log* log)
            : thread([this, log] {
                  while (!stop.load()) log->log(util::Log::INFO, "a line of the parent, written while it forks");
              }) {}
        ~Writer() {
            stop.store(true);
            thread.join();
        }
        std::atomic<bool> stop{false};
        // Declared after stop: members are initialized in order of declaration, and the thread
        // reads the flag as soon as it starts.
        std::thread thread;
    } writer(log);
    // A thread of the server that formats times: the C library's time functions take a lock that
    // a child forked meanwhile inherits held.
    struct Clock {
        Clock()
            : thread([this] {
                  // One fixed time is enough, since what counts is the lock taken inside
                  // localtime_r and not the result.
                  const time_t now = time(nullptr);
                  struct tm parts {};
                  while (!stop.load()) localtime_r(&now, &parts);
              }) {}
        ~Clock() {
            stop.store(true);
            thread.join();
        }
        std::atomic<bool> stop{false};
        // Last for the same reason as in Writer: the flag has to exist before the thread starts.
        std::thread thread;
    } clock;
    // Whether a fork falls into a moment when a lock is held is a matter of chance, so it is tried
    // a hundred times.
    for (int i = 0; i < 100; ++i) {
        const pid_t child = fork();
        ASSERT_NE(-1, child);
        // Only the forking thread exists in the child. The writer and the clock are gone there, so
        // a lock one of them held at the fork would have no thread left to release it.
        if (child == 0) {
            log->log(util::Log::INFO, "child %d", i);
            // Flushed explicitly, since _exit() runs no destructors that could write out what is
            // still buffered.
            log->flush();
            _exit(0);
        }
        int status = 0;
        // The bound turns a child stuck on a lock into a failed test instead of a hanging one.
        // Each child is waited for before the next fork.
        const bool ended = testsupport::childEndsWithin(child, status, std::chrono::seconds(10));
        ASSERT_TRUE(ended) << "child " << i << " did not end: a lock its log line takes was held at the fork";
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << i;
    }
}

TEST_F(SubAgentCoreTest, DelayedThreadsModeRegistersFromTheForkedChild) {
    SKIP_UNDER_THREAD_SANITIZER();
    tree_.writeIni(receiver_.port());
    // Technology 8 in mode 2, the delayed threads, with a further 0 for the fork command.
    PeerRun peer(tree_, {"fork", "8", "2", "0"});
    // The parent has no keepalive in this mode: the first registration is the child's.
    const std::string registration = nextReport(30000);
    const testsupport::ChildResult& result = peer.finish();
    ASSERT_EQ(0, result.exitStatus) << result.output;
    const ForkLine parent = forkLine(result.output, "parent");
    const ForkLine child = forkLine(result.output, "child");
    ASSERT_FALSE(parent.pid.empty()) << result.output;
    ASSERT_FALSE(child.pid.empty()) << result.output;
    // What each process reports as fork is its own pid. A child that had kept the parent's state
    // would show the parent's pid here.
    EXPECT_EQ(parent.pid, parent.fork);
    EXPECT_EQ(child.pid, child.fork);
    EXPECT_NE(parent.pid, child.pid);
    // A fork copies the state of a random generator, so equal values would mean that the child
    // continues the parent's sequence.
    EXPECT_NE(parent.random, child.random);
    EXPECT_EQ(child.pid, property(registration, "subagent.pid")) << registration;
}

TEST_F(SubAgentCoreTest, ThreadsModeRestartsTheKeepaliveInTheChild) {
    SKIP_UNDER_SANITIZERS();
    tree_.writeIni(receiver_.port());
    // Differs from the delayed case in the mode, 1 for threads, and in the last argument.
    PeerRun peer(tree_, {"fork", "8", "1", "1"});
    // The parent registers at start and 5 to 6 seconds later; the child's restarted thread
    // registers 5 to 6 seconds after the fork, under its own pid.
    std::vector<std::string> reports;
    std::string childPid;
    // Two limits end the collecting: four reports, or 30 seconds in all. The wait of 15 seconds
    // for a single report is well above the 6 seconds between registrations, so an empty answer
    // means that no more are coming.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline && reports.size() < 4) {
        const std::string report = nextReport(15000);
        if (report.empty()) break;
        reports.push_back(report);
    }
    const testsupport::ChildResult& result = peer.finish();
    ASSERT_EQ(0, result.exitStatus) << result.output;
    const ForkLine parent = forkLine(result.output, "parent");
    const ForkLine child = forkLine(result.output, "child");
    ASSERT_FALSE(child.pid.empty()) << result.output;
    // Reports are told apart by the pid they carry, because those of parent and child may arrive
    // in either order.
    int fromChild = 0;
    int fromParent = 0;
    for (const std::string& report : reports) {
        if (property(report, "subagent.pid") == child.pid) ++fromChild;
        if (property(report, "subagent.pid") == parent.pid) ++fromParent;
    }
    // Lower bounds, as the four reports may be split differently between the two processes. One
    // from the child proves its restarted thread; two from the parent show that its own schedule
    // went on after the fork.
    EXPECT_GE(fromChild, 1) << result.output;
    EXPECT_GE(fromParent, 2) << result.output;
    EXPECT_NE(parent.random, child.random);
}

}  // namespace
