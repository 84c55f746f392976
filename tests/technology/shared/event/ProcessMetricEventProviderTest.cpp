// The process metric event byte for byte: cached strings defined once per connection, errors,
// empty matches, and the collector stand-in reading the records back.
#include "technology/shared/event/ProcessMetricEventProvider.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "agent/communication/EventBuffer.h"
#include "agent/communication/EventChunk.h"
#include "support/agent/EventBytes.h"
#include "support/agent/MetricsTestAgent.h"
#include "support/base/ScratchDirectory.h"
#include "technology/shared/FixedSizeBufferManager.h"
#include "util/ProcessMetrics.h"
#include "util/ProcessState.h"

namespace {

using agent::communication::EventBuffer;
using agent::communication::EventChunk;
using technology::shared::FixedSizeBufferManager;
using technology::shared::event::ProcessMetricEventProvider;
using B = testsupport::EventBytes;
using testsupport::Bytes;


// A process metric record (type 50) around payload.
Bytes record(const B& payload) { return testsupport::eventRecord(50, payload); }

struct FakeProcess {
    int32_t pid;
    const char* name;
    const char* commandLine;
    int32_t state;
};

// Process metrics over a list the test sets; error (when not empty) replaces the collection.
class FakeProcessMetrics : public util::ProcessMetrics {
public:
    FakeProcessMetrics() : ProcessMetrics(nullptr, true) {}
    bool collect(util::String& failure) override {
        if (!error.empty()) {
            failure = util::String(error.c_str());
            return false;
        }
        for (const FakeProcess& p : processes) {
            util::ProcessInfo info(p.pid, util::String(p.name));
            info.commandLine = util::String(p.commandLine);
            info.state = p.state;
            addProcess(info);
        }
        return true;
    }
    std::vector<FakeProcess> processes;
    std::string error;
};

// A pool of chunks without send thread; emit gives the committed record, empty when prepare
// declines.
class Env {
public:
    Env() : manager(nullptr, nullptr, 4, 100, 256, 16), provider(&agent, &metrics) {}

    Bytes emit() { return testsupport::writtenRecord(manager, provider, ProcessMetricEventProvider::Arguments()); }

    // The pids of the last record in the order the map iterates them.
    std::vector<int32_t> pidOrder() const {
        std::vector<int32_t> pids;
        const auto& processes = provider.getRecord().processInfo.processes;
        for (util::Map<int32_t, util::ProcessInfo>::Iterator it(processes); it.hasNext();) pids.push_back(it.next().first);
        return pids;
    }

    // The matched elements of one process in the order its set iterates them.
    std::vector<std::string> matchedOrder(int32_t pid) const {
        std::vector<std::string> out;
        const auto& processes = provider.getRecord().processInfo.processes;
        for (util::Map<int32_t, util::ProcessInfo>::Iterator it(processes); it.hasNext();) {
            const auto& entry = it.next();
            if (entry.first != pid) continue;
            for (util::Set<util::String>::Iterator m(entry.second.matchedPatterns); m.hasNext();) {
                out.emplace_back(m.next().c_str());
            }
        }
        return out;
    }

