/*
 * Checks how a setting made of extension:mode pieces is split into two sets, and how the decision
 * object built on those sets answers for each extension. The fixture parses the setting, hands
 * both sets to the object together with a seeded generator, and gives it a clock that reads now_,
 * so a test moves time by assigning that field. nextReset repeats the reset computation on a
 * second generator with the same seed. That twin has to take one draw for each draw of the object,
 * in the same order, or the computed reset times no longer match.
 */
#include "technology/webserver/iis/InjectionMentalist.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "support/base/LogCapture.h"
#include "technology/webserver/foundation/WebserverDebugFlags.h"
#include "util/ArrayList.h"
#include "util/RandomGenerator.h"
#include "util/StringHashSet.h"

namespace {

using technology::iis::InjectionMentalist;
using technology::iis::parseInjectionSpeedup;
using technology::ws::WebserverDebugFlags;

constexpr int64_t PERIOD = 300000000;  // microseconds
constexpr int64_t T0 = 1700000000000000;

// Sorting makes the text independent of the set's own order. The brackets keep an empty member,
// shown as "[]", apart from an empty set, shown as "".
std::string sorted(const util::StringHashSet& set) {
    util::ArrayList<util::String> members;
    set.members(members);
    std::vector<std::string> names;
    for (uint64_t i = 0; i < members.size(); ++i) names.emplace_back(members.get(i).c_str());
    std::sort(names.begin(), names.end());
    std::string text;
    for (const std::string& name : names) text += "[" + name + "]";
    return text;
}

TEST(ParseInjectionSpeedup, SplitsExtensionsIntoAlwaysAndNeverAndWarnsAboutTheRest) {
    struct Case {
        const char* setting;
        const char* always;
        const char* never;
        const char* warning;  // part of the one warning expected; null: none
    };
    // The mode is matched in any case while the extension keeps its own, and one leading dot is
    // dropped, so "..x" becomes ".x". A piece is split at its first colon: "a:b:never" yields the
    // mode "b:never". "auto" is valid but enters neither set.
    const Case cases[] = {
        {".HTM:Always, aspx:never,js", "[HTM]", "[aspx]", "(':' not found in 'js')"},
        {"htm:always,html:always,aspx:never", "[htm][html]", "[aspx]", nullptr},
        {"css:auto,png:sometimes", "", "", "(unknown setting 'sometimes')"},
        {"..x:never", "", "[.x]", nullptr},
        {"a:b:never", "", "", "(unknown setting 'b:never')"},
        {"", "", "", "(':' not found in '')"},  // an empty setting is one empty piece
    };
    for (const Case& c : cases) {
        testsupport::LogCapture capture;
        util::StringHashSet always;
        util::StringHashSet never;
        // The expected texts hold no "[stale]", so the parser has to empty both sets before it
        // fills them.
        always.add("stale");
        never.add("stale");
        parseInjectionSpeedup(capture.get(), c.setting, always, never);
        EXPECT_EQ(c.always, sorted(always)) << c.setting;
        EXPECT_EQ(c.never, sorted(never)) << c.setting;
        // The warning quotes the whole setting, not just the bad piece; the reason in parentheses
        // names the piece or the mode.
        const std::string prefix = std::string("Invalid IISInjectionSpeedup configuration: '") + c.setting +
                                   "', expected: a comma-separated list of <extension>:{always|never|auto} ";
        if (c.warning != nullptr) {
            EXPECT_TRUE(capture.contains(prefix + c.warning)) << c.setting << "\n" << capture.text();
        } else {
            EXPECT_FALSE(capture.contains("Invalid IISInjectionSpeedup")) << c.setting << "\n" << capture.text();
        }
    }
    util::StringHashSet always;
    util::StringHashSet never;
    parseInjectionSpeedup(nullptr, ":x,js", always, never);  // no log: no warning, no fault
    EXPECT_EQ("", sorted(always));
}

class InjectionMentalistTest : public ::testing::Test {
protected:
    // The flags are static and outlive a test, so they are reset on both sides of each one.
    void SetUp() override { WebserverDebugFlags::reset(); }
    void TearDown() override { WebserverDebugFlags::reset(); }

    // The clock lambda captures the fixture, so the returned object must not outlive it.
    std::unique_ptr<InjectionMentalist> make(const char* setting) {
        auto always = std::make_unique<util::StringHashSet>();
        auto never = std::make_unique<util::StringHashSet>();
        parseInjectionSpeedup(nullptr, setting, *always, *never);
        return std::make_unique<InjectionMentalist>(random_, std::move(always), std::move(never),
                                                    [this] { return now_; });
    }

