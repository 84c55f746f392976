// The .NET agent's configuration: its options from the option text and the environment, the
// managed agent's settings held back until the managed agent registers and then replayed to it,
// and the detection of ASP.NET worker processes from the command line.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "agent/DebugFlags.h"
#include "platform/ProcessSelf.h"
#include "platform/StateFiles.h"
#include "support/base/LogCapture.h"
#include "support/base/ScopedVariable.h"
#include "support/base/ScratchDirectory.h"
#include "technology/runtimes/dotnet/DotNetAgentOptions.h"
#include "technology/runtimes/dotnet/DotNetConfiguration.h"
#include "technology/runtimes/dotnet/DotNetDebugFlags.h"
#include "technology/runtimes/dotnet/DotNetEnvironment.h"
#include "technology/runtimes/dotnet/ManagedAgentPublisher.h"

namespace {

using testsupport::ScopedVariable;

using technology::dotnet::DotNetAgentOptions;
using technology::dotnet::DotNetConfiguration;
using technology::dotnet::DotNetDebugFlags;
using technology::dotnet::DotNetEnvironment;

// What the managed agent was given, in order: name, value, whether as a debug flag.
class RecordingPublisher : public technology::dotnet::ManagedAgentPublisher {
public:
    using Setting = std::tuple<std::string, std::string, bool>;

    // Records the setting before answering, so a setting refused through accept still shows up in
    // published. A test that wants to see only what one call sends has to clear the list first.
    bool publishSetting(const char* name, const char* value, bool debugFlag) override {
        published.emplace_back(name, value, debugFlag);
        return accept;
    }

