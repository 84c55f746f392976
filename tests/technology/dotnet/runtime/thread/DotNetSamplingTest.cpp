// ctest-labels: threads
// The managed agent's samples through the exports, as sampling, ambient-sampling, method-id and
// thread-info events at the stand-in: reversed stacks, the delta against the last sent sample,
// the state bytes, and the requests the sampler publishes to the managed agents.
#include <gtest/gtest.h>

#include <qvdotnetagent.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "agent/communication/EventSender.h"
#include "platform/host/Clr.h"
#include "support/dotnet/ClrDriver.h"
#include "support/base/CollectorStandIn.h"
#include "technology/dotnet/AgentCallbackDoubles.h"
#include "technology/dotnet/managed/DotNetController.h"
#include "technology/dotnet/Profiler.h"
#include "technology/dotnet/ProfilerRun.h"
#include "technology/dotnet/runtime/thread/DotNetSamplingImpl.h"
#include "technology/shared/thread/Sampling.h"
#include "technology/shared/thread/SamplingInterface.h"

namespace {

using namespace platform::host::clr;
using technology::dotnet::managed::DotNetController;
using technology::dotnet::Profiler;
using technology::dotnet::runtime::thread::DotNetSamplingImpl;
using testsupport::ClrRuntimeInfo;
using testsupport::CollectorStandIn;
using testsupport::ProfilerRun;

// The states 1, 5 and 9 share byte 255, 7 gives 32 and 10 gives 3, while 2, 0 and 11 give 0. The
// ambient test below relies on the rows for 7 and 10, the transaction test on the one for 2.
TEST(DotNetSamplingTest, StateBytes) {
    struct Row {
        int32_t state;
        uint8_t byte;
    };
    const Row rows[] = {{1, 255}, {5, 255}, {9, 255}, {7, 32}, {10, 3}, {2, 0}, {0, 0}, {11, 0}};
    for (const Row& row : rows) EXPECT_EQ(row.byte, DotNetSamplingImpl::stateByteOf(row.state)) << row.state;
}

// A sample record: id, state, count, method ids innermost first.
std::vector<int32_t> sample(int32_t id, int32_t state, const std::vector<int32_t>& innermostFirst) {
    // The exports take a bare pointer, so the count in the third slot is what gives the number of
    // method ids behind it. For example, sample(5, 7, {101, 102}) yields {5, 7, 2, 101, 102}, and
    // an empty stack yields a record of three values ending in 0.
    std::vector<int32_t> record = {id, state, static_cast<int32_t>(innermostFirst.size())};
    record.insert(record.end(), innermostFirst.begin(), innermostFirst.end());
    return record;
}

class SamplingRun {
public:
    SamplingRun() {
        ProfilerRun::Options options;
        options.server = "127.0.0.1:" + std::to_string(standIn_.port());
        options.waitSeconds = 10;
        run_ = std::make_unique<ProfilerRun>(options);
        ok_ = standIn_.ready() && run_->profiler().Initialize(&runtime_) == S_OK;
    }
    bool ok() const { return ok_; }
    Profiler& profiler() { return run_->profiler(); }
    CollectorStandIn& standIn() { return standIn_; }
    std::string log() { return run_->log(); }
    // Polls until the sender exists and reports ready. The null check matters because the profiler
    // may not have created its sender yet when polling begins.
    bool senderReady() {
        return standIn_.waitFor(20, [this](const CollectorStandIn&) {
            agent::communication::EventSender* sender = run_->profiler().getEventSender();
            return sender != nullptr && sender->isReady();
        });
    }
    // The events of that name once at least count are there (empty after 20 s).
    std::vector<std::string> events(const std::string& name, size_t count) {
        // Each poll replaces the whole list, so the result is what the last poll saw. It can hold
        // fewer frames than count after a timeout, or more if extra events arrived, which is why
        // callers assert the exact size before indexing.
        std::vector<std::string> found;
        standIn_.waitFor(20, [&](const CollectorStandIn& s) {
            found = s.frames("event", name);
            return found.size() >= count;
        });
        return found;
    }

private:
    CollectorStandIn standIn_;
    ClrRuntimeInfo runtime_;
    std::unique_ptr<ProfilerRun> run_;
    bool ok_ = false;
};

std::string field(const std::string& event, const char* key) { return CollectorStandIn::field(event, key); }
// Text values are nested objects, so this looks up the key and then its "text" member. The JSON
// quotes stay in the result, hence expectations such as "\"worker\"".
std::string text(const std::string& event, const char* key) { return field(field(event, key), "text"); }

TEST(DotNetSamplingTest, SamplesBecomeDeltasOfTheLastSentStack) {
    SamplingRun run;
    ASSERT_TRUE(run.ok()) << run.log();
    ASSERT_TRUE(run.senderReady()) << run.log();

    EXPECT_EQ(1, registerThread(5, u"worker", u"pool"));
    const std::vector<std::string> threads = run.events("ThreadInfo", 1);
    ASSERT_EQ(1u, threads.size()) << run.standIn().record();
    EXPECT_EQ("5", field(threads[0], "threadId"));
    EXPECT_EQ("\"worker\"", text(threads[0], "threadName"));
    EXPECT_EQ("\"pool\"", text(threads[0], "threadGroupName"));

    // 101 and 102 are the ids the agent puts into its sample records; the returned indexes are
    // what the events carry. The assertions compare against the returned values instead of
    // assuming particular numbers.
    const int32_t run1 = getMethodIndex(101, 4, u"Run", u"()V", u"App.Worker");
    const int32_t main1 = getMethodIndex(102, 0, u"Main", u"([Ljava/lang/String;)V", u"App.Program");
    ASSERT_GT(run1, 0);
    ASSERT_GT(main1, 0);
    EXPECT_NE(run1, main1);
    EXPECT_EQ(run1, getMethodIndex(101, 4, u"Run", u"()V", u"App.Worker"));  // known: no new event
    const std::vector<std::string> methods = run.events("MethodId", 2);
    ASSERT_EQ(2u, methods.size()) << run.standIn().record();
    EXPECT_EQ(std::to_string(run1), field(methods[0], "methodId"));
    EXPECT_EQ("4", field(methods[0], "modifiers"));
    EXPECT_EQ("\"Run\"", text(methods[0], "methodName"));
    EXPECT_EQ("\"()V\"", text(methods[0], "signature"));
    EXPECT_EQ("\"App.Worker\"", text(methods[0], "className"));

    // The records list 101 (Run) before 102 (Main), innermost first, so the reversed stack in the
    // event is Main's index followed by Run's.
    const std::string outermostFirst = "[" + std::to_string(main1) + ", " + std::to_string(run1) + "]";
    // An ambient sample is sent whole, outermost frame first; the same stack again sends no
    // frames, its first changed frame being the depth; no frames send nothing.
    const std::vector<int32_t> waiting = sample(5, 7, {101, 102});
    threadSampled(waiting.data(), 1000, 3);
    threadSampled(waiting.data(), 2000, 4);
    const std::vector<int32_t> empty = sample(6, 2, {});
    threadSampled(empty.data(), 3000, 5);
    // Same stack as before but state 10: the sample is still sent, with the new state byte 3, and
    // its delta stays empty with firstFrame 2.
    const std::vector<int32_t> blocked = sample(5, 10, {101, 102});
    threadSampled(blocked.data(), 4000, 6);
    // A method never described is not announced with the texts of the last known one: the
    // sample gets no index and is not sent.
    const std::vector<int32_t> undescribed = sample(8, 2, {103, 102});
    threadSampled(undescribed.data(), 5000, 7);
    // Five samples went in and three events are expected: those stamped 3000 (no frames) and 5000
    // (unknown method) are missing.
    const std::vector<std::string> ambient = run.events("AmbientSampling", 3);
    ASSERT_EQ(3u, ambient.size()) << run.standIn().record();
    struct Expected {
        const char* state;
        const char* timeStamp;
        const char* firstFrame;
        std::string frames;
        const char* value;
    };
    const Expected expected[] = {
        {"32", "1000", "0", outermostFirst, "3"}, {"32", "2000", "2", "[]", "4"}, {"3", "4000", "2", "[]", "6"}};
    for (size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(ambient[i]);
        EXPECT_EQ("5", field(ambient[i], "threadId"));
        EXPECT_EQ(expected[i].state, field(ambient[i], "threadState"));
        EXPECT_EQ(expected[i].timeStamp, field(ambient[i], "timeStamp"));
        EXPECT_EQ(expected[i].firstFrame, field(ambient[i], "firstFrame"));
        EXPECT_EQ(expected[i].frames, field(ambient[i], "methodIndices"));
        EXPECT_EQ(expected[i].value, field(ambient[i], "value"));
    }

    // Transactions: a sampling event; a changed inner frame sends the frames from it on; after
    // the transaction's clean-up the stack is new again.
    const std::vector<int32_t> first = sample(77, 2, {102});
    const std::vector<int32_t> deeper = sample(77, 2, {101, 102});
    transactionSampled(first.data(), 0, 0, 0);
    transactionSampled(deeper.data(), 0, 0, 0);
    const int32_t done[] = {77};
    cleanupTransactions(done, 1);
    transactionSampled(deeper.data(), 0, 0, 0);
    const std::vector<std::string> transactions = run.events("Sampling", 3);
    ASSERT_EQ(3u, transactions.size()) << run.standIn().record();
    // Everything this thread sent before has arrived by now: nothing of the undescribed method.
    EXPECT_EQ(2u, run.standIn().frames("event", "MethodId").size()) << run.standIn().record();
    EXPECT_EQ(3u, run.standIn().frames("event", "AmbientSampling").size()) << run.standIn().record();
    const std::pair<const char*, std::string> deltas[] = {
        {"0", "[" + std::to_string(main1) + "]"}, {"1", "[" + std::to_string(run1) + "]"}, {"0", outermostFirst}};
    for (size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(transactions[i]);
        EXPECT_EQ("77", field(transactions[i], "threadId"));
        EXPECT_EQ("0", field(transactions[i], "threadState"));
        EXPECT_EQ(deltas[i].first, field(transactions[i], "firstFrame"));
        EXPECT_EQ(deltas[i].second, field(transactions[i], "methodIndices"));
    }
}

TEST(DotNetSamplingTest, NoIndexWhileTheEventSenderIsNotReady) {
    ProfilerRun::Options options;  // nobody listens at the collector's address
    ProfilerRun run(options);
    ClrRuntimeInfo runtime;
    ASSERT_EQ(S_OK, run.profiler().Initialize(&runtime)) << run.log();
    ASSERT_NE(nullptr, run.profiler().getSampling());
    EXPECT_EQ(-1, getMethodIndex(101, 0, u"Run", u"()V", u"App.Worker"));
    // The refused call must not use up an index: the next one is still 1, so numbering has no gap
    // once the sender is ready.
    EXPECT_EQ(1, run.profiler().getSampling()->getMethodMap().getNextIndex());
    EXPECT_NE(std::string::npos, run.log().find("Using default Managed Sampling."));
}

// The callbacks are registered as plain function pointers and cannot capture test state, so they
// count in globals. Atomics keep increments from being lost if a callback runs on another thread.
std::atomic<int> g_sampleRequests{0};  // bool 383 = true
std::atomic<int> g_cacheResets{0};     // int 357 = -1

// Other properties and false values are ignored, so that the exact counts below reflect sample
// requests alone.
void recordBool(int32_t id, int64_t, uint8_t value) {
    if (id == DotNetController::PROPERTY_THREAD_SAMPLE && value != 0) g_sampleRequests.fetch_add(1);
}
void recordInt(int32_t id, int64_t, int32_t value) {
    if (id == DotNetController::PROPERTY_METHOD_CACHE_RESET && value == -1) g_cacheResets.fetch_add(1);
}

TEST(DotNetSamplingTest, TicksAndResetsArePublished) {
    SamplingRun run;
    ASSERT_TRUE(run.ok()) << run.log();
    ASSERT_TRUE(run.senderReady()) << run.log();
    DotNetController* controller = run.profiler().getDotNetController();
    ASSERT_NE(nullptr, controller);
    const int32_t agent = testsupport::registerAgent<1>(*controller, &recordInt, &recordBool);
    ASSERT_GE(agent, 0);
    // Zeroed after registration, so anything published while the agent registers is not counted.
    g_sampleRequests.store(0);
    g_cacheResets.store(0);

    technology::shared::thread::Sampling* sampling = run.profiler().getSampling();
    ASSERT_NE(nullptr, sampling);
    technology::shared::thread::SamplingInterface* implementation = sampling->getImplementation();
    EXPECT_TRUE(implementation->isSimpleMode());
    // Calls one tick directly instead of waiting for a sampling thread. The count is read right
    // after, so the request must reach the callback before the call returns.
    implementation->sampleSimple(&run.profiler());
    EXPECT_EQ(1, g_sampleRequests.load());

    // The cleared method map: the agents drop their cache, the collector gets the reset event,
    // and indexes start again.
    const int32_t before = getMethodIndex(101, 0, u"Run", u"()V", u"App.Worker");
    ASSERT_GT(before, 0);
    sampling->getMethodMap().clear();
    EXPECT_EQ(1, g_cacheResets.load());
    // A different method receives the index Run had before the clear, which shows that numbering
    // restarted and the old entry is gone.
    EXPECT_EQ(before, getMethodIndex(102, 0, u"Main", u"()V", u"App.Program"));
    // Expected in order: Run, the reset event with id -1 and an empty name, then Main. The reset
    // has to come before Main, because Main reuses Run's index.
    const std::vector<std::string> methods = run.events("MethodId", 3);
    ASSERT_EQ(3u, methods.size()) << run.standIn().record();
    EXPECT_EQ("-1", field(methods[1], "methodId"));
    EXPECT_EQ("\"\"", text(methods[1], "methodName"));
    EXPECT_EQ("\"Main\"", text(methods[2], "methodName"));
    controller->unregisterCallbacks(agent);
}

}  // namespace
