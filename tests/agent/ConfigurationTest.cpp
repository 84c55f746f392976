// ctest-labels: threads
#include "agent/Configuration.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "agent/AgentOptions.h"
#include "agent/DebugFlags.h"
#include "agent/config/ConfigException.h"
#include "agent/config/ConfigFile.h"
#include "support/base/LogCapture.h"
#include "support/base/Fifo.h"
#include "support/base/ScratchDirectory.h"
#include "util/AprPool.h"
#include "util/EnvironmentVariables.h"
#include "util/Exceptions.h"
#include "util/Properties.h"

namespace {

using agent::CollectorList;
using agent::Configuration;
using agent::EndPoint;

// Stands in for the process environment, so that variables set on the build machine cannot change
// a result.
class FakeEnvironment : public util::EnvironmentVariables {
public:
    // A variable that is set but empty returns true with an empty value; the precedence tests need
    // that difference from an unset one.
    bool get(const char* name, util::String& value) override {
        auto it = variables.find(name);
        if (it == variables.end()) return false;
        value = it->second.c_str();
        return true;
    }
    bool getTemporaryDirectory(util::String& path) override {
        // An empty string means that there is no temporary directory.
        if (temporary.empty()) return false;
        path = temporary.c_str();
        return true;
    }

    std::map<std::string, std::string> variables;
    std::string temporary;
};

// A configuration whose agent library path and environment the test chooses.
class TestConfiguration : public Configuration {
public:
    explicit TestConfiguration(util::Log* log) : Configuration(log, "qvagentcore") {}

    // Three behaviours hang on agentPath: empty uses the real lookup, "fail" throws as if the path
    // could not be found, and anything else is returned as the library's path.
    util::String getAgentPath(apr_pool_t* pool) override {
        ++agentPathCalls;
        if (agentPath.empty()) return Configuration::getAgentPath(pool);
        if (agentPath == "fail") throw util::IllegalStateException("no agent path");
        return agentPath.c_str();
    }

    // The default is the failing lookup, so a test that needs a path has to choose one and does
    // not pick up the location of the test program.
    std::string agentPath = "fail";
    int agentPathCalls = 0;
};

// Ties a configuration to a scratch directory, a captured log and a fake environment. Tests feed
// it through apply or applyHostConfiguration and then read the getters and the log.
class ConfigurationTest : public testing::Test {
protected:
    ConfigurationTest() {
        environment_.temporary = "";
        configuration_.setEnvironment(&environment_);
        // The path has the standard layout, so the storage directory derived from it is
        // <scratch>/install.
        configuration_.agentPath = scratch_.path() + "/install/agent/lib64/libqvagentcore.so";
    }

    // Runs the options through applyOptions as one set; override decides whether environment
    // variables beat options that are present.
    void apply(const std::vector<std::pair<std::string, std::string>>& options, bool override = false) {
        util::Properties properties(nullptr, true);
        for (const auto& option : options) properties.put(option.first.c_str(), option.second.c_str());
        configuration_.applyOptions(properties, override);
    }

    std::string log() { return capture_.text(); }
    bool logged(const std::string& text) { return capture_.contains(text); }