    std::vector<Setting> published;
    // The answer given to later calls. Setting it to false plays a managed agent that refuses a
    // setting.
    bool accept = true;
};

std::string propertyOf(const agent::BaseAgentOptions* options, const char* name) {
    return options->getProperties().getStringCopy(name, "<none>").c_str();
}

// Hands the arguments over as a count and a pointer array, the way a parsed command line arrives.
// An empty vector gives a count of 0, and data() may then be null.
void applyArguments(DotNetConfiguration& config, const std::vector<const char*>& arguments) {
    config.parseOptions(static_cast<int32_t>(arguments.size()), arguments.data(), true);
}

// One configuration to build and inspect. The environment is put in place first, then the
// configuration is constructed, the arguments are parsed and check looks at the result.
struct OptionRow {
    const char* name;
    std::vector<const char*> arguments;
    std::vector<std::pair<const char*, const char*>> environment;
    std::function<void(DotNetConfiguration&)> check;
};

TEST(DotNetConfigurationTest, OptionTable) {
    const OptionRow rows[] = {
        {"defaults",
         {},
         {},
         [](DotNetConfiguration& c) {
             EXPECT_FALSE(c.isActive());
             EXPECT_TRUE(c.isKeepDllInMemory());
             EXPECT_STREQ("", c.getExec().c_str());
             EXPECT_STREQ("", c.getPath().c_str());
             EXPECT_STREQ("", c.getCmdline().c_str());
             EXPECT_STREQ("", c.getExcludedAssemblies().c_str());
             // The casts give null for a plain base object as well as for a null pointer, so they
             // show that the configuration holds the .NET kinds of both sets.
             EXPECT_NE(nullptr, dynamic_cast<DotNetDebugFlags*>(c.getDebugFlags()));
             EXPECT_NE(nullptr, dynamic_cast<DotNetAgentOptions*>(c.getAgentOptions()));
         }},
        {"texts from the option text",
         {"exec=app.exe", "path=C:\\apps", "cmdline=app.exe -x", "excludedassemblies=a.dll;b.dll"},
         {},
         [](DotNetConfiguration& c) {
             EXPECT_STREQ("app.exe", c.getExec().c_str());
             EXPECT_STREQ("C:\\apps", c.getPath().c_str());
             EXPECT_STREQ("app.exe -x", c.getCmdline().c_str());
             EXPECT_STREQ("a.dll;b.dll", c.getExcludedAssemblies().c_str());
         }},
        {"booleans from the environment",
         {},
         {{"QV_AGENTACTIVE", "true"}, {"QV_KEEPDLLINMEMORY", "false"}, {"QV_EXCLUDEDASSEMBLIES", "x.dll"}},
         [](DotNetConfiguration& c) {
             // Both booleans are given the opposite of their default (inactive, DLL kept), so a
             // variable that was not read would fail the check.
             EXPECT_TRUE(c.isActive());
             EXPECT_FALSE(c.isKeepDllInMemory());
             EXPECT_STREQ("x.dll", c.getExcludedAssemblies().c_str());
         }},
        {"forwarded options from the option text",
         {"adonetstringcachemaxentries=10", "adonetstringcachemaxbytes=11", "loggingmessagestringcachemaxentries=12",
          "loggingmessagestringcachemaxbytes=13", "loggingloggernamestringcachemaxentries=14",
          "loggingloggernamestringcachemaxbytes=15", "webrequeststringcachemaxentries=16",
          "webrequeststringcachemaxbytes=17", "autosensorwatchdogratems=18", "disablesecuritylogging=true"},
         {},
         [](DotNetConfiguration& c) {
             // The numbers 10 to 18 are all different, so two options stored under each other's
             // property would be noticed.
             const agent::BaseAgentOptions* options = c.getAgentOptions();
             EXPECT_EQ("10", propertyOf(options, "optionAdoStringCacheMaxEntriesDotnet"));
             EXPECT_EQ("11", propertyOf(options, "optionAdoStringCacheMaxBytesDotnet"));
             EXPECT_EQ("12", propertyOf(options, "optionLoggingMessageStringCacheMaxEntriesDotnet"));
             EXPECT_EQ("13", propertyOf(options, "optionLoggingMessageStringCacheMaxBytesDotnet"));
             EXPECT_EQ("14", propertyOf(options, "optionLoggingLoggerNameStringCacheMaxEntriesDotnet"));
             EXPECT_EQ("15", propertyOf(options, "optionLoggingLoggerNameStringCacheMaxBytesDotnet"));
             EXPECT_EQ("16", propertyOf(options, "optionWebrequestStringCacheMaxEntriesDotnet"));
             EXPECT_EQ("17", propertyOf(options, "optionWebrequestStringCacheMaxBytesDotnet"));
             EXPECT_EQ("18", propertyOf(options, "optionAutoSensorWatchDogRateMsDotnet"));
             // This option is stored among the debug flags although it is written like the others.
             // The next check makes sure that it does not land in the agent options too.
             EXPECT_EQ("true", propertyOf(c.getDebugFlags(), "debugDisableSecurityLoggingDotnet"));
             EXPECT_EQ("<none>", propertyOf(options, "debugDisableSecurityLoggingDotnet"));
         }},
        {"web-request variables are spelled without the G",
         {},
         {{"QV_WEBREQUESTSTRINCACHEMAXENTRIES", "500"},
          {"QV_WEBREQUESTSTRINGCACHEMAXBYTES", "600"},
          {"QV_ADOSTRINGCACHEMAXENTRIES", "7"}},
         [](DotNetConfiguration& c) {
             const agent::BaseAgentOptions* options = c.getAgentOptions();
             // The variable for the entries is read as STRINCACHE. The one for the bytes is set
             // here with the G, which is not a name the configuration looks for, so its property
             // stays absent. Changing the spelling in the configuration would break setups that
             // use the present names.
             EXPECT_EQ("500", propertyOf(options, "optionWebrequestStringCacheMaxEntriesDotnet"));
             EXPECT_EQ("<none>", propertyOf(options, "optionWebrequestStringCacheMaxBytesDotnet"));
             EXPECT_EQ("7", propertyOf(options, "optionAdoStringCacheMaxEntriesDotnet"));
         }},
        {"forwarded options have no default",
         {},
         {},
         [](DotNetConfiguration& c) {
             // An option nobody set is absent rather than stored with a default value, so the
             // managed agent is not sent a value that nobody chose.
             EXPECT_EQ("<none>", propertyOf(c.getAgentOptions(), "optionAutoSensorWatchDogRateMsDotnet"));
             EXPECT_EQ("<none>", propertyOf(c.getDebugFlags(), "debugDisableSecurityLoggingDotnet"));
         }},
        {"native debug flags take effect at once",
         {"debugCLRProfilerNative=true", "debugMetaDataDeltaNative=TRUE"},
         {},
         [](DotNetConfiguration& c) {
             // The value is accepted in either case, as "true" and "TRUE" show. Native flags are
             // read from fields of the flags object and not from the property set, and the two
             // that were not given stay false.
             EXPECT_TRUE(c.getDebugFlags()->debugCLRProfilerNative);
             EXPECT_TRUE(c.getDebugFlags()->debugMetaDataDeltaNative);
             EXPECT_FALSE(c.getDebugFlags()->debugDisablePublicKeyFixNative);
             EXPECT_FALSE(c.getDebugFlags()->debugDisableModuleRefFixNative);
         }},
    };
    const char* variables[] = {"QV_AGENTACTIVE",
                               "QV_KEEPDLLINMEMORY",
                               "QV_EXCLUDEDASSEMBLIES",
                               "QV_WEBREQUESTSTRINCACHEMAXENTRIES",
                               "QV_WEBREQUESTSTRINGCACHEMAXBYTES",
                               "QV_WEBREQUESTSTRINCACHEMAXBYTES",
                               "QV_ADOSTRINGCACHEMAXENTRIES"};
    for (const OptionRow& row : rows) {
        SCOPED_TRACE(row.name);
        std::vector<std::unique_ptr<ScopedVariable>> environment;
        for (const char* name : variables) environment.push_back(std::make_unique<ScopedVariable>(name, nullptr));
        // Has to follow the clearing: QV_AGENTACTIVE, for example, is first removed and then set
        // to "true" for its row.
        for (const auto& [name, value] : row.environment) {
            environment.push_back(std::make_unique<ScopedVariable>(name, value));
        }
        RecordingPublisher publisher;
        DotNetConfiguration config(nullptr, "dotnet", &publisher);
        applyArguments(config, row.arguments);
        row.check(config);
        // Holds for the rows with forwarded options too, because parsing stores them without
        // sending them.
        EXPECT_TRUE(publisher.published.empty());
    }
}

// Follows the settings through three stages: parsed but held back, replayed when both sets are
// applied, and sent directly afterwards.
TEST(DotNetConfigurationTest, ManagedAgentSettingsAreReplayedWhenItRegisters) {
    testsupport::LogCapture log;
    // Declared before config, which is given its address, so that it is destroyed after it.
    RecordingPublisher publisher;
    DotNetConfiguration config(log.get(), "dotnet", &publisher);
    // Mixes names that differ in their ending. debugSomethingDotnet is kept although it is no
    // listed option, debugNoSuchFlag is rejected with a log line, and optionPlain must not turn up
    // in the replay.
    applyArguments(config, {"webrequeststringcachemaxentries=500", "disablesecuritylogging=true",
                            "debugSomethingDotnet=yes", "debugNoSuchFlag=true", "optionPlain=1"});
    EXPECT_TRUE(log.contains("[AgentOptions] Invalid debug flag: debugNoSuchFlag"));
    EXPECT_EQ("<none>", propertyOf(config.getDebugFlags(), "debugNoSuchFlag"));
    EXPECT_EQ("yes", propertyOf(config.getDebugFlags(), "debugSomethingDotnet"));
    ASSERT_TRUE(publisher.published.empty());

    // The managed agent registers: both sets are applied and replay what they hold.
    config.getAgentOptions()->applyDefaults(false);
    config.getDebugFlags()->applyDefaults(false);
    // The third value tells the sets apart: false for an agent option, true for a debug flag.
    // optionPlain is left out because it is not a managed-agent setting.
    std::vector<RecordingPublisher::Setting> expected = {
        {"optionWebrequestStringCacheMaxEntriesDotnet", "500", false},
        {"debugDisableSecurityLoggingDotnet", "true", true},
        {"debugSomethingDotnet", "yes", true},
    };
    std::vector<RecordingPublisher::Setting> published = publisher.published;
    // Sorting both lists makes the comparison independent of the replay order, while a missing,
    // extra or repeated setting still fails it.
    std::sort(published.begin(), published.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(expected, published);

    // From now on a managed-agent setting goes out at once; one it refuses is not kept.
    publisher.published.clear();
    EXPECT_TRUE(config.getAgentOptions()->setDebugOption("optionLaterDotnet", "3"));
    // The list was emptied just before, so equality also shows that the earlier settings are not
    // sent again.
    EXPECT_EQ((std::vector<RecordingPublisher::Setting>{{"optionLaterDotnet", "3", false}}), publisher.published);
    EXPECT_EQ("3", propertyOf(config.getAgentOptions(), "optionLaterDotnet"));
    publisher.accept = false;
    config.getDebugFlags()->setDebugOption("debugRefusedDotnet", "true");
    EXPECT_EQ("<none>", propertyOf(config.getDebugFlags(), "debugRefusedDotnet"));
    // Native flags stay native.
    publisher.published.clear();
    config.getDebugFlags()->setDebugOption("debugCLRProfilerNative", "true");
    EXPECT_TRUE(config.getDebugFlags()->debugCLRProfilerNative);
    EXPECT_TRUE(publisher.published.empty());
}

struct EnvironmentRow {
    // Becomes part of the test's name, so it must be unique among the rows and use only characters
    // that GoogleTest allows there, which rules out blanks.
    const char* name;
    const char* commandLine;
    // 10 for both worker processes, aspnet_wp.exe and w3wp.exe, and 0 when neither is recognized.
    int32_t server;
    // 5 for aspnet_wp.exe only; w3wp.exe leaves both version numbers at 0.
    int32_t major;
    int32_t minor;
    const char* node;  // null: none
};

class DotNetEnvironmentTest : public ::testing::TestWithParam<EnvironmentRow> {};

TEST_P(DotNetEnvironmentTest, DetectsAspNetWorkerProcesses) {
    const EnvironmentRow& row = GetParam();
    DotNetEnvironment environment(nullptr);
    environment.setCommandLine(row.commandLine);
    // Must come before the getters, which report what this call found. An unrecognized program
    // also returns 0, so the status alone does not say whether a server was detected.
    ASSERT_EQ(0, environment.checkEnvironment());
    EXPECT_EQ(row.server, environment.getAppServer());
    EXPECT_EQ(row.major, environment.getMajorVersion());
    EXPECT_EQ(row.minor, environment.getMinorVersion());
    if (row.node == nullptr) {
        EXPECT_EQ(nullptr, environment.getNodeName());
    } else {
        ASSERT_NE(nullptr, environment.getNodeName());
        EXPECT_STREQ(row.node, environment.getNodeName());
    }
}

// The pool name follows -ap. Quotes are removed and blanks inside them kept, giving My Pool, while
// a bare name starts after any number of blanks and ends at the next one, giving Shop. An -ap with
// nothing or only blanks behind it yields no node name instead of an empty one. Program names are
// matched by exact case, so W3WP.EXE is not detected.
INSTANTIATE_TEST_SUITE_P(
    CommandLines, DotNetEnvironmentTest,
    ::testing::Values(EnvironmentRow{"AspNetWp", "C:\\WINDOWS\\Microsoft.NET\\aspnet_wp.exe -x", 10, 5, 0, nullptr},
                      EnvironmentRow{"W3wpQuotedPool",
                                     "c:\\windows\\system32\\inetsrv\\w3wp.exe -ap \"DefaultAppPool\" -v \"v4.0\"", 10,
                                     0, 0, "DefaultAppPool"},
                      EnvironmentRow{"W3wpPoolWithBlank", "w3wp.exe -ap \"My Pool\" -h x", 10, 0, 0, "My Pool"},
                      EnvironmentRow{"W3wpBarePoolAfterBlanks", "w3wp.exe -ap    Shop -a y", 10, 0, 0, "Shop"},
                      EnvironmentRow{"W3wpWithoutPool", "w3wp.exe -h config", 10, 0, 0, nullptr},
                      EnvironmentRow{"W3wpEndingInOption", "w3wp.exe -ap", 10, 0, 0, nullptr},
                      EnvironmentRow{"W3wpOptionThenBlanksOnly", "w3wp.exe -ap   ", 10, 0, 0, nullptr},
                      EnvironmentRow{"CaseMatters", "W3WP.EXE -ap Pool", 0, 0, 0, nullptr},
                      EnvironmentRow{"OtherProgram", "dotnet app.dll", 0, 0, 0, nullptr}),
    [](const ::testing::TestParamInfo<EnvironmentRow>& info) { return info.param.name; });

TEST(DotNetEnvironmentSeamTest, ReadsTheCommandLineThroughThePlatformLayer) {
    testsupport::ScratchDirectory root("qvcmdline");
    // The length is given because the text contains NUL bytes, at which a plain conversion would
    // stop after w3wp.exe. It is 9 + 4 + 17 = 30, counting each argument with its NUL and the pool
    // name with its quotes.
    const std::string arguments("w3wp.exe\0-ap\0\"DefaultAppPool\"\0", 30);
    const std::string directory = root.file("proc/self");
    ASSERT_TRUE(platform::files::makeDirectories(directory));
    ASSERT_TRUE(testsupport::writeWholeFile(directory + "/cmdline", arguments));
    // Reads below the scratch directory instead of the real root, so proc/self/cmdline is the file
    // just written.
    platform::ProcessSelfSource source(root.path() + "/");
    platform::ProcessSelfSource::setCurrent(&source);
    DotNetEnvironment environment(nullptr);
    const apr_status_t status = environment.checkEnvironment();
    // Reset before the first assertion on the result: a failing ASSERT leaves the function, and
    // the platform layer would keep a pointer to a destroyed source.
    platform::ProcessSelfSource::setCurrent(nullptr);
    ASSERT_EQ(0, status);
    EXPECT_EQ(10, environment.getAppServer());
    ASSERT_NE(nullptr, environment.getNodeName());
    EXPECT_STREQ("DefaultAppPool", environment.getNodeName());

    // No command line at all: a warning, nothing detected.
    testsupport::ScratchDirectory empty("qvcmdline");
    // The directory is empty, so there is no cmdline file to read.
    platform::ProcessSelfSource none(empty.path() + "/");
    platform::ProcessSelfSource::setCurrent(&none);
    testsupport::LogCapture log;
    DotNetEnvironment bare(log.get());
    const apr_status_t bareStatus = bare.checkEnvironment();
    platform::ProcessSelfSource::setCurrent(nullptr);
    // A missing command line is not an error for the caller; it shows only in the log and in the
    // server staying 0.
    EXPECT_EQ(0, bareStatus);
    EXPECT_EQ(0, bare.getAppServer());
    EXPECT_TRUE(log.contains("Could not retrieve command line"));
}

}  // namespace
