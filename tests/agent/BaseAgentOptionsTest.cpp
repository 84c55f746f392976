// ctest-labels: threads
#include "agent/BaseAgentOptions.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "agent/AgentOptions.h"
#include "agent/DebugFlags.h"
#include "support/base/LogCapture.h"
#include "util/Properties.h"

namespace {

using Map = std::map<std::string, std::string>;

// Options with prefix "rec" that record every setOption call as "name=value" and refuse names
// beginning with "recBad".
class RecordingOptions : public agent::BaseAgentOptions {
public:
    RecordingOptions() : BaseAgentOptions(nullptr, "rec") {}
    bool setOption(const char* name, const char* value, bool flag) override {
        // The suffix makes the third argument visible in the recorded text, so a replay with the
        // flag set can be told from an ordinary call.
        calls.push_back(std::string(name) + "=" + value + (flag ? " (flag)" : ""));
        // Looks at the first six characters only, so "recBad" and any longer name starting with it
        // are refused.
        return std::string(name).compare(0, 6, "recBad") != 0;
    }
    std::vector<std::string> calls;
};

// Copies into an ordered map, so that two sets compare equal whatever order the iterator delivers
// their entries in.
Map contentOf(const util::Properties& properties) {
    Map result;
    for (auto it = properties.iterator(); it.hasNext();) {
        auto* entry = it.next();
        result[entry->key.c_str()] = entry->value.c_str();
    }
    return result;
}

void fill(util::Properties& properties, const Map& values) {
    for (const auto& pair : values) properties.put(pair.first.c_str(), pair.second.c_str());
}

// The fields follow the order of the test: startup is set and fixed, the earlier sets are applied,
// and only the calls made by the last set are compared.
struct ApplyCase {
    const char* name;
    Map startup;               // set, then fixed with clear
    std::vector<Map> earlier;  // collector sets applied before the last one
    Map last;                  // the collector set under test
    std::vector<std::string> expectedCalls;
    Map expectedCurrent;
};

// GoogleTest finds this by overload and prints the case's name on a failure instead of its raw
// bytes.
void PrintTo(const ApplyCase& c, std::ostream* os) { *os << c.name; }

class BaseAgentOptionsApplyTest : public ::testing::TestWithParam<ApplyCase> {
protected:
    // Belongs to the fixture, so it outlives the property sets that the test body makes from it.
    util::AprPool pool_{static_cast<apr_pool_t*>(nullptr), "BaseAgentOptionsApplyTest"};
};

TEST_P(BaseAgentOptionsApplyTest, BringsTheSetInLine) {
    const ApplyCase& c = GetParam();
    RecordingOptions options;
    for (const auto& pair : c.startup) options.setDebugOption(pair.first.c_str(), pair.second.c_str());
    // Despite its name, clear() does not empty the current values: it takes them as the start-up
    // values that later sets fall back to.
    options.clear();
    for (const Map& earlier : c.earlier) {
        util::Properties set(pool_, false);
        fill(set, earlier);
        options.apply(set);
    }
    // Drops the calls made by start-up and the earlier sets.
    options.calls.clear();
    util::Properties set(pool_, true);
    fill(set, c.last);
    options.apply(set);
    EXPECT_EQ(c.expectedCalls, options.calls);
    EXPECT_EQ(c.expectedCurrent, contentOf(options.getProperties()));
    // Applying sets changes the current values only; the start-up values must come out as they
    // went in.
    EXPECT_EQ(c.startup, contentOf(options.getStartupProperties()));
}

// In the first case recA starts as 1, an earlier set makes it 2 and the last set no longer names
// it, so a single call puts back 1. A value without a start-up counterpart is dropped with no call
// at all. A refused name leads to a call but is not kept among the current values.
INSTANTIATE_TEST_SUITE_P(
    Cases, BaseAgentOptionsApplyTest,
    ::testing::Values(
        ApplyCase{"RestoresStartupValueWhenNoLongerNamed", {{"recA", "1"}}, {{{"recA", "2"}}}, {},
                  {"recA=1"}, {{"recA", "1"}}},
        ApplyCase{"ForgetsValueOnlyTheCollectorSet", {}, {{{"recB", "1"}}}, {}, {}, {}},
        ApplyCase{"KeepsStartupValueStillInForce", {{"recA", "1"}}, {}, {}, {}, {{"recA", "1"}}},
        ApplyCase{"SkipsEntryEqualToCurrent", {{"recA", "1"}}, {}, {{"recA", "1"}}, {}, {{"recA", "1"}}},
        ApplyCase{"ComparesValuesExactly", {{"recA", "true"}}, {}, {{"recA", "TRUE"}}, {"recA=TRUE"},
                  {{"recA", "TRUE"}}},
        ApplyCase{"NewEntryApplied", {{"recA", "1"}}, {}, {{"recA", "1"}, {"recC", "x"}}, {"recC=x"},
                  {{"recA", "1"}, {"recC", "x"}}},
        ApplyCase{"EmptyValueEqualsMissingValue", {}, {}, {{"recC", ""}}, {}, {}},
        ApplyCase{"IgnoresOtherPrefixes", {}, {}, {{"other", "1"}, {"RECa", "1"}, {"option1", "2"}}, {}, {}},
        ApplyCase{"RefusedNameIsTriedButNotRecorded", {}, {}, {{"recBad", "1"}}, {"recBad=1"}, {}},
        ApplyCase{"ChangedAgainAfterRestore", {{"recA", "1"}}, {{{"recA", "2"}}, {}}, {{"recA", "3"}},
                  {"recA=3"}, {{"recA", "3"}}}));

TEST(BaseAgentOptionsTest, ClearTakesACopy) {
    RecordingOptions options;
    options.setDebugOption("recA", "1");
    options.clear();
    options.setDebugOption("recA", "2");
    options.setDebugOption("recB", "3");
    EXPECT_EQ((Map{{"recA", "1"}}), contentOf(options.getStartupProperties()));
    // A second clear() replaces the earlier start-up copy with the values current at that moment,
    // here 2 and 3.
    options.clear();
    EXPECT_EQ((Map{{"recA", "2"}, {"recB", "3"}}), contentOf(options.getStartupProperties()));
}

TEST(BaseAgentOptionsTest, ApplyDefaultsReplaysStartupOnlyValuesFirst) {
    RecordingOptions options;
    options.setDebugOption("recA", "1");
    options.setDebugOption("recB", "2");
    options.clear();
    // Leaves recA among the start-up values only, which is the kind of entry that applyDefaults()
    // must replay first.
    options.getProperties().remove("recA");
    options.setDebugOption("recC", "3");
    options.calls.clear();
    EXPECT_FALSE(options.isDefaultsApplied());
    options.applyDefaults(true);
    EXPECT_TRUE(options.isDefaultsApplied());
    ASSERT_EQ(3u, options.calls.size());
    EXPECT_EQ("recA=1 (flag)", options.calls[0]);
    // The current values follow in no promised order, so they are compared as a set.
    std::set<std::string> rest(options.calls.begin() + 1, options.calls.end());
    EXPECT_EQ((std::set<std::string>{"recB=2 (flag)", "recC=3 (flag)"}), rest);
}

TEST(BaseAgentOptionsTest, AgentOptionsRecordAnythingAndMaskSecretsInTheLog) {
    testsupport::LogCapture log;
    agent::AgentOptions options(log.get());
    EXPECT_TRUE(options.setDebugOption("optionAnything", "some value"));
    EXPECT_TRUE(options.setDebugOption("optionProxyPassword", "hunter2"));
    EXPECT_TRUE(options.setDebugOption("optionApiKey", "k-123"));
    // A name outside this class's prefix is refused and, as the next check shows, not recorded.
    EXPECT_FALSE(options.setDebugOption("debugEventsNative", "true"));
    // Masking concerns the log only; the stored values stay complete, because the agent has to
    // work with them.
    EXPECT_EQ((Map{{"optionAnything", "some value"}, {"optionProxyPassword", "hunter2"},
                   {"optionApiKey", "k-123"}}),
              contentOf(options.getProperties()));
    EXPECT_TRUE(log.hasLineEndingWith("[AgentOptions] agent debug option: optionAnything=some value"));
    EXPECT_TRUE(log.hasLineEndingWith("[AgentOptions] agent debug option: optionProxyPassword=***"));
    EXPECT_TRUE(log.hasLineEndingWith("[AgentOptions] agent debug option: optionApiKey=***"));
    EXPECT_EQ(std::string::npos, log.text().find("hunter2"));
    EXPECT_EQ(std::string::npos, log.text().find("k-123"));
}

TEST(BaseAgentOptionsTest, DebugFlagReturnsToStartupValueOrKeepsCollectorValue) {
    util::AprPool pool(static_cast<apr_pool_t*>(nullptr), "flags");
    agent::DebugFlags flags(nullptr);
    flags.setDebugOption("debugEventsNative", "true");
    flags.clear();

    util::Properties set(pool, false);
    // This set turns the first flag away from its start-up value true and switches on the second,
    // which has no start-up value.
    set.put("debugEventsNative", "false");
    set.put("debugSSLNative", "true");
    flags.apply(set);
    EXPECT_FALSE(flags.debugEventsNative);
    EXPECT_TRUE(flags.debugSSLNative);

    util::Properties empty(pool, false);
    flags.apply(empty);
    EXPECT_TRUE(flags.debugEventsNative) << "restored to its start-up value";
    EXPECT_TRUE(flags.debugSSLNative) << "a collector-only flag keeps its value";
    // The second flag is still on, but its entry is gone: the current values hold only what
    // start-up or the latest set names.
    EXPECT_EQ((Map{{"debugEventsNative", "true"}}), contentOf(flags.getProperties()));
}

// A handshake copying the current values while the collector's sets are applied sees each apply
// whole: both flags or neither, never one.
TEST(BaseAgentOptionsTest, CopiesTakenDuringApplySeeWholeSets) {
    util::AprPool pool(static_cast<apr_pool_t*>(nullptr), "concurrent");
    agent::DebugFlags flags(nullptr);
    util::Properties both(pool, false);
    both.put("debugEventsNative", "true");
    both.put("debugSSLNative", "true");
    util::Properties none(pool, false);

    std::atomic<bool> done{false};
    std::thread applier([&] {
        // Even rounds apply both flags and odd rounds none. The last round is 1999, an odd one, so
        // the values must be empty at the end.
        for (int i = 0; i < 2000; ++i) flags.apply(i % 2 == 0 ? both : none);
        done = true;
    });
    int torn = 0;
    int flagReads = 0;
    while (!done) {
        util::Properties copy(pool, false);
        // The copy has to be made in one call. Reading the two entries one by one could fall on
        // either side of an apply and look torn.
        copy.putAll(flags.getProperties());
        // A whole set has size 0 or 2, so a size of 1 means that the copy saw an apply halfway.
        if (copy.size() == 1) ++torn;
        // Reads the flags themselves while the other thread sets them. The count depends on timing
        // and is therefore not checked.
        if (flags.debugEventsNative || flags.debugSSLNative) ++flagReads;
    }
    applier.join();
    EXPECT_EQ(0, torn);
    EXPECT_EQ(0u, flags.getProperties().size());
    (void)flagReads;
}

}  // namespace
