// ctest-labels: threads
#include "agent/BaseAgent.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "agent/AgentOptions.h"
#include "agent/Configuration.h"
#include "agent/DebugFlags.h"
#include "support/base/CollectorStandIn.h"
#include "support/agent/TestAgent.h"
#include "util/BuildInfo.h"
#include "util/Counter.h"
#include "util/Log.h"
#include "util/Properties.h"

#include <apr_env.h>
#include <apr_time.h>
#include <apr_thread_proc.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>

namespace {

using test::LiveAgent;
using test::TestAgent;
using testsupport::CollectorStandIn;

// The message written by util::Log::logAligned for label and value in the start-up tables.
std::string aligned(const std::string& label, const std::string& value) {
    // One blank follows the label and dots fill up to column 29. "Version" makes 8 characters with
    // its blank, so 21 dots follow; a label of 28 characters or more gets none.
    std::string text = label + " ";
    while (text.size() < 29) text += '.';
    // An empty value leaves text that ends in a blank, which the buffers test uses as a prefix
    // matching that table row whatever its value.
    return text + " " + value;
}

// A newline at the very end adds no empty last line, and empty text gives no lines at all.
std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// Index of the first line at or after from that ends with message; -1 when none.
int findLineEndingWith(const std::vector<std::string>& lines, const std::string& message, int from = 0) {
    // A from of -1, the result of a failed search, becomes a huge index here, so the loop is
    // skipped and the answer is -1 again.
    for (size_t i = static_cast<size_t>(from); i < lines.size(); ++i) {
        const std::string& line = lines[i];
        // Only the end is compared, because a log line carries its own prefix before the message.
        // The size check must come first: for a shorter line the unsigned subtraction would wrap
        // and compare would throw.
        if (line.size() >= message.size() && line.compare(line.size() - message.size(), message.size(), message) == 0) {
            return static_cast<int>(i);
        }
    }
    return -1;
}

// The reconnect test compares this text with the configuration's own collector text, so both have
// to keep the same host:port form.
std::string endpoint(const CollectorStandIn& standIn) { return "127.0.0.1:" + std::to_string(standIn.port()); }

struct AgentIdCase {
    const char* name;
    const char* text;  // null: no "agent.id" property
    // 0 is expected both for a missing property and for refused text; getAgentId does not tell
    // them apart.
    uint32_t expected;
};

class AgentIdTest : public ::testing::TestWithParam<AgentIdCase> {};

// Each case builds its own agent, because a parsed non-zero id is kept and would hide the text of
// the next case.
TEST_P(AgentIdTest, ParsesTheWholeTextAsHexadecimal) {
    TestAgent agent;
    // A null text leaves the property out altogether, which is a different case from the empty
    // text "".
    if (GetParam().text != nullptr) agent.putProperty("agent.id", GetParam().text);
    EXPECT_EQ(GetParam().expected, agent.getAgentId());
}

// The limits are 32 bits wide: ffffffff is the largest id, while 100000000 is one more and gives 0
// instead of being cut to its low bits. Text that is only partly hexadecimal, such as 12zz, also
// gives 0 and not 0x12. The names become part of the test names, so they must be unique and free
// of blanks and punctuation.
INSTANTIATE_TEST_SUITE_P(
    Texts, AgentIdTest,
    ::testing::Values(AgentIdCase{"lower", "1a2b", 0x1a2b}, AgentIdCase{"upperWithPrefix", "0X1A2B", 0x1a2b},
                      AgentIdCase{"blanksAround", " ff\t", 0xff}, AgentIdCase{"largest", "ffffffff", 0xffffffffu},
                      AgentIdCase{"beyond32Bits", "100000000", 0}, AgentIdCase{"trailingText", "12zz", 0},
                      AgentIdCase{"negative", "-1", 0}, AgentIdCase{"prefixOnly", "0x", 0},
                      AgentIdCase{"empty", "", 0}, AgentIdCase{"notHex", "zz", 0},
                      AgentIdCase{"zero", "0", 0}, AgentIdCase{"missing", nullptr, 0}),
    [](const ::testing::TestParamInfo<AgentIdCase>& info) { return std::string(info.param.name); });

TEST(BaseAgentTest, AgentIdIsKeptOnceParsedAndReparsedWhileZero) {
    TestAgent agent;
    agent.putProperty("agent.id", "zz");
    EXPECT_EQ(0u, agent.getAgentId());
    // The 0 from "zz" was not kept as an id, so this new text is parsed and gives 31.
    agent.putProperty("agent.id", "1f");
    EXPECT_EQ(0x1fu, agent.getAgentId());
    // An id other than 0 is now held, so this change must have no effect.
    agent.putProperty("agent.id", "2e");
    EXPECT_EQ(0x1fu, agent.getAgentId());
}

// A look-up that found nothing is not repeated while the properties stay as they were, but one
// that comes later, after other keys, is found.
TEST(BaseAgentTest, AgentIdMissingAtFirstIsFoundOnceThePropertyComes) {
    TestAgent agent;
    EXPECT_EQ(0u, agent.getAgentId());
    // Asks again with the properties unchanged, which is the path where the look-up is not
    // repeated.
    EXPECT_EQ(0u, agent.getAgentId());
    // A different key changes the properties, so the look-up may run again, yet it must still find
    // nothing.
    agent.putProperty("agent.other", "1");
    EXPECT_EQ(0u, agent.getAgentId());
    agent.putProperty("agent.id", "3c");
    EXPECT_EQ(0x3cu, agent.getAgentId());
}

struct BuildInfoCase {
    const char* name;
    const char* key;
    const char* osProperty;  // null: "build.os.name" not set
    // The expected return value; when false, the caller's string must also stay as it was.
    bool known;
    std::string expected;
};

class BuildInfoTest : public ::testing::TestWithParam<BuildInfoCase> {};

TEST_P(BuildInfoTest, KnowsExactlyTwoKeys) {
    const BuildInfoCase& c = GetParam();
    TestAgent agent;
    if (c.osProperty != nullptr) agent.putProperty("build.os.name", c.osProperty);
    // The start text shows whether a failed look-up wrote to its output.
    util::String value("untouched");
    ASSERT_EQ(c.known, agent.getBuildInfo(c.key, value));
    EXPECT_STREQ(c.known ? c.expected.c_str() : "untouched", value.c_str());
}

// A property replaces the built-in answer for the operating system name only: with "Other" set,
// agent.version still gives the built-in version. Keys must match in full and in case, and a null
// key is simply unknown.
INSTANTIATE_TEST_SUITE_P(
    Keys, BuildInfoTest,
    ::testing::Values(
        BuildInfoCase{"version", "agent.version", nullptr, true, util::BuildInfo::getVersionString()},
        BuildInfoCase{"osFromBuild", "build.os.name", nullptr, true, util::BuildInfo::getOsName()},
        BuildInfoCase{"osFromProperty", "build.os.name", "Other", true, "Other"},
        BuildInfoCase{"versionIgnoresOsProperty", "agent.version", "Other", true,
                      util::BuildInfo::getVersionString()},
        BuildInfoCase{"otherCase", "AGENT.VERSION", nullptr, false, ""},
        BuildInfoCase{"prefixOfKey", "agent.versio", nullptr, false, ""},
        BuildInfoCase{"unknown", "os.name", nullptr, false, ""},
        BuildInfoCase{"nullKey", nullptr, nullptr, false, ""}),
    [](const ::testing::TestParamInfo<BuildInfoCase>& info) { return std::string(info.param.name); });

TEST(BaseAgentTest, PropertyLookupPrefersAgentPropertiesOverBuildInfo) {
    TestAgent agent;
    util::String value("untouched");
    // Neither an unknown key nor a null key may touch the output, which the check on "untouched"
    // shows after both calls.
    EXPECT_FALSE(agent.getProperty("no.such.key", value));
    EXPECT_FALSE(agent.getProperty(nullptr, value));
    EXPECT_STREQ("untouched", value.c_str());

    // No property of this name has been put yet, so the answer comes from the build information.
    ASSERT_TRUE(agent.getProperty("agent.version", value));
    EXPECT_STREQ(util::BuildInfo::getVersionString(), value.c_str());

    // From here on the agent's own property hides the build value, unlike getBuildInfo, which
    // ignores a property for this key.
    agent.putProperty("agent.version", "9.9");
    agent.putProperty("some.key", "some value");
    ASSERT_TRUE(agent.getProperty("agent.version", value));
    EXPECT_STREQ("9.9", value.c_str());
    ASSERT_TRUE(agent.getProperty("some.key", value));
    EXPECT_STREQ("some value", value.c_str());
}

// A reader's value stays whole while another thread replaces the property: each value read is
// one of the written texts, never freed or mixed memory (ASan / TSan catch a borrowed pointer).
TEST(BaseAgentTest, PropertyCopySurvivesConcurrentOverwrite) {
    TestAgent agent;
    // The two texts differ in both length and letter, so a value with the length of one and the
    // content of the other matches neither.
    const std::string first(200, 'a');
    const std::string second(300, 'b');
    agent.putProperty("shared", first.c_str());
    std::atomic<bool> stop{false};
    std::thread writer([&] {
        // Even rounds write the second text, so the very first write already replaces the value
        // put above.
        for (int i = 0; i < 20000; ++i) agent.putProperty("shared", (i % 2 == 0 ? second : first).c_str());
        stop = true;
    });
    // Atomic because several readers may count a failure at the same time.
    std::atomic<int> bad{0};
    std::vector<std::thread> readers;
    for (int r = 0; r < 3; ++r) {
        readers.emplace_back([&] {
            util::String value;
            // The condition is tested last, so each reader reads at least once even if the writer
            // has already finished.
            do {
                if (!agent.getProperty("shared", value)) {
                    ++bad;
                    // In a do-while loop this jumps to the test of stop, so a reader whose
                    // look-ups fail still ends.
                    continue;
                }
                // Copies by the stated length and not up to the first zero byte, so a length that
                // does not belong to the characters is noticed too.
                std::string text(value.c_str(), static_cast<size_t>(value.length()));
                if (text != first && text != second) ++bad;
            } while (!stop);
        });
    }
    // The writer goes first: it sets stop after its last write, and the readers run until they see
    // it.
    writer.join();
    for (std::thread& reader : readers) reader.join();
    EXPECT_EQ(0, bad.load());
}

struct InstrumentationCase {
    const char* name;
    // Passed to the agent one after the other; an empty list checks the state of a new agent.
    std::vector<int32_t> states;
    int32_t expected;
};

class InstrumentationStateTest : public ::testing::TestWithParam<InstrumentationCase> {};

TEST_P(InstrumentationStateTest, DisablingIsOneWay) {
    TestAgent agent;
    for (int32_t state : GetParam().states) agent.setInstrumentationEnabled(state);
    EXPECT_EQ(GetParam().expected, agent.getInstrumentationState());
}

// 0 asks to enable and other values are reasons to disable. In 5, 0, 17 the 5 is stored, the 0 is
// refused and the 17 replaces the 5. Before registration the state is -1, and enabling does not
// change it.
INSTANTIATE_TEST_SUITE_P(
    Sequences, InstrumentationStateTest,
    ::testing::Values(InstrumentationCase{"initial", {}, -1},
                      InstrumentationCase{"enableBeforeRegistrationRefused", {0}, -1},
                      InstrumentationCase{"disable", {5}, 5},
                      InstrumentationCase{"reEnableRefused", {5, 0}, 5},
                      InstrumentationCase{"laterReasonReplaces", {5, 0, 17}, 17}),
    [](const ::testing::TestParamInfo<InstrumentationCase>& info) { return std::string(info.param.name); });

struct ManagedCase {
    const char* name;
    int32_t technologyType;
    bool managed;
};

class ManagedRuntimeTest : public ::testing::TestWithParam<ManagedCase> {};

TEST_P(ManagedRuntimeTest, ByTechnologyType) {
    // The type is fixed when the agent is built, so each case needs its own agent.
    TestAgent agent(GetParam().technologyType);
    EXPECT_EQ(GetParam().technologyType, agent.getTechnologyType());
    EXPECT_EQ(GetParam().managed, agent.isManagedRuntime());
}

// Only types 1 and 2 count as managed here; 0, 4 and 16 do not.
INSTANTIATE_TEST_SUITE_P(Types, ManagedRuntimeTest,
                         ::testing::Values(ManagedCase{"java", 1, true}, ManagedCase{"dotnet", 2, true},
                                           ManagedCase{"native", 4, false}, ManagedCase{"webserver", 16, false},
                                           ManagedCase{"none", 0, false}),
                         [](const ::testing::TestParamInfo<ManagedCase>& info) {
                             return std::string(info.param.name);
                         });

TEST(BaseAgentTest, BaseAnswersOfTheDumpAndRuntimeOperations) {
    TestAgent agent;
    EXPECT_EQ(200, agent.prepareMemoryDump());
    EXPECT_FALSE(agent.runGarbageCollector());
    EXPECT_STREQ("UNKNOWN", agent.getRuntimeVersion().c_str());
    // Starts away from 0 so that the check below proves the call wrote 0 even though it returned
    // false.
    int32_t reason = 42;
    EXPECT_FALSE(agent.getSuspensionReason(&reason));
    EXPECT_EQ(0, reason);
    // A null output pointer is allowed and must not be written through.
    EXPECT_FALSE(agent.getSuspensionReason(nullptr));
    EXPECT_EQ(nullptr, agent.getConfiguration());
    EXPECT_EQ(nullptr, agent.getInstrumentorClient());
    // Stops the test on null, because the next line uses the pointer.
    ASSERT_NE(nullptr, agent.getPerfMonSubscriptionMutex());
    EXPECT_STREQ("PerfMonSubscriptionMutex", agent.getPerfMonSubscriptionMutex()->getName());
}

// Fork hooks reach every live agent in creation order, and nothing once all are gone.
TEST(BaseAgentTest, ForkHooksWalkTheProcessWideAgentList) {
    auto first = std::make_unique<TestAgent>();
    auto second = std::make_unique<TestAgent>(1);
    agent::BaseAgent::forkPrepare();
    agent::BaseAgent::forkParent();
    agent::BaseAgent::forkChild();
    // Both agents expect the same list, one entry for each hook in the order prepare, parent,
    // child. Each has its own recorder, so an agent that was passed over would show missing calls.
    const std::vector<std::string> expected{"lockTransformation()", "unlockTransformation()", "shutdown(true)"};
    EXPECT_EQ(expected, first->recorder.calls());
    EXPECT_EQ(expected, second->recorder.calls());

    // A destroyed agent must have left the list, or the next hook would call into freed memory.
    first.reset();
    // Drops the three earlier calls so that the next check sees only the new one.
    second->recorder.clear();
    agent::BaseAgent::forkPrepare();
    EXPECT_EQ(std::vector<std::string>{"lockTransformation()"}, second->recorder.calls());

    second.reset();
    agent::BaseAgent::forkPrepare();  // no agent: nothing to reach

    // An agent created after the list ran empty must be reached again.
    TestAgent third;
    agent::BaseAgent::forkChild();
    EXPECT_EQ(std::vector<std::string>{"shutdown(true)"}, third.recorder.calls());
}

TEST(BaseAgentTest, SerialNumbersStartAtOneAndWrapBeforeTheSignBit) {
    TestAgent agent;
    EXPECT_EQ(1, agent.nextSerialNumber());
    EXPECT_EQ(2, agent.nextSerialNumber());
    // Sets the number handed out next. 0x7FFFFFFE is the last one before the wrap; 0x7FFFFFFF is
    // not given out, and counting resumes at 1 and not at 0.
    agent.setSerialCounter(0x7FFFFFFE);
    EXPECT_EQ(0x7FFFFFFE, agent.nextSerialNumber());
    EXPECT_EQ(1, agent.nextSerialNumber());
    EXPECT_EQ(2, agent.nextSerialNumber());
}

// Threads drawing serial numbers across the wrap get distinct positive numbers.
TEST(BaseAgentTest, SerialNumbersAreDistinctAcrossThreadsAndTheWrap) {
    TestAgent agent;
    // Leaves 51 numbers up to and including 0x7FFFFFFE. The other 15949 of the 16000 draws start
    // again at 1, far below the first range, so the two cannot overlap.
    agent.setSerialCounter(0x7FFFFFFE - 50);
    constexpr int kThreads = 8;
    constexpr int kCalls = 2000;
    // Sized before the threads start, and each thread appends to its own entry only, so no lock is
    // needed.
    std::vector<std::vector<int32_t>> drawn(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // The index t is captured by value, since the loop changes it while the threads are
        // running.
        threads.emplace_back([&, t] {
            for (int i = 0; i < kCalls; ++i) drawn[t].push_back(agent.nextSerialNumber());
        });
    }
    for (std::thread& thread : threads) thread.join();
    std::set<int32_t> all;
    for (const auto& numbers : drawn) {
        for (int32_t n : numbers) {
            EXPECT_GE(n, 1);
            EXPECT_LE(n, 0x7FFFFFFE);
            all.insert(n);
        }
    }
    // The set drops duplicates, so it reaches 16000 entries only if no number was drawn twice.
    EXPECT_EQ(static_cast<size_t>(kThreads * kCalls), all.size());
}

// A seam onto the two statistics, which the technology agents fill.
class StatisticsAgent : public TestAgent {
public:
    // Feeds the counter that takeStatisticsSnapshot1 reads.
    void addTransformation(int64_t value) { transformationStatistic_->add(value); }
    // Feeds the counter that takeStatisticsSnapshot2 reads.
    void addClassHook(int64_t value) { classHookStatistic_->add(value); }
};

TEST(BaseAgentTest, StatisticsSnapshotsCopyAndResetTheirOwnCounter) {
    StatisticsAgent agent;
    agent.addTransformation(5);
    agent.addTransformation(7);
    agent.addClassHook(100);

    // Uses the agent's pool and is declared after the agent, so it is destroyed first, while the
    // pool still exists.
    util::Counter target(agent.getPool());
    // The values 5 and 7 give count 2, total 12, minimum 5 and maximum 7; the 100 in the other
    // counter must not show up.
    agent.takeStatisticsSnapshot1(target);
    EXPECT_EQ(2u, target.getCount());
    EXPECT_EQ(12, target.getTotal());
    EXPECT_EQ(5, target.getMinimum());
    EXPECT_EQ(7, target.getMaximum());

    // An empty result proves two things: the first snapshot reset its source, and a snapshot
    // replaces the target's content instead of adding to it.
    agent.takeStatisticsSnapshot1(target);
    EXPECT_EQ(0u, target.getCount());

    // The class hook value is still there, so the two snapshots of the other counter did not reset
    // this one.
    agent.takeStatisticsSnapshot2(target);
    EXPECT_EQ(1u, target.getCount());
    EXPECT_EQ(100, target.getTotal());
    agent.takeStatisticsSnapshot2(target);
    EXPECT_EQ(0u, target.getCount());
    // An empty counter holds the largest value as its minimum, so that whatever is added first
    // becomes the new minimum.
    EXPECT_EQ(INT64_MAX, target.getMinimum());
}

struct CallbackLog {
    std::vector<std::string> calls;
};

// The log arrives through the context pointer given at registration, so the entries show which
// registration was used.
void recordCallback(const util::String& name, util::TypedLinkedList<agent::CustomSensorProperty>* value,
                    void* context) {
    static_cast<CallbackLog*>(context)->calls.push_back(std::string(name.c_str()) +
                                                        (value == nullptr ? ":null" : ":list"));
}

TEST(BaseAgentTest, PropertyCallbacksRegisterOncePerName) {
    TestAgent agent;
    CallbackLog firstLog;
    CallbackLog secondLog;
    EXPECT_TRUE(agent.registerPropertyCallback("sensor", recordCallback, &firstLog));
    // The refused call passes a different log, so the checks below can tell that the first
    // registration stayed in force.
    EXPECT_FALSE(agent.registerPropertyCallback("sensor", recordCallback, &secondLog));
    // A null function may be registered under a name; calling that name must then do nothing.
    EXPECT_TRUE(agent.registerPropertyCallback("silent", nullptr, &secondLog));

    agent.callPropertyCallback("sensor", nullptr);
    agent.callPropertyCallback("silent", nullptr);
    agent.callPropertyCallback("unknown", nullptr);
    EXPECT_EQ(std::vector<std::string>{"sensor:null"}, firstLog.calls);
    // Stays empty because its "sensor" registration was refused and its "silent" one has no
    // function to call.
    EXPECT_TRUE(secondLog.calls.empty());
}

// --- start-up information ------------------------------------------------------------------

struct LogFileCase {
    const char* name;
    const char* agentName;    // set after the configuration was read (as the native kit does)
    const char* logFile;      // "logfile" relative to the scratch directory, null for none
    const char* fileLevel;
    std::string expected;     // file stem relative to the scratch directory, "<pid>" replaced; "" for no file
};

class OpenLogFileTest : public ::testing::TestWithParam<LogFileCase> {};

TEST_P(OpenLogFileTest, NamesTheFileAndSetsTheThresholds) {
    const LogFileCase& c = GetParam();
    test::AgentOptionList options{{"loglevelfile", c.fileLevel}, {"loglevelcon", "severe"}};
    // Declared before the agent and so destroyed after it, which keeps the directory object alive
    // for as long as the agent may write its log there.
    testsupport::ScratchDirectory other("qvlogopt");
    if (c.logFile != nullptr) options.push_back({"logfile", other.file(c.logFile)});
    LiveAgent agent(options);
    // Must come before openLogFile, because the default file name is built from the agent name.
    agent.configuration().setAgentName(util::String(c.agentName));

    // Level "off" opens no file but still counts as success.
    EXPECT_EQ(APR_SUCCESS, agent.openLogFile());
    EXPECT_EQ(util::Log::parseLevel(c.fileLevel), agent.getLog()->getFileLevel());
    EXPECT_EQ(util::Log::SEVERE, agent.getLog()->getConsoleLevel());
    if (c.expected.empty()) {
        EXPECT_FALSE(agent.getLog()->hasFileName());
        return;
    }
    std::string expected = c.expected;
    // Every non-empty expected name contains the placeholder, which is 5 characters long; the
    // process id is known only at run time.
    expected.replace(expected.find("<pid>"), 5, std::to_string(getpid()));
    // A configured path lies in the separate directory, the default one below the agent's own
    // scratch directory.
    const std::string base = c.logFile != nullptr ? other.path() : agent.scratch().path();
    agent.getLog()->log(util::Log::SEVERE, "first line");
    // The log appends its rotation index to the stem.
    const std::string written = agent.getLog()->getFileName().c_str();
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    // The dot keeps a process id that merely begins with the same digits from passing.
    EXPECT_EQ(0u, written.rfind(base + "/" + expected + ".", 0)) << written;
    EXPECT_EQ(".log", written.substr(written.size() - 4));
    EXPECT_TRUE(std::filesystem::exists(written)) << written;
}

INSTANTIATE_TEST_SUITE_P(
    Names, OpenLogFileTest,
    ::testing::Values(LogFileCase{"bracketsInName", "a[b]", nullptr, "info", "log/qv_a_b_<pid>"},
                      LogFileCase{"configuredPath", "any", "custom/mine.log", "fine", "custom/mine_<pid>"},
                      LogFileCase{"fileLevelOff", "any", nullptr, "off", ""}),
    [](const ::testing::TestParamInfo<LogFileCase>& info) { return std::string(info.param.name); });

TEST(StartupInfoTest, BannerAndTableInTheLogFile) {
    LiveAgent agent({});
    // Prepares the agent without starting it, so no collector is needed to get the banner.
    ASSERT_EQ(APR_SUCCESS, agent.prepare());
    const std::vector<std::string> lines = linesOf(agent.logText());

    std::string title = std::string(util::BuildInfo::getVendorName()) + " Agent for Test " +
                        util::BuildInfo::getLegalNotice() + " " + util::BuildInfo::getVendorName() + ", " +
                        util::BuildInfo::getVendorUrl();
    const int titleLine = findLineEndingWith(lines, title);
    // Index 0 fails as well, since the upper rule needs a line before the title.
    ASSERT_GT(titleLine, 0) << agent.logText();
    // Both rules are as long as the title. This search starts at the top of the log, the next one
    // at the title, so they find the upper and the lower rule.
    EXPECT_EQ(titleLine - 1, findLineEndingWith(lines, std::string(title.size(), '-')));
    EXPECT_EQ(titleLine + 1, findLineEndingWith(lines, std::string(title.size(), '-'), titleLine));

    const std::string version = std::string(util::BuildInfo::getVersionString()) + ", build date " +
                                util::BuildInfo::getCompileDate() + " " + util::BuildInfo::getCompileTime() +
                                ", svn rev. " + util::BuildInfo::getChangeNumber();
    // Level names are trimmed before use, as the table shows them without surrounding blanks.
    const std::string level = util::String(util::Log::getLevelName(util::Log::FINEST)).trim().c_str();
    const std::string off = util::String(util::Log::getLevelName(util::Log::NONE)).trim().c_str();
    // In the order of the banner; each after the one before.
    const std::vector<std::string> expected{
        aligned("Version", version),
        aligned("Build platform", "Linux x86 64-bit"),
        aligned("OS edition", "Standard"),
        aligned("OS productId", "Unknown"),
        aligned("Hyper-V friendly name", "Unknown"),
        aligned("Bootstrap version", "not bootstrapped"),
        aligned("Log level console", off),
        aligned("Log level file", level),
        aligned("Log file", agent.getLog()->getFileName().c_str()),
        aligned("APR version", util::BuildInfo::getAprVersion()),
        aligned("OpenSSL version", util::BuildInfo::getOpenSslVersion()),
        aligned("Agent host", agent.getHostName().c_str()),
    };
    int at = titleLine;
    for (const std::string& message : expected) {
        const int found = findLineEndingWith(lines, message, at);
        // The search includes the line found last, so a good match must lie strictly after it. A
        // missing row gives -1 and fails the same check.
        ASSERT_GT(found, at) << "missing or out of order: " << message << "\n" << agent.logText();
        at = found;
    }
    // This row is looked up again because it must also be logged at warning level, which shows in
    // the part of the line before the message.
    const int bootstrap = findLineEndingWith(lines, aligned("Bootstrap version", "not bootstrapped"));
    EXPECT_NE(std::string::npos, lines[bootstrap].find(" warning ")) << lines[bootstrap];
    EXPECT_EQ(1, agent.countLogLines("Command line is "));
}

// A child run of this program with secrets on its command line writes its banner into a
// directory the parent names; the banner shows the command line masked.
TEST(StartupInfoChild, DISABLED_WritesTheBanner) {
    char* directory = nullptr;
    apr_pool_t* pool = nullptr;
    ASSERT_EQ(APR_SUCCESS, apr_pool_create(&pool, nullptr));
    // Without the variable the test was not started by its parent, for example in a run that
    // includes all disabled tests, so it is skipped.
    if (apr_env_get(&directory, "QV_TEST_BANNER_DIR", pool) != APR_SUCCESS) {
        // Has to come before the skip, which returns from the test.
        apr_pool_destroy(pool);
        GTEST_SKIP() << "run by StartupInfoTest only";
    }
    {
        // The inner block ends the agent's life before the pool that holds the directory text is
        // destroyed.
        LiveAgent agent(test::AgentOptionList{{"logfile", std::string(directory) + "/banner.log"}});
        agent.prepare();
    }
    apr_pool_destroy(pool);
}

TEST(StartupInfoTest, CommandLineSecretsAreMasked) {
    testsupport::ScratchDirectory directory("qvbanner");
    apr_pool_t* pool = nullptr;
    ASSERT_EQ(APR_SUCCESS, apr_pool_create(&pool, nullptr));
    // Set in this process because the child receives its environment from here.
    ASSERT_EQ(APR_SUCCESS, apr_env_set("QV_TEST_BANNER_DIR", directory.path().c_str(), pool));
    // Covers a secret joined to its name by an equals sign, a secret given as the next argument,
    // and a harmless pair that must stay readable. The filter selects the child test, and the
    // closing null ends the list.
    const char* arguments[] = {"agent_BaseAgentTest", "--gtest_filter=StartupInfoChild.*",
                               "--gtest_also_run_disabled_tests", "-Dapp.password=hunter2", "--token", "s3cr3t",
                               "plain=visible", nullptr};
    apr_procattr_t* attributes = nullptr;
    ASSERT_EQ(APR_SUCCESS, apr_procattr_create(&attributes, pool));
    // With this type the child inherits the environment, which is why the environment argument
    // below can be null.
    ASSERT_EQ(APR_SUCCESS, apr_procattr_cmdtype_set(attributes, APR_PROGRAM_ENV));
    // Leaves the child's input as it is and gives it no output streams, so its test report does
    // not mix with this one.
    ASSERT_EQ(APR_SUCCESS, apr_procattr_io_set(attributes, APR_NO_PIPE, APR_NO_FILE, APR_NO_FILE));
    apr_proc_t child{};
    // This link names the running program itself, so the test does not depend on where the binary
    // lies or what it is called.
    ASSERT_EQ(APR_SUCCESS, apr_proc_create(&child, "/proc/self/exe", arguments, nullptr, attributes, pool));
    // Starts at a failing value, so a wait that stores nothing is not taken for success.
    int code = -1;
    apr_exit_why_e why;
    apr_proc_wait(&child, &code, &why, APR_WAIT);
    // The variable and the pool are cleaned up before the exit code is asserted, because a failed
    // assertion returns at once and would leave the variable set for later tests.
    apr_env_delete("QV_TEST_BANNER_DIR", pool);
    apr_pool_destroy(pool);
    ASSERT_EQ(0, code);

    std::string text;
    for (const auto& entry : std::filesystem::directory_iterator(directory.path())) {
        // The log adds the process id and a rotation index to the name, so the file is found by
        // its start and not as banner.log.
        if (entry.path().filename().string().rfind("banner_", 0) == 0) text += testsupport::readWholeFile(entry.path());
    }
    const std::vector<std::string> lines = linesOf(text);
    int line = -1;
    for (size_t i = 0; i < lines.size(); ++i) {
        // Keeps going to the end, so the last matching line is the one checked.
        if (lines[i].find("Command line is ") != std::string::npos) line = static_cast<int>(i);
    }
    ASSERT_GE(line, 0) << text;
    // Names stay visible and only the values become ***, with the order of the arguments
    // unchanged.
    EXPECT_NE(std::string::npos, lines[line].find("-Dapp.password=*** --token *** plain=visible")) << lines[line];
    // Searches the whole log and not just the command line row, so a secret written elsewhere in
    // it fails the test too.
    EXPECT_EQ(std::string::npos, text.find("hunter2"));
    EXPECT_EQ(std::string::npos, text.find("s3cr3t"));
}

TEST(StartupInfoTest, RuntimePropertiesAndHostName) {
    LiveAgent agent(test::AgentOptionList{{"overridehostname", "override.example"}});
    agent.collectRuntimeProperties();
    const char* keys[] = {"runtime.processors", "runtime.logical.processors", "os.arch", "os.name",
                          "runtime.maxmemory", "os.version", "agent.start.tickcount", "agent.start.date",
                          "agent.host", "os.edition", "os.productid", "os.hypervfriendlyname", "os.libc",
                          "host.cpu", "container.type", "os.startuptime", "os.user"};
    for (const char* key : keys) {
        util::String value;
        // Carries on after a failure, so one run names every missing key.
        EXPECT_TRUE(agent.getProperty(key, value)) << key;
    }
    util::String value;
    ASSERT_TRUE(agent.getProperty("agent.host", value));
    EXPECT_STREQ("override.example", value.c_str());
    ASSERT_TRUE(agent.getProperty("agent.start.date", value));
    // The date is stored as the plain number from getStartTime, not as formatted text.
    EXPECT_EQ(std::to_string(agent.getStartTime()), value.c_str());
    ASSERT_TRUE(agent.getProperty("os.arch", value));
    EXPECT_STREQ("x64", value.c_str());

    // Without override, the machine's name; never empty.
    LiveAgent plain({});
    EXPECT_FALSE(plain.getHostName().isEmpty());
    EXPECT_STRNE("override.example", plain.getHostName().c_str());
}

TEST(StartupInfoTest, OverriddenOperatingSystemIsLogged) {
    LiveAgent agent({});
    agent.openLogFile();
    // Put before logStartupInfo is called, which is where the override is reported.
    agent.getProperties()->put("build.os.name", "OtherOS");
    agent.logStartupInfo("Test");
    EXPECT_EQ(1, agent.countLogLines("Overriding OS, using: ....... OtherOS"));

    // Without the property the notice must be absent, not merely show the built-in name.
    LiveAgent same({});
    same.openLogFile();
    same.logStartupInfo("Test");
    EXPECT_EQ(0, same.countLogLines("Overriding OS"));
}

// --- options, time stamp counter, absent collaborators ---------------------------------------

TEST(BaseAgentTest, UpdateOptionsAppliesAgentOptionsAndDebugFlags) {
    LiveAgent agent({});
    util::Properties options(nullptr, true);
    // Keys beginning with "option" end up among the agent options under their full name, while the
    // debug keys set fields of the debug flags.
    options.put("optionFoo", "bar");
    options.put("debugSSLNative", "true");
    options.put("debugLogAgingNative", "maybe");  // anything but "true" clears a flag
    options.put("not an option", "ignored");
    agent.updateOptions(&options);
    // Null is accepted. The checks come after it, so they also show that it cleared nothing.
    agent.updateOptions(nullptr);
    agent::Configuration& configuration = agent.configuration();
    EXPECT_TRUE(configuration.getDebugFlags()->debugSSLNative);
    EXPECT_FALSE(configuration.getDebugFlags()->debugLogAgingNative);
    EXPECT_STREQ("bar", configuration.getAgentOptions()->getProperties().getStringCopy("optionFoo", "").c_str());
    EXPECT_FALSE(configuration.getAgentOptions()->getProperties().containsKey("not an option"));
}

TEST(BaseAgentTest, AbsentCollaboratorsAreSkipped) {
    TestAgent agent;
    EXPECT_FALSE(agent.isTscEnabled());  // no configuration
    EXPECT_EQ(nullptr, agent.createInstrumentorClient());
    EXPECT_EQ(nullptr, agent.createController());
    EXPECT_EQ(nullptr, agent.createEventSender());
    EXPECT_EQ(nullptr, agent.getPerformanceCounters());
    EXPECT_EQ(-1, agent.getServerId());
    EXPECT_FALSE(agent.reconnect(true, false));
    EXPECT_FALSE(agent.handleDisableInstrumentationCommand(5));
    agent.setCommunicationEnabled(false);
    agent.shutdownMetrics();
    // The qualified name bypasses TestAgent's override, which only records the call, and runs the
    // base shutdown with nothing to shut down.
    agent.agent::BaseAgent::shutdown(false);
    EXPECT_EQ(APR_SUCCESS, agent.openLogFile());
}

// The flag is process-wide and one-way: once an agent with the debug flag asked, every agent
// answers false.
TEST(BaseAgentTest, TscFlagIsClearedForTheWholeProcess) {
    LiveAgent before({});
    // Holds only while nothing in this process has cleared the flag, so a test that does so must
    // not run before this one.
    EXPECT_TRUE(before.isTscEnabled());
    LiveAgent disabling(test::AgentOptionList{{"debugflags", "debugDisableTscCalibrationNative=true"}});
    ASSERT_TRUE(disabling.configuration().getDebugFlags()->debugDisableTscCalibrationNative);
    // This call is what clears the flag: the agent created first answered true above and must
    // answer false right after it.
    EXPECT_FALSE(disabling.isTscEnabled());
    EXPECT_FALSE(before.isTscEnabled());
    LiveAgent after({});
    EXPECT_FALSE(after.isTscEnabled());
}

// --- against the collector stand-in ----------------------------------------------------------

// A peer list file of one group per entry.
std::string peerList(const testsupport::ScratchDirectory& scratch, const std::vector<std::string>& groups) {
    std::string text;
    // Each group ends with a newline, so one entry becomes one line of the file.
    for (const auto& group : groups) text += group + "\n";
    const std::string path = scratch.file("collectorlist");
    testsupport::writeWholeFile(path, text);
    return path;
}

// The stand-in's request frames of one request code, in order.
std::vector<std::string> requests(const CollectorStandIn& standIn, int code) {
    std::vector<std::string> result;
    for (const std::string& frame : standIn.frames("request")) {
        // Frame fields are text, so the code is converted before it is compared.
        if (CollectorStandIn::field(frame, "request") == std::to_string(code)) result.push_back(frame);
    }
    return result;
}

// Waits until the stand-in recorded count requests of code; false after seconds.
bool waitForRequests(const CollectorStandIn& standIn, int code, size_t count, int seconds) {
    // Ten polls a second: 10 seconds make 100 rounds with a pause of 100000 microseconds each.
    // More requests than asked for also count as success.
    for (int i = 0; i < seconds * 10; ++i) {
        if (requests(standIn, code).size() >= count) return true;
        apr_sleep(100000);
    }
    return false;
}

TEST(LiveAgentTest, RegistersReportsTheDisableReasonAndShutsDownInOrder) {
    // Declared before the agent, so the collector is still running while the agent is destroyed.
    CollectorStandIn standIn;
    ASSERT_TRUE(standIn.ready()) << standIn.output();
    LiveAgent agent({{"server", endpoint(standIn)}, {"wait", "10"}});
    ASSERT_EQ(APR_SUCCESS, agent.prepare());
    ASSERT_TRUE(agent.start()) << agent.logText();
    // Registration has moved the state from -1 to 0, so instrumentation is enabled.
    EXPECT_EQ(0, agent.getInstrumentationState());

    agent.setInstrumentationEnabled(7);
    EXPECT_EQ(7, agent.getInstrumentationState());
    // Refused because a reason is already held; the state stays 7 and one log line says so.
    agent.setInstrumentationEnabled(0);
    EXPECT_EQ(7, agent.getInstrumentationState());
    EXPECT_EQ(1, agent.countLogLines("re-enabling instrumentation is not supported"));

    agent.stop();
    EXPECT_EQ(1, agent.countLogLines("Agent shutdown finished."));
    ASSERT_TRUE(waitForRequests(standIn, 5, 1, 10)) << standIn.record();
    // The handshake reported state 0 before; the disable reason follows once.
    int reported = 0;
    for (const std::string& report : requests(standIn, 31)) {
        // Counts only reports holding state 7, so the earlier report of state 0 does not disturb
        // the count.
        if (report.find("[\"agent.instrumentationState\", \"7\"]") != std::string::npos) ++reported;
    }
    EXPECT_EQ(1, reported) << standIn.record();
    // An ordinary stop gives reason 1, while the reconnect test expects 2.
    EXPECT_EQ("1", CollectorStandIn::field(requests(standIn, 5)[0], "reason"));
}

TEST(LiveAgentTest, ReconnectMovesToTheNextCollectorGroup) {
    CollectorStandIn first;
    CollectorStandIn second;
    ASSERT_TRUE(first.ready() && second.ready());
    testsupport::ScratchDirectory scratch("qvpeers");
    LiveAgent agent({{"server", endpoint(second)},
                     {"collectorlist", peerList(scratch, {endpoint(first)})},
                     {"wait", "10"},
                     {"ctimeout", "1"}});
    agent.prepare();
    ASSERT_TRUE(agent.start()) << agent.logText();
    // Finds out which collector the agent chose instead of assuming an order between the server
    // option and the list file.
    const bool firstIsCurrent = agent.configuration().getCollector().toString().c_str() == endpoint(first);
    const CollectorStandIn& current = firstIsCurrent ? first : second;
    const CollectorStandIn& next = firstIsCurrent ? second : first;
    ASSERT_STREQ(endpoint(current).c_str(), agent.configuration().getCollector().toString().c_str());
    // Taken before the reconnect, this shows that the agent did register with the current
    // collector.
    ASSERT_EQ(1u, current.frames("ticks").size()) << current.record();

    EXPECT_TRUE(agent.reconnect(true, true)) << agent.logText();
    EXPECT_EQ(1, agent.countLogLines("Reconnecting agent with next Server/Collector: " + endpoint(next)));
    // The old collector must be told of the departure, with reason 2, and not just lose the
    // connection.
    ASSERT_TRUE(waitForRequests(current, 5, 1, 10)) << current.record();
    EXPECT_EQ("2", CollectorStandIn::field(requests(current, 5)[0], "reason"));
    // The instrumentation thread registers with the next collector.
    EXPECT_TRUE(next.waitForFrames("ticks", 1, 20)) << next.record() << agent.logText();
}

// The status printed when the collector completes the set-up shows the buffers the agent uses,
// not the option's value before the buffer manager raised it to its minimum.
TEST(LiveAgentTest, BuffersLineShowsTheClampedCount) {
    CollectorStandIn standIn;
    ASSERT_TRUE(standIn.ready());
    // Asks for 1 buffer, which is below the minimum of 2, so the status must read 2x96 bytes.
    LiveAgent agent({{"server", endpoint(standIn)}, {"wait", "10"}, {"buffers", "1"}});
    agent.prepare();
    ASSERT_TRUE(agent.start()) << agent.logText();
    const std::string buffersLine = aligned("Buffers", "");
    // The status may be printed after start() returns, so the log is polled for up to 10 seconds,
    // 200 rounds of 50 ms.
    for (int i = 0; i < 200 && agent.countLogLines(buffersLine) == 0; ++i) apr_sleep(50000);
    EXPECT_EQ(1, agent.countLogLines(aligned("Buffers", "2x96 bytes"))) << agent.logText();
    // The empty value matches the row with any count, so a second row showing the raw option would
    // fail here.
    EXPECT_EQ(1, agent.countLogLines(buffersLine)) << agent.logText();
}

TEST(LiveAgentTest, ReconnectToTheSameCollectorIsIgnored) {
    CollectorStandIn standIn;
    ASSERT_TRUE(standIn.ready());
    LiveAgent agent({{"server", endpoint(standIn)}, {"wait", "10"}});
    agent.prepare();
    ASSERT_TRUE(agent.start()) << agent.logText();

    // With a single group the next collector is the current one, so the call returns false and
    // leaves the connection alone.
    EXPECT_FALSE(agent.reconnect(true, false)) << agent.logText();
    EXPECT_EQ(1, agent.countLogLines("Ignoring reconnect command (current Server/Collector identical with next: " +
                                     endpoint(standIn) + ")"));
    EXPECT_EQ(0, agent.countLogLines("Reconnecting agent"));

    // A disable command for low memory with one group tries once (1/1), then gives up.
    EXPECT_FALSE(agent.handleDisableInstrumentationCommand(5));
    EXPECT_EQ(1, agent.countLogLines(" due to low memory (1/1)"));
    // The single attempt is used up, so a repeat must not log a second one as (2/1).
    EXPECT_FALSE(agent.handleDisableInstrumentationCommand(5));
    EXPECT_EQ(0, agent.countLogLines("(2/1)"));
    EXPECT_FALSE(agent.handleDisableInstrumentationCommand(3));
    // No shutdown request was recorded, so none of these commands made the agent sign off from its
    // collector.
    EXPECT_TRUE(requests(standIn, 5).empty()) << standIn.record();
}

}  // namespace