    testsupport::ScratchDirectory scratch_{"qvconfig"};
    // The log and the environment are declared before the configuration that uses their addresses,
    // so they are built earlier and destroyed later.
    testsupport::LogCapture capture_;
    FakeEnvironment environment_;
    TestConfiguration configuration_{capture_.get()};
    util::AprPool pool_{static_cast<apr_pool_t*>(nullptr), "test"};
};

// Precedence of the option string and the environment.

struct PrecedenceCase {
    const char* name;
    const char* optionKey;  // null: no option
    const char* optionValue;
    const char* variable;  // null: no variable
    const char* variableValue;
    // False: a variable only fills in for a missing or empty option. True: a variable that is not
    // empty beats the option.
    bool override;
    // "ctimeout" is used as well; the test reads any name other than the three as the connect
    // time-out.
    const char* field;  // "collector" or "agentname" or "wait"
    const char* expected;
};

// Times are given in seconds and kept in microseconds, so "4" is read back as 4000000. A collector
// without a port gets 9998. An empty text counts as absent on both sides: an empty variable loses
// even with override, and an empty option lets the variable in without it. The last case shows an
// option that no variable can replace, QV_CTIMEOUT having no effect even with override.
const PrecedenceCase PRECEDENCE_CASES[] = {
    {"optionWinsWithoutOverride", "server", "collector1:9999", "QV_SERVER", "collector2", false, "collector",
     "collector1:9999"},
    {"variableWinsWithOverride", "server", "collector1:9999", "QV_SERVER", "collector2", true, "collector",
     "collector2:9998"},
    {"variableFillsMissingOption", nullptr, nullptr, "QV_SERVER", "collector2", false, "collector",
     "collector2:9998"},
    {"emptyVariableNeverWins", "server", "collector1:9999", "QV_SERVER", "", true, "collector", "collector1:9999"},
    {"emptyOptionTakesVariable", "server", "", "QV_SERVER", "collector3:7000", false, "collector",
     "collector3:7000"},
    {"collectorVariable", nullptr, nullptr, "QV_COLLECTOR", "c4:1234", false, "collector", "c4:1234"},
    {"variableFillsUnsetAgentnameAfterName", "name", "a", "QV_AGENTNAME", "b", false, "agentname", "b"},
    {"agentnameOptionBeatsVariable", "agentname", "a", "QV_AGENTNAME", "b", false, "agentname", "a"},
    {"agentnameVariableWithOverride", "agentname", "a", "QV_AGENTNAME", "b", true, "agentname", "b"},
    {"optionKeyIsCaseInsensitive", "WAIT", "4", "QV_WAIT", "9", false, "wait", "4000000"},
    {"waitVariableWithOverride", "wait", "4", "QV_WAIT", "9", true, "wait", "9000000"},
    {"variableWithoutOptionName", "ctimeout", "2", "QV_CTIMEOUT", "9", true, "ctimeout", "2000000"},
};

class PrecedenceTest : public ConfigurationTest, public testing::WithParamInterface<PrecedenceCase> {};

TEST_P(PrecedenceTest, ChoosesTheSource) {
    const PrecedenceCase& c = GetParam();
    // The variable has to be in the map before apply, since the options and the environment are
    // weighed against each other there.
    if (c.variable != nullptr) environment_.variables[c.variable] = c.variableValue;
    std::vector<std::pair<std::string, std::string>> options;
    if (c.optionKey != nullptr) options.emplace_back(c.optionKey, c.optionValue);
    apply(options, c.override);
    std::string field = c.field;
    std::string actual = field == "collector"   ? configuration_.getCollector().toString().c_str()
                         : field == "agentname" ? configuration_.getAgentName().c_str()
                         : field == "wait"      ? std::to_string(configuration_.getConnectionWait())
                                                : std::to_string(configuration_.getConnectTimeout());
    EXPECT_EQ(c.expected, actual);
}

INSTANTIATE_TEST_SUITE_P(Sources, PrecedenceTest, testing::ValuesIn(PRECEDENCE_CASES),
                         [](const testing::TestParamInfo<PrecedenceCase>& info) { return info.param.name; });

// Endpoint options.

struct EndPointOptionCase {
    const char* name;
    const char* value;
    const char* expected;
    // Whether the invalid-port warning is expected. A missing port is normal and takes the default
    // silently; a port that is present but unusable is reported.
    bool warned;
};

// For ":80" the whole text becomes the host, so the result is ":80:9998", and the colon without a
// usable host counts as an invalid port.
const EndPointOptionCase ENDPOINT_OPTION_CASES[] = {
    {"portZero", "host:0", "host:9998", true},
    {"portAboveRange", "host:70000", "host:9998", true},
    {"hostOnly", "host", "host:9998", false},
    {"colonFirst", ":80", ":80:9998", true},
    {"valid", "host:1", "host:1", false},
};

class EndPointOptionTest : public ConfigurationTest, public testing::WithParamInterface<EndPointOptionCase> {};

TEST_P(EndPointOptionTest, ParsesWithTheRegisteredPort) {
    const EndPointOptionCase& c = GetParam();
    apply({{"server", c.value}});
    EXPECT_STREQ(c.expected, configuration_.getCollector().toString().c_str());
    // Compares in both directions, so a warning for a good value fails the test as much as a
    // missing one.
    EXPECT_EQ(c.warned, logged("invalid port number in option 'server' - using default '9998'")) << log();
}

INSTANTIATE_TEST_SUITE_P(Values, EndPointOptionTest, testing::ValuesIn(ENDPOINT_OPTION_CASES),
                         [](const testing::TestParamInfo<EndPointOptionCase>& info) { return info.param.name; });

// The host configuration runs first and makes 7777 the default port. The variable then replaces
// the collector's host, and as "collector2" names no port it ends as collector2:7777 and not with
// 9998.
TEST_F(ConfigurationTest, RegisteredPortComesFromTheHostConfiguration) {
    agent::config::ConfigFile file;
    const char text[] = "name = host1\ncollector = c1:7777\n";
    file.parse("qvhostagent.ini", text, static_cast<int32_t>(std::strlen(text)), nullptr);
    configuration_.applyHostConfiguration(file.getRoot());
    environment_.variables["QV_SERVER"] = "collector2";
    apply({{"server", "collector1:9999"}}, true);
    EXPECT_STREQ("collector2:7777", configuration_.getCollector().toString().c_str());
}

// Names.

struct NameCase {
    const char* name;
    std::vector<std::pair<std::string, std::string>> options;
    const char* agentName;
    const char* configuredName;
};

// Characters other than letters, digits, '-', '.' and '_' turn into an underscore in the agent
// name: "x/y:z" gives "x_y_z". The environment is cleaned in the same way and added in brackets.
// The configured name keeps the user's spelling and gets no suffix.
const NameCase NAME_CASES[] = {
    {"blankBecomesUnderscore", {{"name", "My Agent"}}, "My_Agent", "My Agent"},
    {"environmentSuffix", {{"name", "My Agent"}, {"environmentname", "Prod 1"}}, "My_Agent[Prod_1]", "My Agent"},
    {"allowedCharactersStay", {{"Name", "a-b.c_d"}}, "a-b.c_d", "a-b.c_d"},
    {"agentnameOption", {{"agentname", "x/y:z"}}, "x_y_z", "x/y:z"},
    {"default", {}, "unnamed", "unnamed"},
};

class NameTest : public ConfigurationTest, public testing::WithParamInterface<NameCase> {};

// Both names are checked because the first is the form made for use and the second what was typed.
TEST_P(NameTest, SanitisesAndAppendsTheEnvironment) {
    const NameCase& c = GetParam();
    apply(c.options);
    EXPECT_STREQ(c.agentName, configuration_.getAgentName().c_str());
    EXPECT_STREQ(c.configuredName, configuration_.getConfiguredAgentName().c_str());
}

INSTANTIATE_TEST_SUITE_P(Names, NameTest, testing::ValuesIn(NAME_CASES),
                         [](const testing::TestParamInfo<NameCase>& info) { return info.param.name; });

// Conversions and their warnings.

struct ConversionCase {
    // One option text with the getter to read, the value expected from it and the warning it must
    // cause.
    const char* name;
    const char* key;
    const char* value;
    const char* field;
    const char* expected;
    const char* warning;  // null: no warning
};

// A refused value leaves the option's default. Numbers are read up to the first other character,
// so " 70000kb" is 70000 bytes and "soon" is 0 without a warning. 9223372036854775 seconds fit
// into 64 bits but not after the conversion to microseconds, so the overflow check has to cover
// the multiplication. For buffers the limit is 2147483647, one more being an overflow, while
// transformationsamples takes 5000000000. Booleans ignore case and blanks but do not accept "1".
const ConversionCase CONVERSION_CASES[] = {
    {"smallLogFileSize", "logfilesize", "1000", "logfilesize", "10485760",
     "logfilesize cannot be smaller than 64KiB - using default '10485760'"},
    {"negativeLogFileSize", "logfilesize", "-5", "logfilesize", "10485760",
     "overflow parsing argument '-5' for option 'logfilesize' - using default '10485760'"},
    {"logFileSize", "logfilesize", " 70000kb", "logfilesize", "70000", nullptr},
    {"waitSeconds", "wait", "3", "wait", "3000000", nullptr},
    {"waitWithoutDigits", "wait", "soon", "wait", "0", nullptr},
    {"negativeWait", "wait", "-3", "wait", "20000000",
     "out of range argument '-3' for option 'wait' (at least 0 seconds) - using default '20'"},
    {"negativeSocketTimeout", "sotimeout", " -1", "sotimeout", "30000000",
     "out of range argument ' -1' for option 'sotimeout' (at least 0 seconds) - using default '30'"},
    {"waitOverflow", "wait", "9223372036854775", "wait", "20000000",
     "overflow parsing argument '9223372036854775' for option 'wait' - using default '20000000'"},
    {"rangeError", "perfcounterinterval", "99999999999999999999", "perfcounterinterval", "0",
     "overflow parsing argument '99999999999999999999' for option 'perfcounterinterval' - using default '0'"},
    {"bigInteger", "transformationsamples", "5000000000", "transformationsamples", "5000000000", nullptr},
    {"smallIntegerLimit", "buffers", "2147483647", "buffers", "2147483647", nullptr},
    {"smallIntegerOverflow", "buffers", "2147483648", "buffers", "100000",
     "overflow parsing argument '2147483648' for option 'buffers' - using default '100000'"},
    {"sslUpperCase", "usessl", "YES", "usessl", "1", nullptr},
    {"sslMixedCase", "usessl", "True", "usessl", "1", nullptr},
    {"sslBlanks", "usessl", "  tr ue ", "usessl", "1", nullptr},
    {"sslNumber", "usessl", "1", "usessl", "0", "invalid argument '1' for option 'usessl' - using default 'false'"},
    {"booleanDefaultTrue", "disableperfcounters", "maybe", "disableperfcounters", "1",
     "invalid argument 'maybe' for option 'disableperfcounters' - using default 'true'"},
    {"booleanNo", "disableperfcounters", "no", "disableperfcounters", "0", nullptr},
    {"autoValue", "hasidletimebug", "yes", "hasidletimebug", "1", nullptr},
    {"autoAuto", "hasidletimebug", "AUTO", "hasidletimebug", "-1", nullptr},
    {"autoInvalid", "hasidletimebug", "2", "hasidletimebug", "-1",
     "invalid argument '2' for option 'hasidletimebug' - using default 'auto'"},
    {"logLevelName", "loglevel", "warning", "loglevel", "5", nullptr},
    {"logLevelInvalid", "loglevelfile", "loud", "loglevel", "4",
     "invalid log level 'loud' in option 'loglevelfile' - using default 'info'"},
    // Not the file's level: that would put the agent's lines on the application's console.
    {"consoleLevelInvalid", "loglevelcon", "loud", "consolelevel", "8",
     "invalid log level 'loud' in option 'loglevelcon' - no log lines on the console"},
    {"timerPrefix", "hirestimer", "pmc0x1f", "timer", "16/31", nullptr},
    {"timerName", "hirestimer", "posix", "timer", "32/-1", nullptr},
    {"timerCaseMatters", "hirestimer", "CPU", "timer", "63/-1",
     "invalid timer 'CPU': hirestimer=<pmc0x<counter>|cpu|os|runtime|posix|auto(default)>"},
    {"unknownOption", "colour", "blue", "wait", "20000000", "unknown option: 'colour' - ignoring"},
};

class ConversionTest : public ConfigurationTest, public testing::WithParamInterface<ConversionCase> {};

TEST_P(ConversionTest, ConvertsOrWarns) {
    const ConversionCase& c = GetParam();
    apply({{c.key, c.value}});
    std::string field = c.field;
    // A field name that matches none of the lines below leaves this empty and so fails the
    // comparison.
    std::string actual;
    if (field == "logfilesize") actual = std::to_string(configuration_.getLogFileSize());
    if (field == "wait") actual = std::to_string(configuration_.getConnectionWait());
    if (field == "sotimeout") actual = std::to_string(configuration_.getSocketTimeout());
    if (field == "perfcounterinterval") actual = std::to_string(configuration_.getPerformanceCounterInterval());
    if (field == "transformationsamples") actual = std::to_string(configuration_.getTransformationSamples());
    if (field == "buffers") actual = std::to_string(configuration_.getBufferCount());
    if (field == "usessl") actual = std::to_string(configuration_.isUseSsl());
    if (field == "disableperfcounters") actual = std::to_string(configuration_.isDisablePerformanceCounters());
    if (field == "hasidletimebug") actual = std::to_string(configuration_.getIdleTimeBug());
    if (field == "loglevel") actual = std::to_string(configuration_.getFileLogLevel());
    if (field == "consolelevel") actual = std::to_string(configuration_.getConsoleLogLevel());
    // Kind and counter are joined by a slash: "pmc0x1f" gives kind 16 and counter 0x1f, which is
    // 31. Timers without a counter show -1.
    if (field == "timer") {
        actual = std::to_string(configuration_.getTimerKind()) + "/" + std::to_string(configuration_.getTimerCounter());
    }
    EXPECT_EQ(c.expected, actual);
    // A warning must appear exactly once, so a value reported by two stages fails too. Cases
    // without a warning allow no warning line at all.
    if (c.warning != nullptr) {
        EXPECT_EQ(1, capture_.countLines(c.warning)) << log();
    } else {
        EXPECT_EQ(0, capture_.countLines("warning")) << log();
    }
}

INSTANTIATE_TEST_SUITE_P(Values, ConversionTest, testing::ValuesIn(CONVERSION_CASES),
                         [](const testing::TestParamInfo<ConversionCase>& info) { return info.param.name; });

// Names and values longer than the bound are refused from every source; the target keeps its
// value.
struct LengthCase {
    // One option, one value of QV_AGENTNAME or both, and the agent name that must result.
    const char* name;
    std::string optionKey;  // empty: no option
    std::string optionValue;
    std::string variableValue;  // of QV_AGENTNAME; empty: unset
    bool override;
    std::string expected;
    std::string warning;  // empty: none
};

// The longest text that is accepted, 65535 bytes as the messages below show. These two strings
// must stay above LENGTH_CASES: globals of one source file are initialised in the order they are
// written, and the table copies them.
const std::string AT_BOUND(Configuration::MAX_OPTION_LENGTH, 'n');
const std::string ABOVE_BOUND(Configuration::MAX_OPTION_LENGTH + 1, 'n');

// The bound is inclusive. A name that is too long is shown by its first 64 characters and dots, so
// the warning itself stays short. In the last case the override is on, yet the refused variable
// counts as absent and the option "given" is used.
const LengthCase LENGTH_CASES[] = {
    {"valueAtTheBound", "agentname", AT_BOUND, "", false, AT_BOUND, ""},
    {"valueAboveTheBound", "agentname", ABOVE_BOUND, "", false, "unnamed",
     "value of option 'agentname' too long (65536 bytes, at most 65535) - ignoring"},
    {"debugOptionAboveTheBound", "debugEventSenderNative", ABOVE_BOUND, "", false, "unnamed",
     "value of option 'debugEventSenderNative' too long (65536 bytes, at most 65535) - ignoring"},
    {"nameAboveTheBound", std::string(Configuration::MAX_OPTION_LENGTH + 1, 'k'), "x", "", false, "unnamed",
     "name of option '" + std::string(64, 'k') + "...' too long (65536 bytes, at most 65535) - ignoring"},
    {"variableAboveTheBound", "", "", ABOVE_BOUND, false, "unnamed",
     "value of environment variable 'QV_AGENTNAME' too long (65536 bytes, at most 65535) - ignoring"},
    {"optionServesWhenTheOverridingVariableIsTooLong", "agentname", "given", ABOVE_BOUND, true, "given",
     "value of environment variable 'QV_AGENTNAME' too long (65536 bytes, at most 65535) - ignoring"},
};

class OptionLengthTest : public ConfigurationTest, public testing::WithParamInterface<LengthCase> {};

TEST_P(OptionLengthTest, RefusesWhatIsTooLong) {
    const LengthCase& c = GetParam();
    if (!c.variableValue.empty()) environment_.variables["QV_AGENTNAME"] = c.variableValue;
    std::vector<std::pair<std::string, std::string>> options;
    if (!c.optionKey.empty()) options.emplace_back(c.optionKey, c.optionValue);
    apply(options, c.override);
    // EXPECT_TRUE with the length as message keeps a failure readable; EXPECT_EQ would print both
    // 64 KiB strings. The logs below are cut to 2000 characters for the same reason.
    EXPECT_TRUE(c.expected == configuration_.getAgentName().c_str()) << configuration_.getAgentName().length();
    if (c.warning.empty()) {
        EXPECT_EQ(0, capture_.countLines("warning")) << log();
    } else {
        EXPECT_EQ(1, capture_.countLines(c.warning)) << log().substr(0, 2000);
        // A refused option must not be looked up afterwards and reported a second time as unknown.
        EXPECT_EQ(0, capture_.countLines("unknown option")) << log().substr(0, 2000);
    }
    // Debug options are stored by their prefix and not through the option table, so the bound has
    // to hold on that path as well.
    EXPECT_FALSE(configuration_.getDebugFlags()->getProperties().containsKey("debugEventSenderNative"));
}

INSTANTIATE_TEST_SUITE_P(Sources, OptionLengthTest, testing::ValuesIn(LENGTH_CASES),
                         [](const testing::TestParamInfo<LengthCase>& info) { return info.param.name; });

// What a refused directive does depends on whether it is required: without overridehostname the
// file still applies, without a name it is rejected as if the line were not there.
TEST_F(ConfigurationTest, HostConfigurationDirectivesAboveTheBoundCountAsAbsent) {
    agent::config::ConfigFile file;
    const std::string text = "name = host1\ncollector = c1:7777\noverridehostname = " + ABOVE_BOUND + "\n";
    file.parse("qvhostagent.ini", text.c_str(), static_cast<int32_t>(text.size()), nullptr);
    configuration_.applyHostConfiguration(file.getRoot());
    EXPECT_STREQ("host1", configuration_.getAgentName().c_str());
    EXPECT_TRUE(configuration_.getOverrideHostName().isEmpty());
    EXPECT_EQ(1, capture_.countLines("value of directive 'overridehostname' too long (65536 bytes, at most 65535)"))
        << log().substr(0, 2000);

    agent::config::ConfigFile longName;
    const std::string named = "name = " + ABOVE_BOUND + "\ncollector = c1:7777\n";
    longName.parse("qvhostagent.ini", named.c_str(), static_cast<int32_t>(named.size()), nullptr);
    // The second file fails before it changes anything visible here, so the name from the first
    // one stays.
    EXPECT_THROW(configuration_.applyHostConfiguration(longName.getRoot()), agent::config::ConfigException);
    EXPECT_STREQ("host1", configuration_.getAgentName().c_str());
    EXPECT_EQ(1, capture_.countLines("value of directive 'name' too long (65536 bytes, at most 65535)"));
}

// With only the file level given, the console level takes the same value, 6 for "severe", and it
// must arrive in the log object and not just in the configuration's getter.
TEST_F(ConfigurationTest, ConsoleLevelFollowsTheFileLevelAndReachesTheLog) {
    apply({{"loglevelfile", "severe"}});
    EXPECT_EQ(6, configuration_.getConsoleLogLevel());
    EXPECT_EQ(6, capture_.log().getConsoleLevel());
}

// Doubled slashes, the backslash and the "." component all disappear when the option is stored, so
// both getters return the same path.
TEST_F(ConfigurationTest, LogFileIsNormalised) {
    apply({{"logfile", "/var//log\\qv/./a.log"}});
    EXPECT_STREQ("/var/log/qv/a.log", configuration_.getLogFile().c_str());
    EXPECT_STREQ("/var/log/qv/a.log", configuration_.getNormalizedLogFile().c_str());
}

// Values of options whose names look secret never reach the log.
class SecretConfiguration : public TestConfiguration {
public:
    using TestConfiguration::TestConfiguration;
    // Adds two options whose names contain "password" and "token", with types that make the test's
    // values invalid, so that the warnings would have to quote them.
    void registerOptions(OptionTable& table) override {
        registerOption(table, "proxypassword", nullptr, agent::Option::BOOLEAN, &flag);
        registerOption(table, "apitokenlimit", nullptr, agent::Option::INTEGER, &limit);
        Configuration::registerOptions(table);
    }
    // Prints one line of its own after the inherited ones, to show that printLine masks by the
    // label and needs no help from the caller.
    void printOptions() override {
        Configuration::printOptions();
        printLine(util::Log::INFO, "Proxy password", "hunter2");
    }
    // The targets the registered options write to; their initial values are the defaults named in
    // the warnings, 'false' and '0'.
    uint8_t flag = 0;
    int64_t limit = 0;
};

// "hunter2" is no boolean and "-12345" is negative, so both end in a warning that normally quotes
// the argument. The option's name and the reason must remain readable while the value is replaced
// by '***'.
TEST_F(ConfigurationTest, SecretValuesAreMaskedInWarningsAndPrintedLines) {
    SecretConfiguration configuration(capture_.get());
    configuration.setEnvironment(&environment_);
    configuration.agentPath = configuration_.agentPath;
    util::Properties properties(nullptr, true);
    properties.put("proxypassword", "hunter2");
    properties.put("apitokenlimit", "-12345");
    configuration.applyOptions(properties, false);
    configuration.printOptions();
    EXPECT_TRUE(logged("invalid argument '***' for option 'proxypassword' - using default 'false'")) << log();
    EXPECT_TRUE(logged("overflow parsing argument '***' for option 'apitokenlimit' - using default '0'")) << log();
    EXPECT_EQ(1, capture_.countLines("Proxy password")) << log();
    // Searches the whole log, not just the two warnings, so a leak through some other line is
    // found too.
    EXPECT_EQ(std::string::npos, log().find("hunter2"));
    EXPECT_EQ(std::string::npos, log().find("12345"));
}

TEST_F(ConfigurationTest, PrintOptionsShowsConnectionSettings) {
    apply({{"name", "printer"}, {"usehttp", "true"}, {"sotimeout", "0"}, {"server", "c9:1"}});
    // With the file level at INFO the finer lines are dropped. That makes the difference visible
    // between the changed time-out, logged at info, and the default one, logged only at fine.
    capture_.log().setFileLevel(util::Log::INFO);
    configuration_.printOptions();
    std::string text = log();
    EXPECT_EQ(1, capture_.countLines("Agent name")) << text;
    EXPECT_NE(std::string::npos, text.find("printer"));
    EXPECT_NE(std::string::npos, text.find(" HTTP"));
    EXPECT_EQ(1, capture_.countLines("Server/Collector")) << text;
    EXPECT_NE(std::string::npos, text.find("c9:1"));
    EXPECT_EQ(1, capture_.countLines("Network send/recv timeout")) << "changed time-out at info";
    // A socket time-out of 0 means no limit and is printed as a word.
    EXPECT_NE(std::string::npos, text.find("infinite"));
    EXPECT_EQ(0, capture_.countLines("Network connection timeout")) << "default time-out only at fine";
}

// No file level is set here, so the default time-out is printed as well: 7 seconds come from the
// ctimeout option and 30 seconds are the default of sotimeout. The values are held in microseconds
// and converted back for the line.
TEST_F(ConfigurationTest, PrintedTimeoutsInSeconds) {
    apply({{"usessl", "yes"}, {"ctimeout", "7"}});
    configuration_.printOptions();
    EXPECT_TRUE(logged(" SSL")) << log();
    EXPECT_TRUE(logged("7 seconds")) << log();
    EXPECT_TRUE(logged("30 seconds")) << log();
}

// Debug flags, agent options and lists.

TEST_F(ConfigurationTest, DebugFlagListStopsAtAMissingValue) {
    // The empty item between the two commas is skipped without a message. The last item has no
    // '=', so its flag stays false and the warning shows the expected form.
    apply({{"debugflags", "debugHandshakeNative=true,,debugSSLNative"}});
    agent::DebugFlags* flags = configuration_.getDebugFlags();
    EXPECT_TRUE(flags->debugHandshakeNative);
    EXPECT_FALSE(flags->debugSSLNative);
    EXPECT_EQ(1, capture_.countLines("missing or invalid debug flag: debugSSLNative=<true|false(default)>")) << log();
    // Flags set by options are also kept as startup properties under their names.
    EXPECT_TRUE(flags->getStartupProperties().containsKey("debugHandshakeNative"));
}

// Items of the list that are not debug flags are passed on: "optionX" has the prefix of an agent
// option and is stored, "bogus" has neither prefix and is reported.
TEST_F(ConfigurationTest, DebugFlagListHandsOtherNamesToAgentOptions) {
    apply({{"debugflags", "optionX=1,bogus=true"}});
    EXPECT_STREQ("1", configuration_.getAgentOptions()->getProperties().getStringCopy("optionX", "").c_str());
    EXPECT_EQ(1, capture_.countLines("invalid option: 'bogus'")) << log();
}

// Keys beginning with "debug" or "option" go to their sets without being registered one by one, so
// they must not be called unknown. The single testrunid is handed on under two option names, one
// for .NET and one for Java.
TEST_F(ConfigurationTest, PrefixedKeysGoToTheOptionSetsAndTestRunId) {
    apply({{"debugEventsNative", "TRUE"}, {"optionAnything", "v"}, {"testrunid", "run7"}});
    EXPECT_TRUE(configuration_.getDebugFlags()->debugEventsNative);
    const util::Properties& options = configuration_.getAgentOptions()->getProperties();
    EXPECT_STREQ("v", options.getStringCopy("optionAnything", "").c_str());
    EXPECT_STREQ("run7", options.getStringCopy("optionTestRunIdDotnet", "").c_str());
    EXPECT_STREQ("run7", options.getStringCopy("optionTestRunIdJava", "").c_str());
    EXPECT_EQ(0, capture_.countLines("unknown option")) << log();
}

// The run id is passed on only when it was given, so the agent options hold no entry made up from
// the default.
TEST_F(ConfigurationTest, DefaultTestRunIdIsNotHandedOn) {
    apply({});
    EXPECT_FALSE(configuration_.getAgentOptions()->getProperties().containsKey("optionTestRunIdJava"));
}

struct KeyValueCase {
    const char* name;
    const char* text;
    const char* pairs;  // "key=value," for each pair
};

// A pair is a key up to a colon and a value up to the next semicolon; later colons belong to the
// value. Text without a colon at the end is dropped, but in the middle it runs into the next key,
// so "a:1;b;c:3" gives the key "b;c". An empty key ends the parsing, which is why ":v;a:1" yields
// nothing.
const KeyValueCase KEY_VALUE_CASES[] = {
    {"lastPartWithoutColonDropped", "a:1;b:2;c", "a=1,b=2,"},
    {"single", "k:v", "k=v,"},
    {"noColon", "abc", ""},
    {"leadingColon", ":v;a:1", ""},
    {"emptyValue", "a:;b:2", "a=,b=2,"},
    {"valueWithColon", "a:1:2;b:3", "a=1:2,b=3,"},
    {"keySpansSemicolonWithoutColon", "a:1;b;c:3", "a=1,b;c=3,"},
};

class KeyValueListTest : public testing::TestWithParam<KeyValueCase> {};

TEST_P(KeyValueListTest, AppendsThePairs) {
    const KeyValueCase& c = GetParam();
    Configuration::KeyValueList list;
    Configuration::parseKeyValueList(c.text, &list);
    std::string pairs;
    // The pairs are joined into one string in list order, so a wrong order fails as well as a
    // wrong pair.
    for (auto it = list.iterator(); it.hasNext();) {
        auto& pair = it.next();
        pairs += std::string(pair.key.c_str()) + "=" + pair.value.c_str() + ",";
    }
    EXPECT_EQ(c.pairs, pairs);
    // A null list is allowed; the call is there to show that it returns without storing anything.
    Configuration::parseKeyValueList(c.text, nullptr);
}

INSTANTIATE_TEST_SUITE_P(Texts, KeyValueListTest, testing::ValuesIn(KEY_VALUE_CASES),
                         [](const testing::TestParamInfo<KeyValueCase>& info) { return info.param.name; });

// The final "c" has no colon and is dropped, so two pairs remain and the last key is "b".
TEST_F(ConfigurationTest, ExcludeOptionFillsTheExclusions) {
    apply({{"exclude", "a:1;b:2;c"}});
    ASSERT_EQ(2u, configuration_.getExclusions()->size());
    EXPECT_STREQ("b", configuration_.getExclusions()->last()->element.key.c_str());
}

// Only the first '=' separates, so "agentname=a=b" has the value "a=b", which becomes "a_b" as an
// agent name. An argument without '=' is reported and skipped, and the one after it is still read.
TEST_F(ConfigurationTest, ParseOptionsSplitsAtTheFirstEquals) {
    const char* arguments[] = {"server=h:1", "agentname=a=b", "lonely", "wait=2"};
    configuration_.parseOptions(4, arguments, false);
    EXPECT_STREQ("h:1", configuration_.getCollector().toString().c_str());
    EXPECT_STREQ("a_b", configuration_.getAgentName().c_str());
    EXPECT_EQ(2000000, configuration_.getConnectionWait());
    EXPECT_EQ(1, capture_.countLines("missing argument for option 'lonely'")) << log();
    // The caller's array is only read; splitting must not write into the argument strings.
    EXPECT_STREQ("lonely", arguments[2]);
}

// Host configuration file.

struct HostConfigurationCase {
    const char* name;
    const char* text;
    const char* error;  // null: applies
};

// A name and a collector are both required, and an empty value counts as missing. The message for
// a missing collector shows the cleaned name, "My_Host" for "My Host", since the name is handled
// first. "server" is accepted in place of an empty collector.
const HostConfigurationCase HOST_CONFIGURATION_CASES[] = {
    {"noName", "collector = c1:9000\n", "No name directive in configuration for host configuration ''."},
    {"emptyName", "name =\ncollector = c1:9000\n", "No name directive in configuration for host configuration ''."},
    {"noCollector", "name = My Host\n", "No collector directive for configuration 'My_Host'"},
    {"emptyCollectorNoServer", "name = h\ncollector =\n", "No collector directive for configuration 'h'"},
    {"serverInstead", "name = h\ncollector =\nserver = s1:8000\n", nullptr},
};

class HostConfigurationTest : public ConfigurationTest, public testing::WithParamInterface<HostConfigurationCase> {};

TEST_P(HostConfigurationTest, RequiresNameAndCollector) {
    const HostConfigurationCase& c = GetParam();
    agent::config::ConfigFile file;
    file.parse("qvhostagent.ini", c.text, static_cast<int32_t>(std::strlen(c.text)), nullptr);
    if (c.error == nullptr) {
        EXPECT_NO_THROW(configuration_.applyHostConfiguration(file.getRoot()));
        EXPECT_STREQ("s1:8000", configuration_.getCollector().toString().c_str());
        // The case that applies ends here, as the part below expects an exception.
        return;
    }
    try {
        configuration_.applyHostConfiguration(file.getRoot());
        // Reached only when nothing was thrown; without it a file accepted by mistake would pass
        // the test.
        ADD_FAILURE() << "no exception";
    } catch (const agent::config::ConfigException& e) {
        EXPECT_STREQ(c.error, e.what());
    }
}

INSTANTIATE_TEST_SUITE_P(Files, HostConfigurationTest, testing::ValuesIn(HOST_CONFIGURATION_CASES),
                         [](const testing::TestParamInfo<HostConfigurationCase>& info) { return info.param.name; });

TEST_F(ConfigurationTest, HostConfigurationDirectives) {
    agent::config::ConfigFile file;
    // Each directive here is read back below. "2 MiB" is a size with a unit, 2 * 1024 * 1024 =
    // 2097152, and the log levels are given once by name and once by number.
    const char text[] =
        "name = Host A\ncollector = c1\ndebugbootstrap = true\nstorage = /srv/qv\nnobootstrap = true\n"
        "logfilesize = 2 MiB\nloglevel = warning\nconsoleloglevel = 6\nlogfilepath = /var//log/qv/\n"
        "overridehostname = alias\n";
    file.parse("qvhostagent.ini", text, static_cast<int32_t>(std::strlen(text)), nullptr);
    configuration_.applyHostConfiguration(file.getRoot());
    EXPECT_STREQ("Host_A", configuration_.getAgentName().c_str());
    EXPECT_STREQ("Host A", configuration_.getConfiguredAgentName().c_str());
    EXPECT_STREQ("c1:9998", configuration_.getCollector().toString().c_str());
    EXPECT_TRUE(configuration_.getDebugFlags()->debugBootstrapNative);
    EXPECT_STREQ("/srv/qv", configuration_.getStorageOption().c_str());
    EXPECT_TRUE(configuration_.isNoBootstrap());
    EXPECT_EQ(2097152u, configuration_.getLogFileSize());
    EXPECT_EQ(5, configuration_.getFileLogLevel());
    EXPECT_EQ(6, configuration_.getConsoleLogLevel());
    // The log file is put together from the normalised directory, "qv_", the cleaned agent name
    // and ".log", so a blank in the name does not reach the file name.
    EXPECT_STREQ("/var/log/qv/qv_Host_A.log", configuration_.getLogFile().c_str());
    EXPECT_STREQ("alias", configuration_.getOverrideHostName().c_str());
}

// Storage path.

struct StorageCase {
    const char* name;
    // The flags say which sources are given at all. A source that is absent is passed over,
    // whatever blocked says for its position.
    bool option;
    bool storageVariable;
    bool homeVariable;
    bool dHomeVariable;
    bool temporary;
    // Candidates made unusable: a regular file where the storage ('s') or the download ('d')
    // directory belongs, per candidate in chain order: option, QV_STORAGE, QV_HOME, QVD_HOME,
    // agent path, temporary.
    const char* blocked;
    const char* expected;  // candidate directory name under the scratch directory, or "."
};

// The first seven rows move the choice one step down the chain by spoiling one more candidate,
// with both kinds of damage, until the current directory is left. In the last two rows no variable
// is set, so the agent path and the temporary directory decide.
const StorageCase STORAGE_CASES[] = {
    {"optionFirst", true, true, true, true, true, "------", "option"},
    {"storageVariable", true, true, true, true, true, "s-----", "storage"},
    {"home", true, true, true, true, true, "sd----", "home"},
    {"dHome", true, true, true, true, true, "sdd---", "dhome"},
    {"agentPath", true, true, true, true, true, "ssss--", "install"},
    {"temporary", true, true, true, true, true, "sdsds-", "tmp/quorVanel"},
    {"currentDirectory", true, true, true, true, true, "ssssss", "."},
    {"unsetVariablesSkipped", false, false, false, false, true, "----s-", "tmp/quorVanel"},
    {"noTemporaryDirectory", false, false, false, false, false, "----d-", "."},
};

class StoragePathTest : public ConfigurationTest, public testing::WithParamInterface<StorageCase> {};

TEST_P(StoragePathTest, TakesTheFirstUsableCandidate) {
    const StorageCase& c = GetParam();
    const std::string base = scratch_.path();
    // In the order of the chain. The fifth follows from the library path set in the fixture, and
    // the sixth is a subdirectory of the temporary directory, not that directory itself.
    const std::string candidates[] = {base + "/option", base + "/storage", base + "/home",
                                      base + "/dhome",  base + "/install", base + "/tmp/quorVanel"};
    for (int i = 0; i < 6; ++i) {
        char block = c.blocked[i];
        if (block == 's') {
            // The parent is needed first, because the file takes the candidate's own place; for
            // the last candidate that creates tmp.
            ASSERT_EQ(0, ::system(("mkdir -p " + candidates[i].substr(0, candidates[i].rfind('/'))).c_str()));
            ASSERT_TRUE(testsupport::writeWholeFile(candidates[i], "not a directory")) << candidates[i];
        } else if (block == 'd') {
            // Here the candidate is a proper directory and the file sits where downloads should
            // be, so the failure comes one step later than for 's'.
            ASSERT_EQ(0, ::system(("mkdir -p " + candidates[i] + "/agent").c_str()));
            ASSERT_TRUE(testsupport::writeWholeFile(candidates[i] + "/agent/downloads", "x"));
        }
    }
    agent::config::ConfigFile file;
    std::string text = "name = n\ncollector = c\n";
    // The storage option is given through the host configuration file, together with the name and
    // collector that such a file needs.
    if (c.option) text += "storage = " + candidates[0] + "\n";
    file.parse("qvhostagent.ini", text.c_str(), static_cast<int32_t>(text.size()), nullptr);
    configuration_.applyHostConfiguration(file.getRoot());
    if (c.storageVariable) environment_.variables["QV_STORAGE"] = candidates[1];
    if (c.homeVariable) environment_.variables["QV_HOME"] = candidates[2];
    if (c.dHomeVariable) environment_.variables["QVD_HOME"] = candidates[3];
    if (c.temporary) environment_.temporary = base + "/tmp";

    std::string expected = std::string(c.expected) == "." ? "." : base + "/" + c.expected;
    // The first call walks the chain and creates the directories of the candidate it takes.
    EXPECT_EQ(expected, configuration_.getStoragePath(pool_).c_str()) << log();
    // Nothing is checked for the current directory, which belongs to whoever runs the tests.
    if (expected != ".") {
        struct stat info {};
        ASSERT_EQ(0, ::stat((expected + "/agent/downloads").c_str(), &info));
        // The mask keeps the permission bits and drops the file type, so the comparison is with
        // the exact mode 0755.
        EXPECT_EQ(0755u, info.st_mode & 07777);
        ASSERT_EQ(0, ::stat(expected.c_str(), &info));
        EXPECT_EQ(0755u, info.st_mode & 07777);
        // The writability test puts an entry named after the process id into downloads. It has to
        // be gone afterwards, or the storage would collect one for each process.
        std::string probe = expected + "/agent/downloads/" + std::to_string(::getpid());
        EXPECT_NE(0, ::stat(probe.c_str(), &info)) << "the writability probe is removed";
    }
    // Cached: a changed environment does not matter any more.
    environment_.variables.clear();
    // The log and configuration directories follow from the cached path, so they stay under the
    // same storage too.
    EXPECT_EQ(expected, configuration_.getStoragePath(pool_).c_str());
    EXPECT_EQ(expected + "/log", configuration_.getLogDirectory(pool_).c_str());
    EXPECT_EQ(expected + "/agent/conf", configuration_.getConfigDirectory(pool_).c_str());
}

INSTANTIATE_TEST_SUITE_P(Chains, StoragePathTest, testing::ValuesIn(STORAGE_CASES),
                         [](const testing::TestParamInfo<StorageCase>& info) { return info.param.name; });

TEST_F(ConfigurationTest, StorageCandidateMessages) {
    const std::string base = scratch_.path();
    const std::string downloads = base + "/busy/agent/downloads";
    // Makes downloads exist but seem unwritable: a directory already has the name that the probe
    // uses, so creating the probe fails. This also works for root, whom permission bits would not
    // stop.
    ASSERT_EQ(0, ::system(("mkdir -p " + downloads + "/" + std::to_string(::getpid())).c_str()));
    ASSERT_TRUE(testsupport::writeWholeFile(base + "/file", "x"));
    // The messages about success and existing directories appear only with this flag; the failures
    // are logged without it.
    configuration_.getDebugFlags()->debugBootstrapNative.set(true);

    // An empty result means that the candidate was refused. An empty path is refused at once.
    EXPECT_STREQ("", configuration_.validateStoragePath(pool_, "").c_str());
    EXPECT_STREQ("", configuration_.validateStoragePath(pool_, (base + "/busy").c_str()).c_str());
    EXPECT_EQ(1, capture_.countLines("Agent download directory '" + downloads + "' not writable: ")) << log();
    EXPECT_EQ(1, capture_.countLines("[agent::Configuration::validateStoragePath] Agent download directory '" +
                                     downloads + "' already exists"));

    // The path exists, so the step that creates the storage is passed, and the failure comes from
    // making agent/downloads below a regular file.
    EXPECT_STREQ("", configuration_.validateStoragePath(pool_, (base + "/file").c_str()).c_str());
    EXPECT_EQ(1, capture_.countLines("Unable to create agent download directory '" + base + "/file/agent/downloads': "))
        << log();

    // Below a regular file not even the storage directory can be made, so this one stops a step
    // earlier than the case before.
    EXPECT_STREQ("", configuration_.validateStoragePath(pool_, (base + "/file/sub").c_str()).c_str());
    EXPECT_EQ(1, capture_.countLines("Unable to create storage directory '" + base + "/file/sub': ")) << log();

    std::string fresh = base + "/fresh";
    // A usable candidate is returned as it was given, and the flag shows its three steps: create
    // the storage, create downloads, probe it.
    EXPECT_EQ(fresh, configuration_.validateStoragePath(pool_, fresh.c_str()).c_str());
    EXPECT_EQ(1, capture_.countLines("Creating storage directory '" + fresh + "' succeeded"));
    EXPECT_EQ(1, capture_.countLines("Creating agent download directory '" + fresh + "/agent/downloads' succeeded"));
    EXPECT_EQ(1, capture_.countLines("Agent download directory '" + fresh + "/agent/downloads' is writable"));
}

TEST_F(ConfigurationTest, StorageDebugMessagesNeedTheBootstrapFlag) {
    // Run before the flag is set: a successful check stays silent.
    configuration_.validateStoragePath(pool_, (scratch_.path() + "/quiet").c_str());
    EXPECT_EQ(0, capture_.countLines("validateStoragePath")) << log();
    configuration_.getDebugFlags()->debugBootstrapNative.set(true);
    // No storage option or variable is set, so the chain goes straight to the agent path, and the
    // messages name the three stages with the path each one worked on.
    configuration_.getStoragePath(pool_);
    EXPECT_EQ(1, capture_.countLines("[agent::Configuration::getStoragePath] Trying to determine storage path from agent path"));
    EXPECT_EQ(1, capture_.countLines("[agent::Configuration::getStorageFromAgentPath] Current agent path: " +
                                     scratch_.path() + "/install/agent/lib64/libqvagentcore.so"));
    EXPECT_EQ(1, capture_.countLines("[agent::Configuration::getStoragePath] Storage path determined: " +
                                     scratch_.path() + "/install"));
}

TEST_F(ConfigurationTest, StorageFromAgentPath) {
    struct Case {
        const char* name;
        std::string agentPath;
        std::string expected;
    };
    const std::string base = scratch_.path();
    // In the standard layout the storage is the parent of the last "agent" directory, so
    // /agent/x/agent/lib gives /agent/x. Otherwise it is three levels above the library's
    // directory entry: /x/y/z/lib gives /x. Backslashes count as separators, and a failed lookup
    // gives an empty string.
    const Case cases[] = {
        {"standard", base + "/x/agent/lib64/libqvagentcore.so", base + "/x"},
        {"lastAgentDirectory", base + "/agent/x/agent/lib/libqvagentcore.so", base + "/agent/x"},
        {"backslashes", base + "\\x\\agent\\lib64\\libqvagentcore.so", base + "/x"},
        {"nonStandard", base + "/x/y/z/libqvagentcore.so", base + "/x"},
        {"nonStandardAgain", base + "/p/q/r/libqvagentcore.so", base + "/p"},
        {"unknown", "fail", ""},
    };
    for (const Case& c : cases) {
        // The path can be changed between calls because getStorageFromAgentPath asks for it anew;
        // only getStoragePath caches its result.
        configuration_.agentPath = c.agentPath;
        EXPECT_EQ(c.expected, configuration_.getStorageFromAgentPath(pool_).c_str()) << c.name;
    }
    TestConfiguration other(capture_.get());
    other.agentPath = base + "/m/n/o/libqvagentcore.so";
    EXPECT_EQ(base + "/m", other.getStorageFromAgentPath(pool_).c_str());
    // Three non-standard paths were tried, the last one through another configuration object, yet
    // the message appears once, for the first of them.
    EXPECT_EQ(1, capture_.countLines("Non-standard deployment detected - assuming '")) << log();
    EXPECT_EQ(1, capture_.countLines("Non-standard deployment detected - assuming '" + base + "/x' as storage"));
}

// Collector peer list.

class PeerListTest : public ConfigurationTest {
protected:
    // Only the host configuration is applied here. The list is loaded by applyOptions, so a test
    // can still write the list file before it calls apply.
    PeerListTest() {
        storage_ = scratch_.path() + "/store";
        agent::config::ConfigFile file;
        std::string text = "name = peer\ncollector = cfg:9998\nstorage = " + storage_ + "\n";
        file.parse("qvhostagent.ini", text.c_str(), static_cast<int32_t>(text.size()), nullptr);
        configuration_.applyHostConfiguration(file.getRoot());
    }

