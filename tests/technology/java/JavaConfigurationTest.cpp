// The Java agent's configuration: the option string's items and warnings, the Java options, the
// log-path rule and the "Java" options and flags held back until the Java side is applied.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "agent/DebugFlags.h"
#include "support/java/TestJavaAgent.h"
#include "technology/java/JavaAgentOptions.h"
#include "technology/java/JavaConfiguration.h"
#include "technology/java/JavaDebugFlags.h"
#include "util/AprPool.h"
#include "util/Properties.h"

namespace {

using technology::java::JavaAgentOptions;
using technology::java::JavaConfiguration;
using technology::java::JavaDebugFlags;
using testsupport::TestJavaAgent;

JavaConfiguration& configOf(TestJavaAgent& agent) { return *agent.getJavaConfiguration(); }

std::string propertyOf(const agent::BaseAgentOptions* options, const char* name) {
    return options->getProperties().getStringCopy(name, "<none>").c_str();
}

TEST(JavaConfigurationTest, DefaultsAndTimers) {
    TestJavaAgent agent;
    JavaConfiguration& config = configOf(agent);
    EXPECT_TRUE(config.isExcludeClasses());
    EXPECT_TRUE(config.isTrackExcludedClasses());
    EXPECT_FALSE(config.isAgentDefinedCheck());
    EXPECT_FALSE(config.isRedefinitionAvailable());
    EXPECT_EQ(JavaConfiguration::AUTO, config.getClassUnloading());
    EXPECT_EQ(JavaConfiguration::AUTO, config.getGcTimes());
    EXPECT_EQ(JavaConfiguration::AUTO, config.getThreadDumpSuspension());
    // This 0 is also the default that the overflow row of OptionStringTable expects in its warning
    // and in the getter afterwards.
    EXPECT_EQ(0, config.getTransformationTotalWarning());
    EXPECT_STREQ("", config.getLogPath());
    EXPECT_TRUE(config.isDisablePerformanceCounters());
    EXPECT_EQ(1333, config.getTransformationSamples());
    EXPECT_EQ(60, config.getTransformationMaxAverageWait());
    // A plain pointer comparison would not show the concrete type. The later tests use static_cast
    // on these two getters and rely on the types checked here.
    EXPECT_NE(nullptr, dynamic_cast<JavaDebugFlags*>(config.getDebugFlags()));
    EXPECT_NE(nullptr, dynamic_cast<JavaAgentOptions*>(config.getAgentOptions()));

    // The Java timer is appended behind other timers, so more than one entry is required. The
    // assertion also guards size() - 1, which would wrap around on an empty list.
    util::ArrayList<agent::TimerParameter> timers = config.getTimerOptions();
    ASSERT_GT(timers.size(), 1u);
    const agent::TimerParameter& last = timers[timers.size() - 1];
    EXPECT_STREQ("java", last.name.c_str());
    EXPECT_EQ(8, last.kind);
    EXPECT_FALSE(last.takesArgument);
    // The option takes the timer by its name, and the kind that comes back is the one listed
    // above: "java" gives 8.
    EXPECT_TRUE(config.parseOptionString("hirestimer=java"));
    EXPECT_EQ(8, config.getTimerKind());
}

// One option string with its expected effects. A null check means that the row has no
// configuration value to look at, just the log.
struct OptionRow {
    const char* name;
    const char* options;
    // An empty list still tests something: the loop over general phrases then requires that none
    // of them was logged.
    std::vector<std::string> warnings;  // each logged once
    std::function<void(JavaConfiguration&)> check;
};

TEST(JavaConfigurationTest, OptionStringTable) {
    const OptionRow rows[] = {
        {"empty items", "a,,gctimes=yes",
         {"missing argument for option 'a' - ignoring", "empty option - ignoring"},
         [](JavaConfiguration& c) { EXPECT_EQ(JavaConfiguration::YES, c.getGcTimes()); }},
        {"a=b=c uses the first value", "gctimes=no=yes",
         {"too many arguments for option 'gctimes=no=yes' - using first only"},
         [](JavaConfiguration& c) { EXPECT_EQ(JavaConfiguration::NO, c.getGcTimes()); }},
        {"blanks around keys and values", "  excludeclasses = false ,\ttmtimeout= 250 ",
         {},
         [](JavaConfiguration& c) {
             EXPECT_FALSE(c.isExcludeClasses());
             // The blanks are trimmed before the number is parsed and multiplied by 1000, so
             // "tmtimeout= 250 " gives 250000.
             EXPECT_EQ(250000, c.getTransformationTotalWarning());
         }},
        {"k= keeps the default", "gctimes=",
         {"empty argument for option 'gctimes' - ignoring"},
         [](JavaConfiguration& c) { EXPECT_EQ(JavaConfiguration::AUTO, c.getGcTimes()); }},
        {"=v", "=yes", {"empty key for option '=yes' - ignoring"}, nullptr},
        {"time-outs in microseconds", "tmtimeout=250,rttimeout=7",
         {},
         [](JavaConfiguration& c) {
             // Both arguments are multiplied by 1000: 250 becomes 250000 and 7 becomes 7000. That
             // factor leaves no room for the argument of the next row, which is already the
             // largest signed 64-bit number.
             EXPECT_EQ(250000, c.getTransformationTotalWarning());
             EXPECT_EQ(7000, c.getTransformationRoundtripWarning());
         }},
        {"time-out overflow keeps the default", "tmtimeout=9223372036854775807",
         {"overflow parsing argument '9223372036854775807' for option 'tmtimeout' - using default '0'"},
         [](JavaConfiguration& c) { EXPECT_EQ(0, c.getTransformationTotalWarning()); }},
        {"bool that does not parse", "excludeclasses=maybe",
         {"invalid argument 'maybe' for option 'excludeclasses' - using default 'true'"},
         [](JavaConfiguration& c) { EXPECT_TRUE(c.isExcludeClasses()); }},
        {"tri-state that does not parse", "threaddumpsuspendthreads=often",
         {"invalid argument 'often' for option 'threaddumpsuspendthreads' - using default 'auto'"},
         [](JavaConfiguration& c) { EXPECT_EQ(JavaConfiguration::AUTO, c.getThreadDumpSuspension()); }},
        {"second key of class unloading", "trackclassunloading=no",
         {},
         [](JavaConfiguration& c) { EXPECT_EQ(JavaConfiguration::NO, c.getClassUnloading()); }},
        {"a later item replaces an earlier one", "gctimes=yes,gctimes=no",
         {},
         [](JavaConfiguration& c) { EXPECT_EQ(JavaConfiguration::NO, c.getGcTimes()); }},
        {"booleans", "agentdefinedcheck=true,preallocateheap=yes,defineagentonload=true,forceenableppng=yes,"
                     "usebootstraploader=true,guardmethods=yes,enablejvmpi=true,trackexcludedclasses=no,"
                     "disablecputimeworkaround=yes",
         {},
         [](JavaConfiguration& c) {
             // The row mixes "true" and "yes", which count alike. Two names differ between option
             // and getter: forceenableppng is read by isForceEnableAutoSensors,
             // disablecputimeworkaround by isCpuTimeWorkaroundDisabled. trackexcludedclasses is
             // set to "no" because its default is true and "yes" would show nothing.
             EXPECT_TRUE(c.isAgentDefinedCheck());
             EXPECT_TRUE(c.isPreallocateHeap());
             EXPECT_TRUE(c.isDefineAgentOnLoad());
             EXPECT_TRUE(c.isForceEnableAutoSensors());
             EXPECT_TRUE(c.isUseBootstrapLoader());
             EXPECT_TRUE(c.isGuardMethods());
             EXPECT_TRUE(c.isEnableJvmpi());
             EXPECT_FALSE(c.isTrackExcludedClasses());
             EXPECT_TRUE(c.isCpuTimeWorkaroundDisabled());
         }},
        {"forwarded options become Java agent options", "browsemaxitems=12,browsemaxdata=3,disableorbinterceptor=true",
         {},
         [](JavaConfiguration& c) {
             // These items have no configuration getter here. They are stored with the agent
             // options under a longer name ending in "Java", with the value still as text.
             EXPECT_EQ("12", propertyOf(c.getAgentOptions(), "optionBrowseMaxItemsJava"));
             EXPECT_EQ("3", propertyOf(c.getAgentOptions(), "optionBrowseMaxDataJava"));
             EXPECT_EQ("true", propertyOf(c.getAgentOptions(), "optionDisableOrbInterceptorJava"));
         }},
        {"a native debug flag takes effect at once", "debugJavaAgentNative=true",
         {},
         [](JavaConfiguration& c) { EXPECT_TRUE(c.getDebugFlags()->debugJavaAgentNative); }},
        {"a Java debug flag is held", "debugSomethingJava=true",
         {},
         [](JavaConfiguration& c) { EXPECT_EQ("true", propertyOf(c.getDebugFlags(), "debugSomethingJava")); }},
        {"an unknown native debug flag", "debugNoSuchNative=true",
         {"[AgentOptions] Invalid debug flag: debugNoSuchNative"},
         nullptr},
        {"no options at all", nullptr, {}, nullptr},
    };
    for (const OptionRow& row : rows) {
        SCOPED_TRACE(row.name);
        // A new agent for each row keeps the log and the option values of one row out of the next;
        // otherwise the once-only check would count old warnings.
        TestJavaAgent agent;
        JavaConfiguration& config = configOf(agent);
        // A malformed item is logged and skipped without failing the parse, so true is expected
        // for the bad rows and for the null option string too.
        EXPECT_TRUE(config.parseOptionString(row.options));
        const std::string log = agent.logText();
        for (const std::string& warning : row.warnings) {
            size_t at = log.find(warning);
            EXPECT_NE(std::string::npos, at) << warning << "\n" << log;
            if (at != std::string::npos) {
                // Searching again from one position behind the first hit finds a second copy of
                // the warning, which would mean that an item was handled twice.
                EXPECT_EQ(std::string::npos, log.find(warning, at + 1)) << warning;
            }
        }
        // These phrases must not turn up unless the row expects a warning starting with them. The
        // row "a,,gctimes=yes" lists "missing argument" and "empty option", so for it the other
        // three phrases must be absent.
        for (const char* never : {"empty option", "missing argument", "empty key", "empty argument", "too many"}) {
            bool expected = false;
            for (const std::string& warning : row.warnings) expected = expected || warning.find(never) == 0;
            if (!expected) {
                EXPECT_EQ(std::string::npos, log.find(never)) << never << "\n" << log;
            }
        }
        if (row.check) row.check(config);
    }
}

struct LogPathRow {
    const char* name;
    const char* options;
    std::string expected;  // "<logdir>" stands for the configuration's log directory
};

// With a log path alone the file name is made from the name option, or "unnamed" without one. With
// a log file alone, a relative name goes into the log directory and an absolute one is left as it
// is. Separators are normalised on the way: "/var/log//qv/" with name Shop gives
// "/var/log/qv/qv_Shop.log".
TEST(JavaConfigurationTest, LogPathRule) {
    const LogPathRow rows[] = {
        {"log path without log file", "logpath=/var/log//qv/,name=Shop", "/var/log/qv/qv_Shop.log"},
        {"backslashes normalised", "logpath=C:\\Logs", "C:/Logs/qv_unnamed.log"},
        {"log path and log file", "logpath=/tmp/a,logfile=agent.log", "/tmp/a/agent.log"},
        {"log file in the log directory", "logfile=agent.log", "<logdir>/agent.log"},
        {"absolute log file stays", "logfile=/srv/logs/x.log", "/srv/logs/x.log"},
        {"neither", "gctimes=no", ""},
    };
    for (const LogPathRow& row : rows) {
        SCOPED_TRACE(row.name);
        TestJavaAgent agent;
        JavaConfiguration& config = configOf(agent);
        ASSERT_TRUE(config.parseOptionString(row.options));
        std::string expected = row.expected;
        // rfind with position 0 tests for a prefix. The marker has eight characters, so substr(8)
        // of "<logdir>/agent.log" leaves "/agent.log" to append to the directory.
        if (expected.rfind("<logdir>", 0) == 0) {
            // The pool ends with this block, so the directory is copied into a std::string while
            // the pool still exists.
            util::AprPool pool(static_cast<apr_pool_t*>(nullptr), "test");
            expected = std::string(config.getLogDirectory(pool.getPool()).c_str()) + expected.substr(8);
        }
        EXPECT_EQ(expected, config.getLogFile().c_str());
    }
}

TEST(JavaConfigurationTest, JavaOptionsAndFlagsArePublishedOnceApplied) {
    TestJavaAgent agent;
    JavaConfiguration& config = configOf(agent);
    // The four items take different ways: a Java flag and a Java option are held, optionPlain
    // lacks the "Java" ending and does not appear among the published items, and the native flag
    // is set during parsing.
    ASSERT_TRUE(config.parseOptionString("debugFooJava=true,optionBarJava=1,optionPlain=x,debugEventsNative=true"));
    EXPECT_TRUE(agent.published.empty());
    EXPECT_TRUE(config.getDebugFlags()->debugEventsNative);

    auto* options = static_cast<JavaAgentOptions*>(config.getAgentOptions());
    auto* flags = static_cast<JavaDebugFlags*>(config.getDebugFlags());
    JNIEnv* env = reinterpret_cast<JNIEnv*>(&agent);  // never dereferenced by the recording agent
    // The initialisation has to come before the held options, which is why the expected list is
    // compared in order.
    options->applyDefaults(env);
    EXPECT_EQ((std::vector<std::string>{"init", "option optionBarJava=1"}), agent.published);
    EXPECT_EQ(env, agent.lastEnvironment);
    agent.published.clear();
    // The flags are applied separately from the options and bring no "init" of their own. The list
    // was cleared so that this shows.
    flags->applyDefaults(env);
    EXPECT_EQ((std::vector<std::string>{"flag debugFooJava=true"}), agent.published);

    // Collector updates after the start are published at once, with the calling thread's
    // environment (none handed over).
    agent.published.clear();
    // A non-null value is planted first; otherwise the null expected below could simply be left
    // over from before the update.
    agent.lastEnvironment = env;
    flags->setDebugOption("debugOtherJava", "x");
    EXPECT_EQ((std::vector<std::string>{"flag debugOtherJava=x"}), agent.published);
    EXPECT_EQ(nullptr, agent.lastEnvironment);
    EXPECT_EQ("x", propertyOf(flags, "debugOtherJava"));

    // A refused publication is not kept as the current value.
    agent.publishResult = false;
    // The recording agent now refuses what it is given. The option must then read as absent, so
    // that the stored value does not differ from what the Java side has.
    options->setDebugOption("optionRefusedJava", "1");
    EXPECT_EQ("<none>", propertyOf(options, "optionRefusedJava"));
}

// Compared with the test before, the published list starts without "init": the held option itself
// suppresses that step but is still published.
TEST(JavaConfigurationTest, DoNotGetSystemPropertiesSuppressesTheirInitialisation) {
    TestJavaAgent agent;
    JavaConfiguration& config = configOf(agent);
    // The upper-case value counts as true, yet it is published exactly as written, not rewritten
    // to "true".
    ASSERT_TRUE(config.parseOptionString("optionDoNotGetSystemPropertiesJava=TRUE"));
    auto* options = static_cast<JavaAgentOptions*>(config.getAgentOptions());
    EXPECT_TRUE(options->isDoNotGetSystemProperties());
    JNIEnv* env = nullptr;
    options->applyDefaults(env);
    EXPECT_EQ((std::vector<std::string>{"option optionDoNotGetSystemPropertiesJava=TRUE"}), agent.published);
    EXPECT_TRUE(agent.logContains(
        "[AgentOptions] optionDoNotGetSystemPropertiesJava is true, not getting any system properties."));
}

}  // namespace
