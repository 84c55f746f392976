// The master's configuration: "parentpid" and "pipe" beside the agent options, web-server debug
// flags given as agent debug options reaching the web-server flag word (and only those), and the
// log creator's settings and file.
#include <gtest/gtest.h>

#include <string>

#include "agent/config/ConfigNode.h"
#include "support/base/ScratchDirectory.h"
#include "technology/webserver/foundation/WebserverDebugFlags.h"
#include "util/Log.h"
#include "util/Properties.h"
#include "wsmaster/LogCreator.h"
#include "wsmaster/WebserverAgentConfiguration.h"

namespace {

using agent::wsmaster::WebserverAgentConfiguration;
using technology::ws::WebserverDebugFlags;

// The web-server flag word is reached through static functions of WebserverDebugFlags, so it
// belongs to the process and not to a configuration object. Resetting it before and after each
// test keeps a flag switched on in one test from leaking into the next, whichever order they run
// in.
class WebserverFlagsTest : public ::testing::Test {
protected:
    void SetUp() override { WebserverDebugFlags::reset(); }
    void TearDown() override { WebserverDebugFlags::reset(); }

    WebserverAgentConfiguration configuration{nullptr};
};

// Each row passes one name and value through setOption and then looks at both flag stores. Names
// match in any case and so does the value true; "yes" leaves the flag off although the name is
// still accepted, so the result reports a known name, not a flag switched on.
TEST_F(WebserverFlagsTest, WebserverFlagNamesSwitchTheWordOthersTheAgentFlags) {
    struct Case {
        const char* name;
        const char* value;
        bool module;  // the web-server flag 0x20 afterwards
        bool events;  // the agent flag debugEventsNative afterwards
    } cases[] = {
        {"debugmoduleNative", "true", true, false},
        {"DEBUGMODULENATIVE", "True", true, false},
        {"debugmodulenative", "TRUE", true, false},
        {"debugmodulenative", "yes", false, false},
        {"debugEventsNative", "true", false, true},
        // Not a "debug" name: always the agent's (which refuses it).
        {"moduleNative", "true", false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + "=" + c.value);
        WebserverDebugFlags::reset();
        agent::DebugFlags* flags = configuration.getDebugFlags();
        // The same configuration serves all rows and the reset above covers only the web-server
        // word. Without this line the true set by the debugEventsNative row would still stand in
        // the moduleNative row, which expects false.
        flags->debugEventsNative.set(false);
        const bool known = flags->setOption(c.name, c.value, false);
        EXPECT_EQ(WebserverDebugFlags::isSet(WebserverDebugFlags::DEBUG_MODULE), c.module);
        EXPECT_EQ(flags->debugEventsNative.get(), c.events);
        EXPECT_EQ(known, std::string(c.name) != "moduleNative");
    }
    // No row names this flag, and the last row's option was refused after a reset, so a reset word
    // is not simply zero.
    EXPECT_TRUE(WebserverDebugFlags::isSet(WebserverDebugFlags::DEBUG_ENABLE_SUBAGENT_DEREGISTRATION));
}

TEST_F(WebserverFlagsTest, ParentPidAndPipeAreOptionsWithTheirDefaults) {
    EXPECT_EQ(configuration.getParentPid(), 0);
    EXPECT_EQ(configuration.getPipe(), -1);
    util::Properties none(nullptr, false);
    none.put("agentname", "ws");
    configuration.applyOptions(none, false);
    EXPECT_EQ(configuration.getParentPid(), 0);
    EXPECT_EQ(configuration.getPipe(), -1);

    // A second object, so that the values read below can come only from the options given here.
    WebserverAgentConfiguration given(nullptr);
    util::Properties options(nullptr, false);
    options.put("parentpid", "4242");
    options.put("pipe", "7");
    // This flag takes the route through applyOptions instead of a direct setOption call, and must
    // end in the same static word.
    options.put("debugmoduleNative", "true");
    given.applyOptions(options, false);
    EXPECT_EQ(given.getParentPid(), 4242);
    EXPECT_EQ(given.getPipe(), 7);
    EXPECT_TRUE(WebserverDebugFlags::isSet(WebserverDebugFlags::DEBUG_MODULE));
}

// --- log creator -----------------------------------------------------------------------------------

TEST(LogCreatorTest, SettingsWithTheirDefaultsAndFallbackDirectory) {
    // The directory falls back to the agent path with its last two parts replaced by "log":
    // "C:/a/b/c" gives "C:/a/log", and an empty path gives an empty directory. Sizes use binary
    // units: "2mib" is 2 * 1048576 = 2097152, while "10 kib" is 10240 and is raised to 65536.
    // Levels may be names or numbers.
    struct Case {
        const char* name;
        const char* size;  // null: absent
        const char* level;
        const char* path;
        const char* console;
        const char* agentPath;
        uint64_t expectedSize;
        int32_t expectedLevel;
        const char* expectedDirectory;
        int32_t expectedConsole;
    } cases[] = {
        {"defaults", nullptr, nullptr, nullptr, nullptr, "C:/a/b/c", 10485760, 4, "C:/a/log", 8},
        {"small size raised", "10 kib", "fine", "/var/log/qv", "warning", "/x/y/z", 65536, 2, "/var/log/qv", 5},
        {"mib", "2mib", "7", nullptr, nullptr, "", 2097152, 7, "", 8},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        agent::config::ConfigNode root;
        if (c.size != nullptr) root.addChild("logfilesize", c.size);
        if (c.level != nullptr) root.addChild("loglevel", c.level);
        if (c.path != nullptr) root.addChild("logfilepath", c.path);
        if (c.console != nullptr) root.addChild("consoleloglevel", c.console);
        agent::wsmaster::LogCreatorImpl creator("qvwsagent.exe");
        EXPECT_FALSE(creator.isConfigured());
        // Starts with a value no row expects, so the row with an empty directory shows that
        // readSettings assigned it and did not just leave it alone.
        util::String directory("unset");
        creator.readSettings(&root, c.agentPath, directory);
        // Holds for the first row too, where the root has no children: defaults count as
        // configured.
        EXPECT_TRUE(creator.isConfigured());
        EXPECT_EQ(creator.getSizeLimit(), c.expectedSize);
        EXPECT_EQ(creator.getFileLevel(), c.expectedLevel);
        EXPECT_EQ(creator.getConsoleLevel(), c.expectedConsole);
        EXPECT_STREQ(directory.c_str(), c.expectedDirectory);
    }
}

TEST(LogCreatorTest, OpensTheMastersFileInTheConfiguredDirectory) {
    testsupport::ScratchDirectory scratch("qvwslog");
    agent::config::ConfigNode root;
    root.addChild("logfilepath", scratch.path().c_str());
    root.addChild("loglevel", "fine");
    agent::wsmaster::LogCreatorImpl creator("qvwsagent.exe");
    util::String directory;
    // With an empty agent path there is no fallback, so the directory can only come from
    // logfilepath.
    creator.readSettings(&root, "", directory);
    // The caller owns the log that createLog returns.
    std::unique_ptr<util::Log> log(creator.createLog());
    EXPECT_EQ(log->getOrigin(), util::Log::ORIGIN_NATIVE);
    EXPECT_EQ(log->getConsoleLevel(), 8);
    EXPECT_EQ(log->getFlags(), util::Log::FLAG_MICROS | util::Log::FLAG_PID | util::Log::FLAG_TID);
    creator.openLog(*log);
    EXPECT_EQ(log->getFileLevel(), util::Log::FINE);
    // Logged at exactly the configured file level, which must let it through.
    log->log(util::Log::FINE, "master log line");
    // The file is read back by name below while the log is still open, so buffered text has to be
    // written out first.
    log->flush();
    // The log numbers the files it rotates through after the name it was given.
    EXPECT_EQ(std::string(log->getConfiguredFileName().c_str()), scratch.file("qv_qvwsagent.exe.log"));
    const std::string text = testsupport::readWholeFile(log->getFileName().c_str());
    EXPECT_NE(text.find("master log line"), std::string::npos) << log->getFileName().c_str();
}

}  // namespace