    // The next reset the formula gives at now for the next 8 bytes of a generator like random_.
    static int64_t nextReset(util::RandomGenerator& twin, int64_t now) {
        uint8_t bytes[8];
        twin.nextBytes(bytes, sizeof(bytes));
        uint64_t raw = 0;
        // Shifting from the last byte down makes bytes[0] the lowest one, whatever the machine's
        // byte order.
        for (int i = 7; i >= 0; --i) raw = (raw << 8) | bytes[i];
        const int64_t r = static_cast<int64_t>(raw);
        // Negating r directly would overflow for the smallest int64_t; -(r + 1) is 2^63 - 1 there,
        // and the unsigned + 1 gives 2^63. The remainder below is at most PERIOD - 1, which keeps
        // the reset under two periods.
        const uint64_t magnitude = r < 0 ? static_cast<uint64_t>(-(r + 1)) + 1 : static_cast<uint64_t>(r);
        return now + PERIOD + static_cast<int64_t>(magnitude % PERIOD);
    }

    int64_t now_ = T0;
    // Tests that predict resets seed their twin with this same 42.
    util::RandomGenerator random_{42};
};

TEST_F(InjectionMentalistTest, ListsDecideCaseSensitivelyAndAlwaysWinsOverNever) {
    auto decisions = make(".HTM:Always, aspx:never,js,both:never,both:always");
    const struct {
        const char* extension;
        bool speedup;
    } cases[] = {{"HTM", true}, {"htm", false}, {"aspx", false}, {"both", true}, {"js", false}};
    for (const auto& c : cases) EXPECT_EQ(c.speedup, decisions->shouldApplySpeedup(c.extension)) << c.extension;
    // A report about a listed extension changes nothing.
    decisions->reportInjection("aspx", true);
    EXPECT_FALSE(decisions->shouldApplySpeedup("aspx"));
}

TEST_F(InjectionMentalistTest, AnAutoDecisionHoldsUntilItsResetBetween300And600Seconds) {
    auto decisions = make("htm:always");
    util::RandomGenerator twin(42);
    const int64_t firstReset = nextReset(twin, T0);
    ASSERT_GE(firstReset, T0 + PERIOD);
    ASSERT_LT(firstReset, T0 + 2 * PERIOD);

    EXPECT_FALSE(decisions->shouldApplySpeedup("js"));  // undecided at first
    decisions->reportInjection("js", false);
    EXPECT_FALSE(decisions->shouldApplySpeedup("js"));
    decisions->reportInjection("js", true);
    EXPECT_TRUE(decisions->shouldApplySpeedup("js"));
    decisions->reportInjection("js", false);  // a true decision stays
    EXPECT_TRUE(decisions->shouldApplySpeedup("js"));
    // This first question about "css" also creates its entry and uses up the second draw, which
    // the twin has to skip below.
    EXPECT_FALSE(decisions->shouldApplySpeedup("css"));  // each extension decides alone

    // The reset time itself still belongs to the old period; the decision is dropped one
    // microsecond later.
    now_ = firstReset;
    EXPECT_TRUE(decisions->shouldApplySpeedup("js"));
    now_ = firstReset + 1;
    EXPECT_FALSE(decisions->shouldApplySpeedup("js"));  // forgotten, a new period begins
    nextReset(twin, T0);                                  // the draw of "css"'s entry
    // The new period counts from the moment of the question, firstReset + 1, and not from the old
    // reset.
    const int64_t secondReset = nextReset(twin, now_);
    decisions->reportInjection("js", true);
    now_ = secondReset;
    EXPECT_TRUE(decisions->shouldApplySpeedup("js"));
    now_ = secondReset + 1;
    EXPECT_FALSE(decisions->shouldApplySpeedup("js"));
}

TEST_F(InjectionMentalistTest, TheDisableFlagTurnsEveryDecisionOffAndIgnoresReports) {
    auto decisions = make("htm:always");
    WebserverDebugFlags::set(0x2000, true);
    EXPECT_FALSE(decisions->shouldApplySpeedup("htm"));
    // Had this report been stored while the flag was set, "js" would answer true once the flag is
    // cleared.
    decisions->reportInjection("js", true);
    WebserverDebugFlags::set(0x2000, false);
    EXPECT_TRUE(decisions->shouldApplySpeedup("htm"));
    EXPECT_FALSE(decisions->shouldApplySpeedup("js"));
}

}  // namespace