    // The agent name is the file's extension, so agents that share a storage directory keep
    // separate lists.
    std::string defaultFile() const { return storage_ + "/agent/conf/collectorlist.peer"; }

    // Writes one line per group in list order, which lets a test compare the whole list at once.
    std::string groups() {
        std::string text;
        CollectorList::Groups all = configuration_.getCollectorList().getGroups();
        for (uint64_t i = 0; i < all.size(); ++i) text += std::string(CollectorList::formatGroup(all[i]).c_str()) + "\n";
        return text;
    }

    std::string storage_;
};

TEST_F(PeerListTest, LoadSkipsCommentsAndBlankLinesAndAppendsTheConfiguredCollector) {
    ASSERT_EQ(0, ::system(("mkdir -p " + storage_ + "/agent/conf").c_str()));
    // The file mixes what has to be skipped, a comment, blank lines and a lone '|', with what has
    // to be trimmed, blanks and a carriage return. Its last line has no newline and still counts.
    // Of the lines three give a group, hence "3 entries loaded"; the configured collector is added
    // afterwards and not counted.
    ASSERT_TRUE(testsupport::writeWholeFile(defaultFile(),
                                            "# peers\n\n   c1:9000|c2  \r\nc3|c4:1\n\t\n|\nlast:5"));
    apply({});
    EXPECT_EQ("c1:9000|c2:9998\nc3:9998|c4:1\nlast:5\ncfg:9998\n", groups());
    EXPECT_STREQ("c1:9000", configuration_.getCollector().toString().c_str());
    EXPECT_EQ(1, capture_.countLines("Loading collector peer list from " + defaultFile()));
    EXPECT_EQ(1, capture_.countLines("3 entries loaded"));
}

// The 5002 characters of the line are read in two pieces: 4095 times 'h', then the remaining 905
// with ":1". Each piece becomes a group, and the configured collector is the third.
TEST_F(PeerListTest, LongLinesAreSplitAt4095Bytes) {
    ASSERT_EQ(0, ::system(("mkdir -p " + storage_ + "/agent/conf").c_str()));
    std::string longHost(5000, 'h');
    ASSERT_TRUE(testsupport::writeWholeFile(defaultFile(), longHost + ":1\n"));
    apply({});
    CollectorList::Groups all = configuration_.getCollectorList().getGroups();
    ASSERT_EQ(3u, all.size());
    EXPECT_EQ(4095, all[0][0].host.length());
    EXPECT_STREQ(std::string(905, 'h').append(":1").c_str(), all[1][0].toString().c_str());
}

// A missing default file is normal on a first start and gives "0 entries loaded". A missing file
// that was named by the option is reported as an exception. In both cases the configured collector
// remains as the only group.
TEST_F(PeerListTest, MissingFiles) {
    apply({});
    EXPECT_EQ(1, capture_.countLines("Loading collector peer list from " + defaultFile()));
    EXPECT_EQ(1, capture_.countLines("0 entries loaded"));
    EXPECT_EQ(0, capture_.countLines("Exception loading"));
    EXPECT_EQ("cfg:9998\n", groups());

    std::string configured = scratch_.path() + "/nowhere/list";
    TestConfiguration other(capture_.get());
    other.setEnvironment(&environment_);
    other.agentPath = configuration_.agentPath;
    util::Properties properties(nullptr, true);
    properties.put("collectorlist", configured.c_str());
    other.applyOptions(properties, false);
    EXPECT_EQ(1, capture_.countLines("Exception loading collector peer list from " + configured + ": ")) << log();
    EXPECT_EQ(1u, other.getCollectorList().getGroupCount());
}

TEST_F(PeerListTest, FifoAndOversizedListsAreRefusedWithOneLineAndTheConfiguredCollectorStays) {
    // Opening a FIFO for reading can block until a writer comes, which would hang the agent's
    // start, so the file type has to be checked first.
    ASSERT_EQ(0, ::system(("mkdir -p " + storage_ + "/agent/conf").c_str()));
    {
        testsupport::Fifo fifo(defaultFile());
        ASSERT_TRUE(fifo.made());
        apply({});
        // The helper must not have been needed as the other end, which shows that the load came
        // back by itself.
        EXPECT_FALSE(fifo.wasNeeded());
    }
    EXPECT_EQ(1, capture_.countLines("Collector peer list " + defaultFile() + " is not a regular file; ignored")) << log();
    EXPECT_EQ("cfg:9998\n", groups());

    // Grown line by line until it just passes 4 MiB. The lines are valid endpoints, so the size
    // alone is the reason for the refusal.
    std::string big;
    while (big.size() <= 4 * 1024 * 1024) big += "peer" + std::to_string(big.size()) + ":9000\n";
    ASSERT_TRUE(testsupport::writeWholeFile(defaultFile(), big));
    // A second configuration is used so that the list is loaded afresh, this time through the
    // option that names the file.
    TestConfiguration other(capture_.get());
    other.setEnvironment(&environment_);
    other.agentPath = configuration_.agentPath;
    util::Properties properties(nullptr, true);
    properties.put("collectorlist", defaultFile().c_str());
    other.applyOptions(properties, false);
    EXPECT_EQ(1, capture_.countLines("Collector peer list " + defaultFile() + " is too large (")) << log();
    EXPECT_EQ(1u, other.getCollectorList().getGroupCount());
}

TEST_F(PeerListTest, ALongListIsLoggedInSummary) {
    apply({});
    CollectorList::Groups groups;
    // One hundred groups of one endpoint; with the configured collector the list has 101.
    for (int i = 0; i < 100; ++i) {
        CollectorList::Group group;
        Configuration::parseEndPoints(("c" + std::to_string(i) + ":9000").c_str(), group, 0);
        groups.add(group);
    }
    configuration_.storeCollectorList(groups, true, true);
    const uint64_t count = configuration_.getCollectorList().getGroupCount();
    ASSERT_GT(count, CollectorList::PRINT_LIMIT);
    // PRINT_LIMIT + 1 lines match, however long the list is, and one line gives the number left
    // out, 101 - PRINT_LIMIT. A long list from a collector therefore cannot flood the log.
    EXPECT_EQ(static_cast<int>(CollectorList::PRINT_LIMIT) + 1, capture_.countLines("Server/Collector")) << log();
    EXPECT_EQ(1, capture_.countLines("... " + std::to_string(count - CollectorList::PRINT_LIMIT) + " more"));
}

CollectorList::Groups twoGroups() {
    CollectorList::Group first;
    CollectorList::Group second;
    // EXPECT and not ASSERT, because a fatal assertion can only be used in a function returning
    // void. The endpoints c2 and c3 have no port, and the 0 passed as default leads to 9998, as
    // the stored file shows.
    EXPECT_EQ(2u, Configuration::parseEndPoints("c1:9000|c2", first, 0));
    EXPECT_EQ(2u, Configuration::parseEndPoints("c3|c4:1", second, 0));
    CollectorList::Groups groups;
    groups.add(first);
    groups.add(second);
    return groups;
}

TEST_F(PeerListTest, StoreWritesExactLinesCreatesTheDirectoryAndReplacesTheList) {
    apply({});
    struct stat info {};
    // Checked first, so that the directory found after the store is known to have been created by
    // it.
    ASSERT_NE(0, ::stat((storage_ + "/agent/conf").c_str(), &info)) << "no configuration directory yet";
    configuration_.getCollectorList().nextGroup();
    // The two flags ask to select the first endpoint and not to print the list.
    configuration_.storeCollectorList(twoGroups(), true, false);
    // The file holds the received groups only, with their ports written out. The configured
    // collector is left out because it is added again at the next load.
    EXPECT_EQ("c1:9000|c2:9998\nc3:9998|c4:1\n", testsupport::readWholeFile(defaultFile()));
    ASSERT_EQ(0, ::stat((storage_ + "/agent/conf").c_str(), &info));
    EXPECT_EQ(0755u, info.st_mode & 07777);
    EXPECT_EQ(1, capture_.countLines("Storing collector peer list (2 entries) to " + defaultFile())) << log();
    EXPECT_EQ("c1:9000|c2:9998\nc3:9998|c4:1\ncfg:9998\n", groups());
    EXPECT_STREQ("c1:9000", configuration_.getCollector().toString().c_str());
    EXPECT_EQ(0, capture_.countLines("Server/Collector")) << "printed only when asked";

    // What was stored is what the next start loads.
    TestConfiguration next(capture_.get());
    next.setEnvironment(&environment_);
    next.agentPath = configuration_.agentPath;
    agent::config::ConfigFile file;
    // The next start has another configured collector. Three groups, two stored and other:1, show
    // that the old cfg:9998 did not get into the file; otherwise there would be four.
    std::string text = "name = peer\ncollector = other:1\nstorage = " + storage_ + "\n";
    file.parse("qvhostagent.ini", text.c_str(), static_cast<int32_t>(text.size()), nullptr);
    next.applyHostConfiguration(file.getRoot());
    next.applyOptions(util::Properties(nullptr, true), false);
    EXPECT_EQ(3u, next.getCollectorList().getGroupCount());
    EXPECT_STREQ("c1:9000", next.getCollector().toString().c_str());
}

TEST_F(PeerListTest, AFailedStoreIsLoggedAndTheNewListUsedAllTheSame) {
    ASSERT_TRUE(testsupport::writeWholeFile(scratch_.path() + "/plain", "x"));
    // The target lies below a regular file, so it cannot be created whatever the user's rights
    // are.
    apply({{"collectorlist", scratch_.path() + "/plain/list"}});
    configuration_.storeCollectorList(twoGroups(), false, true);
    EXPECT_EQ(1, capture_.countLines("Storing collector peer list currently not possible (")) << log();
    // The list in memory does not depend on the file: the new groups are in use although nothing
    // could be saved.
    EXPECT_EQ("c1:9000|c2:9998\nc3:9998|c4:1\ncfg:9998\n", groups());
    EXPECT_STREQ("cfg:9998", configuration_.getCollector().toString().c_str()) << "not selected";
    // One line for each of the three groups, since this call asks for printing.
    EXPECT_EQ(3, capture_.countLines("Server/Collector"));
}

// The controller thread stores lists while a channel thread steps through them and reads the
// endpoint: every endpoint seen belongs to a stored list, and every stored file is complete.
TEST_F(PeerListTest, StoreWhileAnotherThreadSteps) {
    apply({});
    std::atomic<bool> done{false};
    std::atomic<int> bad{0};
    std::atomic<int> steps{0};
    std::thread channel([&] {
        // The thread goes on until the stores are finished and it has made at least 100 steps, so
        // the test cannot pass with a thread that was started too late to do anything.
        while (!done.load() || steps.load() < 100) {
            try {
                EndPoint e = configuration_.getCollectorList().nextEndPoint(true);
                std::string host = e.host.c_str();
                // The stored hosts all begin with "s" and the configured one is "cfg"; any other
                // host would be a mixture of two lists or memory already released.
                if (host != "cfg" && host.rfind("s", 0) != 0) bad.fetch_add(1);
                if (configuration_.getCollector().port < 1) bad.fetch_add(1);
            } catch (const std::exception&) {
                bad.fetch_add(1);
            }
            steps.fetch_add(1);
        }
    });
    for (int round = 0; round < 200; ++round) {
        CollectorList::Groups groups;
        // Stores one to three equal groups: round 4 gives two, each with s4a:1 and s4b:2. Even
        // rounds also select the first endpoint, while odd ones leave the endpoint the channel is
        // using.
        for (int g = 0; g <= round % 3; ++g) {
            CollectorList::Group group;
            std::string text = "s" + std::to_string(round) + "a:1|s" + std::to_string(round) + "b:2";
            Configuration::parseEndPoints(text.c_str(), group, 0);
            groups.add(group);
        }
        configuration_.storeCollectorList(groups, round % 2 == 0, false);
        std::string stored = testsupport::readWholeFile(defaultFile());
        // The file must have content and end with a newline after the store, which a write cut off
        // in the middle of a line would not.
        if (stored.empty() || stored.back() != '\n') bad.fetch_add(1);
    }
    done.store(true);
    // Joined before the count is read, so no step is still under way when the assertions run.
    channel.join();
    EXPECT_EQ(0, bad.load());
    CollectorList::Groups all = configuration_.getCollectorList().getGroups();
    EXPECT_STREQ("cfg:9998", CollectorList::formatGroup(all[all.size() - 1]).c_str());
}

}  // namespace