    testsupport::MetricsTestAgent agent;
    FakeProcessMetrics metrics;
    FixedSizeBufferManager manager;
    ProcessMetricEventProvider provider;
};

constexpr int32_t kRunning = util::ProcessState::RUNNING;
constexpr int32_t kZombie = util::ProcessState::ZOMBIED;

struct SingleCase {
    const char* name;
    const char* pattern;  // null: none set
    std::vector<FakeProcess> processes;
    const char* error;
    Bytes expected;  // empty: nothing sent
};

class SingleEventTest : public ::testing::TestWithParam<SingleCase> {};

TEST_P(SingleEventTest, FirstEventOnAConnection) {
    const SingleCase& c = GetParam();
    Env env;
    if (c.pattern != nullptr) {
        ASSERT_TRUE(env.metrics.setPattern(util::String(c.pattern)));
    }
    env.metrics.processes = c.processes;
    env.metrics.error = c.error;
    EXPECT_EQ(c.expected, env.emit());
}

INSTANTIATE_TEST_SUITE_P(
    Records, SingleEventTest,
    ::testing::Values(
        SingleCase{"noPatternSendsNothing", nullptr, {{1, "app", "app -x", kRunning}}, "", {}},
        SingleCase{"emptyPatternSendsNothing", ";", {{1, "app", "app -x", kRunning}}, "", {}},
        SingleCase{"patternMatchingNothing", "zzz", {{1, "app", "app -x", kRunning}}, "",
                   record(B().i64(0).define(0, "zzz").i32(0))},
        SingleCase{"openFailure", "app", {}, "Could not open process snapshot",
                   record(B().i64(0).define(0, "app").i32(-1).define(1, "Could not open process snapshot"))},
        SingleCase{"readFailure", "app", {}, "Could not read process snapshot",
                   record(B().i64(0).define(0, "app").i32(-1).define(1, "Could not read process snapshot"))},
        // Pattern, matched element and name are one text: defined once, then its id.
        SingleCase{"oneProcessWithEmptyCommandLine", "app", {{42, "app", "", kZombie}}, "",
                   record(B().i64(0).define(0, "app").i32(1).i32(42).i16(1).i16(0).i16(0).define(1, "").u8(kZombie))}),
    [](const ::testing::TestParamInfo<SingleCase>& info) { return info.param.name; });

// An unchanged second event uses only ids; emptying the cache (a new connection) defines every
// text again, with ids that go on from the last ones.
TEST(ProcessMetricStringIdTest, IdsAreReusedUntilTheCacheIsEmptied) {
    Env env;
    ASSERT_TRUE(env.metrics.setPattern(util::String("srv")));
    env.metrics.processes = {{7, "srv", "srv --port 1", kRunning}};
    const Bytes first = env.emit();
    const Bytes second = env.emit();
    env.provider.getStringWriter().clear();
    const Bytes third = env.emit();
    EXPECT_EQ(record(B().i64(0).define(0, "srv").i32(1).i32(7).i16(1).i16(0).i16(0).define(1, "srv --port 1").u8(
                  kRunning)),
              first);
    EXPECT_EQ(record(B().i64(0).i16(0).i32(1).i32(7).i16(1).i16(0).i16(0).i16(1).u8(kRunning)), second);
    EXPECT_EQ(record(B().i64(0).define(2, "srv").i32(1).i32(7).i16(1).i16(2).i16(2).define(3, "srv --port 1").u8(
                  kRunning)),
              third);
}

// Two processes of one executable: the name is defined with the first entry and only its id
// follows in the second.
TEST(ProcessMetricStringIdTest, SharedNameIsDefinedOnce) {
    Env env;
    ASSERT_TRUE(env.metrics.setPattern(util::String("db")));
    env.metrics.processes = {{10, "db", "", kRunning}, {11, "db", "", kRunning}};
    const Bytes bytes = env.emit();
    const std::vector<int32_t> order = env.pidOrder();
    ASSERT_EQ(2u, order.size());
    B expected;
    expected.i64(0).define(0, "db").i32(2);
    expected.i32(order[0]).i16(1).i16(0).i16(0).define(1, "").u8(kRunning);
    expected.i32(order[1]).i16(1).i16(0).i16(0).i16(1).u8(kRunning);
    EXPECT_EQ(record(expected), bytes);
}

TEST(ProcessMetricStringIdTest, FourMatchedElementsFollowTheirCount) {
    Env env;
    ASSERT_TRUE(env.metrics.setPattern(util::String("alpha;beta;gamma;delta;omega")));
    env.metrics.processes = {{5, "alpha", "alpha beta gamma delta", kRunning}};
    const Bytes bytes = env.emit();
    const std::vector<std::string> matched = env.matchedOrder(5);
    ASSERT_EQ(4u, matched.size());
    B expected;
    expected.i64(0).define(0, "alpha;beta;gamma;delta;omega").i32(1).i32(5).i16(4);
    int32_t id = 1;
    int32_t alphaId = -1;
    for (const std::string& m : matched) {
        if (m == "alpha") alphaId = id;
        expected.define(id++, m);
    }
    ASSERT_NE(-1, alphaId);
    expected.i16(alphaId).define(id, "alpha beta gamma delta").u8(kRunning);
    EXPECT_EQ(record(expected), bytes);
}

// A failed write forgets the definitions it could not finish, so the next event defines them.
TEST(ProcessMetricStringIdTest, DefinitionsOfAFailedWriteAreMadeAgain) {
    testsupport::MetricsTestAgent agent;
    FakeProcessMetrics metrics;
    ASSERT_TRUE(metrics.setPattern(util::String("p")));
    const std::string longName = "p" + std::string(199, 'n');
    metrics.processes = {{1, longName.c_str(), "", kRunning}};
    ProcessMetricEventProvider provider(&agent, &metrics);
    const ProcessMetricEventProvider::Arguments arguments;
    {
        // Two 96-byte chunks: room for the pattern, not for the name.
        FixedSizeBufferManager small(nullptr, nullptr, 4, 100, 96, 2);
        ASSERT_TRUE(provider.prepare(-1, arguments));
        EventBuffer* buffer = small.acquire(provider.getEventType());
        ASSERT_NE(nullptr, buffer);
        buffer->putInt(provider.getEventType());
        EXPECT_ANY_THROW(provider.write(*buffer, arguments));
        small.release(buffer);
    }
    FixedSizeBufferManager large(nullptr, nullptr, 4, 100, 1024, 4);
    ASSERT_TRUE(provider.prepare(-1, arguments));
    EventBuffer* buffer = large.acquire(provider.getEventType());
    ASSERT_NE(nullptr, buffer);
    buffer->putInt(provider.getEventType());
    ASSERT_TRUE(provider.write(*buffer, arguments));
    ASSERT_TRUE(buffer->stampLength());
    Bytes out(buffer->data(), buffer->data() + buffer->length());
    large.release(buffer);
    // The pattern reached the cache before the failure and keeps its id; the name is defined now.
    EXPECT_EQ(record(B().i64(0).i16(0).i32(1).i32(1).i16(1).i16(0).define(2, longName).define(3, "").u8(kRunning)),
              out);
}

std::vector<std::string> decode(const std::string& file) {
    int status = 0;
    std::vector<std::string> lines = testsupport::decodeRecordFile(file, status);
    EXPECT_EQ(0, status);
    return lines;
}

// Consecutive events of one connection: the stand-in resolves the ids of the second from the
// definitions of the first.
TEST(ProcessMetricRoundTripTest, TheCollectorStandInResolvesCachedStrings) {
    testsupport::ScratchDirectory directory("qvprocessmetric");
    const std::string file = directory.file("records.bin");
    Env env;
    ASSERT_TRUE(env.metrics.setPattern(util::String("web")));
    env.metrics.processes = {{3, "web", "web -d", kRunning}};
    {
        std::ofstream out(file, std::ios::binary);
        for (int i = 0; i < 2; ++i) {
            const Bytes bytes = env.emit();
            out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        }
        env.metrics.error = "Could not read process snapshot";
        const Bytes failed = env.emit();
        out.write(reinterpret_cast<const char*>(failed.data()), static_cast<std::streamsize>(failed.size()));
    }
    const std::vector<std::string> lines = decode(file);
    ASSERT_EQ(3u, lines.size());
    const char* process =
        "\"processes\":[{\"commandLine\":\"web -d\",\"matched\":[\"web\"],\"name\":\"web\",\"pid\":3,\"state\":2}]";
    for (int i = 0; i < 2; ++i) {
        EXPECT_NE(std::string::npos, lines[i].find(process)) << lines[i];
        EXPECT_NE(std::string::npos, lines[i].find("\"pattern\":\"web\"")) << lines[i];
        EXPECT_EQ(std::string::npos, lines[i].find("\"warnings\"")) << lines[i];
    }
    EXPECT_NE(std::string::npos, lines[2].find("\"count\":-1")) << lines[2];
    EXPECT_NE(std::string::npos, lines[2].find("\"processError\":\"Could not read process snapshot\"")) << lines[2];
    EXPECT_EQ(std::string::npos, lines[2].find("\"warnings\"")) << lines[2];
}

}  // namespace
