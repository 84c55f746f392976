/*
 * Exercises a webserver configuration through its public calls: drawing wrapped counters, handing
 * shared slots to applications, deciding on URLs by pattern, keeping sub-agent records,
 * serialising, selecting a clock, dumping and disabling. Tests build their own configuration,
 * often with null log and host, and put plain memory, a byte buffer, a captured log or a counting
 * host where its surroundings would be. Serialisation tests follow one path: fill a source, write
 * it, flip the buffer, read it into a second object. Debug flags are static state outside any
 * configuration, so the test that sets them resets them before and after.
 */
#include "technology/webserver/config/WebserverConfiguration.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agent/communication/Buffer.h"
#include "agent/communication/ByteBuffer.h"
#include "support/base/LogCapture.h"
#include "technology/webserver/foundation/WebserverDebugFlags.h"
#include "util/TimeProvider.h"

namespace {

using agent::communication::ByteBuffer;
using namespace technology::ws::config;

// The segment's counter words and application tables, in the test's memory.
struct Words {
    uint32_t serial = 1;
    uint32_t request = 0;
    uint32_t capture = 0;
    uint32_t slotCount = 0;
    // The three tables are indexed by application slot. Their 1000 entries match the highest slot
    // number the fixup gives out, so a larger limit there would need larger tables here.
    uint32_t sampling[1000] = {};
    uint32_t minute[1000] = {};
    uint32_t count[1000] = {};

    void bind(WebserverConfiguration& config) {
        // The argument order differs from the member order, and the single words and the arrays
        // all pass as uint32_t pointers, so a swapped pair would still compile. The configuration
        // goes on using these addresses after the call, so this object must stay alive while
        // counters are drawn.
        config.fixup(&serial, &slotCount, sampling, &request, minute, count, &capture);
    }
};

enum class Counter { SERIAL, REQUEST, CAPTURE };

// One row of the counter table: the word is set to a start value, some numbers are drawn, and both
// the numbers and the word left behind are compared.
struct Wrap {
    const char* label;
    Counter counter;
    uint32_t start;
    // Expected results in order; the length of this list also sets how many draws are made.
    std::vector<uint32_t> drawn;
    // The word holds the next number to hand out, not the last one: starting at 1, three draws
    // give 1, 2, 3 and leave 4.
    uint32_t after;
};

class CounterWrap : public ::testing::TestWithParam<Wrap> {};

// The value 0x7FFFFFFF is itself not handed out. A capture word at 0x7FFFFFFE yields that number,
// then 0, then 1, and ends at 2. Request numbers restart at 1 instead, since they skip 0.
TEST_P(CounterWrap, StaysBelowTheSignedLimit) {
    const Wrap& w = GetParam();
    WebserverConfiguration config(nullptr, nullptr);
    Words words;
    words.bind(config);
    // This choice must agree with the one in the loop below, or the test would set one word and
    // draw from another.
    uint32_t* word = w.counter == Counter::SERIAL ? &words.serial : w.counter == Counter::REQUEST ? &words.request : &words.capture;
    *word = w.start;
    std::vector<uint32_t> drawn;
    for (size_t i = 0; i < w.drawn.size(); ++i) {
        drawn.push_back(w.counter == Counter::SERIAL    ? config.nextSerialNumber()
                        : w.counter == Counter::REQUEST ? config.nextRequestNumber()
                                                        : config.nextRequestCounter());
    }
    EXPECT_EQ(drawn, w.drawn);
    EXPECT_EQ(*word, w.after);
}

// The last argument turns each label into the test's name, so labels have to be unique and consist
// of letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    Words, CounterWrap,
    ::testing::Values(Wrap{"serialCounts", Counter::SERIAL, 1, {1, 2, 3}, 4},
                      Wrap{"serialAtLimitRestartsAtZero", Counter::SERIAL, 0x7FFFFFFF, {0, 1}, 2},
                      Wrap{"serialAboveLimit", Counter::SERIAL, 0xFFFFFFFF, {0}, 1},
                      Wrap{"requestSkipsZero", Counter::REQUEST, 0, {1, 2}, 3},
                      Wrap{"requestAtLimitRestartsAtOne", Counter::REQUEST, 0x7FFFFFFF, {1, 2}, 3},
                      Wrap{"captureAtLimitRestartsAtZero", Counter::CAPTURE, 0x7FFFFFFE, {0x7FFFFFFE, 0, 1}, 2}),
    [](const ::testing::TestParamInfo<Wrap>& info) { return std::string(info.param.label); });

// Without shared words the three local counters answer 0, both before the fixup and after one
// given only null pointers, while the shared counter answers -1 when there is no host either. The
// null fixup reports itself in the log rather than failing.
TEST(WebserverCounters, WithoutSegmentTheyAreZeroAndTheFixupSaysSo) {
    testsupport::LogCapture log;
    WebserverConfiguration config(log.get(), nullptr);
    EXPECT_EQ(config.nextSerialNumber(), 0U);
    EXPECT_EQ(config.nextRequestNumber(), 0U);
    config.fixup(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
    EXPECT_TRUE(log.contains("Initialization error, tagging and serial numbers won't work "
                             "(WebserverConfiguration::fixup called with NULL pointers)"));
    EXPECT_EQ(config.nextRequestCounter(), 0U);
    EXPECT_EQ(config.nextSharedCounter(), -1);
}

TEST(WebserverFixup, AtMostAThousandApplicationsGetSharedWords) {
    WebserverConfiguration config(nullptr, nullptr);
    for (int i = 0; i < 1000; ++i) config.kivoSensorConfig.addApplication(new ApplicationConfiguration());
    ASSERT_EQ(config.kivoSensorConfig.applications.size(), 1001U);  // with the default one
    Words words;
    words.bind(config);
    EXPECT_EQ(words.slotCount, 1000U);
    ApplicationConfigurationListAttribute& apps = config.kivoSensorConfig.applications;
    // The default application takes slot 0, so the 1000 added ones occupy indexes 1 to 1000. Index
    // 999 gets the last slot and index 1000 goes without.
    EXPECT_TRUE(apps.get(999)->hasSharedCounters());
    EXPECT_FALSE(apps.get(1000)->hasSharedCounters());
    apps.get(999)->setInjectionPercentage(50000);
    apps.get(999)->nextSamplingDecision();
    // One sampling decision moves the word at index 999, which shows that the application is tied
    // to its own slot and not merely marked as having one.
    EXPECT_EQ(words.sampling[999], 1U);
}

// With 998 slots already taken, the default application gets slot 998 and the first added one slot
// 999. The count then stands at 1000, and the application at index 2 gets nothing.
TEST(WebserverFixup, SlotsContinueFromTheSharedCount) {
    WebserverConfiguration config(nullptr, nullptr);
    Words words;
    words.slotCount = 998;
    config.kivoSensorConfig.addApplication(new ApplicationConfiguration());
    config.kivoSensorConfig.addApplication(new ApplicationConfiguration());
    words.bind(config);
    EXPECT_EQ(words.slotCount, 1000U);
    EXPECT_FALSE(config.kivoSensorConfig.applications.get(2)->hasSharedCounters());
}

// Only the path's match type is a parameter; the first pattern and the query are fixed to
// MATCH_STARTS.
agent::UrlPattern pattern(bool enabled, const char* path, int32_t pathType, const char* query) {
    return agent::UrlPattern(enabled, util::String(), agent::InjectionPattern::MATCH_STARTS, util::String(path),
                             pathType, util::String(query), agent::InjectionPattern::MATCH_STARTS);
}

struct UrlCase {
    const char* label;
    bool capture;
    // Selects what a match means: true leaves matching requests out and captures the rest, false
    // captures matching requests only.
    bool excludeRules;
    const char* path;
    const char* query;
    bool expected;
};

class UrlCapture : public ::testing::TestWithParam<UrlCase> {};

// All rows share three patterns. With exclusion on, "/app/x" with "id=1" fits the third pattern's
// path but not its "debug=" query, so nothing matches and the request is captured; "debug=1" fits
// both and is left out. With capture off the patterns make no difference.
TEST_P(UrlCapture, TheFirstEnabledMatchingPatternDecides) {
    const UrlCase& c = GetParam();
    WebserverConfiguration config(nullptr, nullptr);
    config.wsSensorConfig.captureRequests.set(c.capture);
    config.wsSensorConfig.urlPatternsExclude.set(c.excludeRules);
    config.wsSensorConfig.urlPatterns.get().add(pattern(false, "/disabled", agent::InjectionPattern::MATCH_STARTS, ""));
    config.wsSensorConfig.urlPatterns.get().add(pattern(true, "/static", agent::InjectionPattern::MATCH_STARTS, ""));
    config.wsSensorConfig.urlPatterns.get().add(pattern(true, "/app", agent::InjectionPattern::MATCH_STARTS, "debug="));
    EXPECT_EQ(config.isUrlCaptured(util::String(c.path), util::String(c.query)), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Requests, UrlCapture,
    ::testing::Values(UrlCase{"captureOff", false, true, "/index", "", false},
                      UrlCase{"excludeMatched", true, true, "/static/a.css", "", false},
                      UrlCase{"excludeUnmatched", true, true, "/index", "", true},
                      UrlCase{"disabledPatternIgnored", true, true, "/disabled/x", "", true},
                      UrlCase{"queryMustMatchToo", true, true, "/app/x", "id=1", true},
                      UrlCase{"queryMatched", true, true, "/app/x", "debug=1", false},
                      UrlCase{"includeMatched", true, false, "/static/a.css", "", true},
                      UrlCase{"includeUnmatched", true, false, "/index", "", false}),
    [](const ::testing::TestParamInfo<UrlCase>& info) { return std::string(info.param.label); });

// The buffer holds a four-byte count, then the record: sub-agent id at offset 0, slave id at 4,
// reserved1 at 12, the two blacklist flags at 14 and 15, and eight 0xFF bytes from 16. Numbers are
// written high byte first, which the distinct bytes of the slave id make visible.
TEST(WebserverSubAgents, RecordsAreTwentyFourBytesAndUnknownIdsGetDefaults) {
    WebserverConfiguration config(nullptr, nullptr);
    SubAgentConfiguration& record = config.findSubAgentEntry(0x0102030405060708LL);
    record.subAgentId = 0x2A;
    record.reserved1 = 9;
    record.kivoBlacklisted = true;
    // A second search for the same slave id returns the same object, so changes made through the
    // reference are kept and no duplicate is added.
    EXPECT_EQ(&config.findSubAgentEntry(0x0102030405060708LL), &record);

    ByteBuffer buffer(64);
    config.subAgentConfigurations.writeTo(buffer);
    const std::vector<uint8_t> bytes(buffer.array(), buffer.array() + buffer.position());
    EXPECT_EQ(bytes, (std::vector<uint8_t>{0, 0, 0, 1, 0, 0, 0, 0x2A, 1, 2, 3, 4, 5, 6, 7, 8, 9, 0, 0, 1,
                                           0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}));

    buffer.flip();
    // Skips the four count bytes to reach offset 14 of the record, the wsSensorBlacklisted flag,
    // which was written as 0.
    buffer.array()[4 + 14] = 2;  // any non-zero byte is true
    WebserverConfiguration copy(nullptr, nullptr);
    copy.subAgentConfigurations.readFrom(buffer);
    const SubAgentConfiguration read = copy.getSubAgentConfiguration(0x0102030405060708LL);
    EXPECT_EQ(read.subAgentId, 0x2A);
    EXPECT_TRUE(read.wsSensorBlacklisted);
    EXPECT_TRUE(read.kivoBlacklisted);
    EXPECT_EQ(read.reserved1, 9);

    // A key with no record yields a default one that carries the requested key, -1 for the other
    // id, and both flags false.
    const SubAgentConfiguration unknown = copy.getSubAgentConfiguration(77);
    EXPECT_EQ(unknown.subAgentId, -1);
    EXPECT_EQ(unknown.slaveId, 77);
    EXPECT_FALSE(unknown.wsSensorBlacklisted || unknown.kivoBlacklisted);
    const SubAgentConfiguration byId = copy.getSubAgentConfigurationById(5);
    EXPECT_EQ(byId.subAgentId, 5);
    EXPECT_EQ(byId.slaveId, -1);
}

// Each key finds its own record: an entry by id is added once, with only its id, and then found by
// either getter; a slave id it does not carry finds nothing.
TEST(WebserverSubAgents, AnEntryByIdIsAddedOnceAndFoundByItsId) {
    WebserverConfiguration config(nullptr, nullptr);
    // This record has slave id 9 and sub-agent id 1, so the search for id 3 below meets a record
    // that must not match.
    config.findSubAgentEntry(9).subAgentId = 1;
    SubAgentConfiguration& entry = config.findSubAgentEntryById(3);
    EXPECT_EQ(entry.slaveId, -1);
    entry.wsSensorBlacklisted = true;
    EXPECT_EQ(&config.findSubAgentEntryById(3), &entry);
    EXPECT_EQ(config.subAgentConfigurations.get().size(), 2u);
    EXPECT_TRUE(config.getSubAgentConfigurationById(3).wsSensorBlacklisted);
    EXPECT_EQ(config.getSubAgentConfigurationById(1).slaveId, 9);
    // Here 3 is taken as a slave id. The entry added by sub-agent id has slave id -1, so the
    // answer is a default record with its flag false.
    EXPECT_FALSE(config.getSubAgentConfiguration(3).wsSensorBlacklisted);
}

// The count promises two records of 24 bytes, 48 in all, but after the flip the readable bytes end
// right behind the count. The read has to throw rather than run past the limit.
TEST(WebserverSubAgents, ACountBeyondTheBytesIsRefused) {
    ByteBuffer buffer(32);
    buffer.putInt(2);
    buffer.flip();
    WebserverConfiguration config(nullptr, nullptr);
    EXPECT_THROW(config.subAgentConfigurations.readFrom(buffer), agent::communication::Buffer::BufferCorruptionException);
}

TEST(WebserverSerialisation, ASnapshotReadBackAppliesItsDebugFlagsAndKeepsADefaultApplication) {
    using technology::ws::WebserverDebugFlags;
    WebserverDebugFlags::reset();
    WebserverConfiguration source(nullptr, nullptr);
    EXPECT_EQ(source.getMemberCount(), WebserverConfiguration::MEMBER_COUNT);
    source.serverId.set(4711);
    source.debugFlags.get().add(util::String("debugRequestsNative=true"));
    // Removes the default application too, so the snapshot carries only "shop". The target's count
    // of 2 therefore proves that reading puts a default one back.
    source.kivoSensorConfig.applications.clear();
    auto* shop = new ApplicationConfiguration();
    shop->name.set(util::String("shop"));
    source.kivoSensorConfig.addApplication(shop);
    ByteBuffer buffer(1 << 20);
    source.writeTo(buffer);
    buffer.flip();

    testsupport::LogCapture log;
    WebserverConfiguration target(log.get(), nullptr);
    target.readFrom(buffer);
    EXPECT_EQ(target.serverId.get(), 4711);
    EXPECT_TRUE(WebserverDebugFlags::isSet(WebserverDebugFlags::DEBUG_REQUESTS));
    ASSERT_EQ(target.kivoSensorConfig.applications.size(), 2U);
    EXPECT_STREQ(target.kivoSensorConfig.getDefaultApplication()->name.get().c_str(), "Default inactive application");
    WebserverDebugFlags::reset();
}

// All three configurations write to one log, so the count of provider lines adds up over them. It
// reaches 1 with the second configuration's read and must stay there.
TEST(WebserverClockMode, AnUnchangedModeDoesNotSelectTheTimerAgain) {
    testsupport::LogCapture log;
    WebserverConfiguration first(log.get(), nullptr);
    first.clockMode.set(1);  // the standard timer
    ByteBuffer buffer(1 << 20);
    first.writeTo(buffer);
    buffer.flip();

    WebserverConfiguration second(log.get(), nullptr);
    second.readFrom(buffer);
    EXPECT_EQ(log.countLines("Using OS specific cpu time provider"), 1);
    EXPECT_NE(second.currentTime(), -1);
    EXPECT_EQ(second.getTimeProvider().getThreadTimeMode(), WebserverConfiguration::OS_THREAD_TIME_MODE);

    // Rewinds to the first byte so that the third configuration reads the same snapshot.
    buffer.setPosition(0);
    WebserverConfiguration third(log.get(), nullptr);
    // Must come before the read: the adopted clock already runs in mode 1, so the snapshot's mode
    // counts as unchanged and the provider object stays shared. Without it the read would select a
    // timer and log a second line, as it did for the second configuration.
    third.adoptClock(second);
    third.readFrom(buffer);
    EXPECT_EQ(log.countLines("Using OS specific cpu time provider"), 1);
    EXPECT_EQ(&third.getTimeProvider(), &second.getTimeProvider());
}

// Rebuilds a dump line: the label, a space, dots up to LABEL_COLUMN - 1 characters, then a space
// and the value, which so starts at index LABEL_COLUMN. A label too long for the column gets no
// dots.
std::string aligned(const std::string& label, const std::string& value) {
    std::string line = label + " ";
    while (line.size() < util::Log::LABEL_COLUMN - 1) line += '.';
    return line + " " + value;
}

TEST(WebserverDump, NamesEverySetting) {
    testsupport::LogCapture log;
    WebserverConfiguration config(nullptr, nullptr);
    // The number is the header's source: the dump shows 0 as "Request header" and 2 as "Response
    // header".
    config.wsSensorConfig.capturedHeaders.get().add(util::Header{util::String("Referer"), 0});
    config.wsSensorConfig.capturedHeaders.get().add(util::Header{util::String("id"), 2});
    SubAgentConfiguration& record = config.findSubAgentEntry(0x1234abcdLL);
    record.subAgentId = 0x2A;
    record.wsSensorBlacklisted = true;
    config.dump(log.get());
    // Just the ends of lines are compared, so a prefix from the log does no harm. Neither order
    // nor section is checked.
    for (const auto& line : std::vector<std::pair<std::string, std::string>>{
             {"Clock mode", "0"},
             {"Clock mode argument", "-1"},
             {"Passing paths", "1"},
             {"Blocking paths", "0"},
             {"Send agent compressed", "false"},
             {"Capture requests", "disabled"},
             {"Pattern rules apply", "Include all but exclude following"},
             {"    <none>", ""},
             {"    Name", "Referer"},
             {"    Source", "Request header"},
             {"    Name", "id"},
             {"    Source", "Response header"},
             {"Number of applications", "1"},
             {"Name", "Default inactive application (Default Application)"}}) {
        EXPECT_TRUE(log.hasLineEndingWith(aligned(line.first, line.second))) << line.first;
    }
    // Both ids appear in hexadecimal, the sub-agent id padded to eight digits, followed by the
    // wsSensor flag and then the kivo flag.
    EXPECT_TRUE(log.hasLineEndingWith("    0000002a/1234abcd true false"));
}

// Counts what the configuration asks of its host.
class CountingHost : public IWebserverConfigurationHost {
public:
    technology::ws::WebserverOptions getSettings() const override { return technology::ws::WebserverOptions(); }
    // Returns the running number of updates, which lets a caller's return value be traced back to
    // this call.
    int32_t updated() override { return ++updates; }
    // Ends the process if called, so the calls under test must get by without the host's mutex.
    util::Mutex& getMutex() override { std::abort(); }
    int32_t nextSharedCounter() override { return 0; }
    void trigger() override {}
    uint32_t getTriggerCount() const override { return 0; }
    int32_t updates = 0;
};

TEST(WebserverDisable, HappensOnceAndLeavesOnlyTheDefaultApplication) {
    CountingHost host;
    WebserverConfiguration config(nullptr, &host);
    config.wsSensorConfig.captureRequests.set(true);
    config.kivoSensorConfig.addApplication(new ApplicationConfiguration());
    config.kivoSensorConfig.jsAgentFeatures.put(agent::JsAgentFeature(util::String("k")));
    config.disable();
    config.disable();
    EXPECT_TRUE(config.isDisabled());
    // The second disable() must not notify the host again, hence one update for two calls.
    EXPECT_EQ(host.updates, 1);
    EXPECT_FALSE(config.wsSensorConfig.captureRequests.get());
    EXPECT_EQ(config.kivoSensorConfig.applications.size(), 1U);
    EXPECT_TRUE(config.kivoSensorConfig.isJsAgentMapEmpty());
    // Publishing notifies the host once more and passes its answer on: one update from disabling,
    // so this is the second.
    EXPECT_EQ(config.publish(), 2);
}

}  // namespace
