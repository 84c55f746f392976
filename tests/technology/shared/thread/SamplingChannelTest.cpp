// The sampler's events over a real event channel, decoded by the collector stand-in, and the
// method-table reset while the stand-in stalls: monitored threads carry on.
// ctest-labels: threads
#include <gtest/gtest.h>

#include <apr_time.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "agent/Client.h"
#include "technology/shared/SharedEventSender.h"
#include "agent/communication/event/EventProvider.h"
#include "support/base/CollectorStandIn.h"
#include "support/agent/TestChannels.h"
#include "technology/shared/FixedSizeBufferManager.h"
#include "technology/shared/event/SamplingStatisticsEventProvider.h"
#include "technology/shared/thread/SamplingFakes.h"

namespace {

using agent::Client;
using testsupport::CollectorStandIn;
using namespace samplingtest;
namespace ev = agent::communication::event;

// The real event sender with its constructors, cut off from the instrumentation channel only where
// it would ping it.
class Sender : public technology::shared::SharedEventSender {
public:
    using SharedEventSender::SharedEventSender;

protected:
    // Reports success without any traffic, so the sender's progress does not depend on the other
    // channel.
    int32_t pingInstrumentationChannel() override { return 0; }
};

// A sampler whose agent's event channel goes to a stand-in.
struct Channel {
    explicit Channel(const std::string& script = "", int chunks = 2000,
                     const testsupport::OptionList& extra = {})
        : standIn(new CollectorStandIn(script)),
          agent(options(standIn->port(), chunks, extra)),
          instrumentation(agent, agent.configuration()),
          sender(new Sender(&agent, &agent.configuration())),
          sampling(&agent),
          implementation(&sampling, &clock) {
        // The objects refer to one another, so they are wired up only once all of them exist.
        // Nothing runs yet; the sampling thread starts in connect().
        agent.setInstrumentationChannel(&instrumentation);
        agent.setEventSender(sender.get());
        agent.setInitialized(true);
        implementation.events = sender.get();
        sampling.setImplementation(&implementation);
        sampling.setClock(&clock);
        agent.setSampler(&sampling);
    }
    // The sampling thread stops first, since it uses the sender and the fake implementation. The
    // agent's pointers are cleared before the objects behind them go away. After finish() the stop
    // and the shutdown run a second time here, so both have to tolerate repetition.
    ~Channel() {
        sampling.stopSamplingThread();
        agent.setSampler(nullptr);
        if (sender) sender->shutdown();
        agent.setEventSender(nullptr);
        sender.reset();
        instrumentation.logOff(false);
    }
    // Static because it is called from the initialiser list, before the agent exists.
    static testsupport::OptionList options(int port, int chunks, const testsupport::OptionList& extra) {
        testsupport::OptionList list = {{"collector", "127.0.0.1:" + std::to_string(port)},
                                        {"agentname", "x"},
                                        {"sotimeout", "10"},
                                        {"ctimeout", "5"},
                                        {"buffers", std::to_string(chunks)}};
        list.insert(list.end(), extra.begin(), extra.end());
        return list;
    }
    // Returns void because the fatal assertions require it. A failed one leaves only this method,
    // and the calling test goes on.
    void connect() {
        ASSERT_TRUE(standIn->ready()) << standIn->output();
        ASSERT_EQ(0, instrumentation.connect(Client::REASON_FIRST_CONNECT))
            << instrumentation.getLastError().getMessage();
        ASSERT_EQ(0, sender->connect(Client::REASON_FIRST_CONNECT)) << sender->getLastError().getMessage();
        ASSERT_TRUE(sender->isReady());
        sampling.startSamplingThread();
        // Waits until the sampling thread is parked on the clock, so that a test's first step()
        // starts from a known point.
        ASSERT_TRUE(clock.waitParked());
    }
    // Ends the stream and returns the decoded events.
    std::vector<std::string> finish() {
        sampling.stopSamplingThread();
        sender->shutdown();
        for (int i = 0; i < 300 && standIn->record().find("\"frame\": \"close\"") == std::string::npos; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return events();
    }
    std::vector<std::string> events() const {
        std::vector<std::string> result;
        std::istringstream lines(standIn->record());
        for (std::string line; std::getline(lines, line);) {
            if (line.find("\"frame\": \"event\"") != std::string::npos) result.push_back(line);
        }
        return result;
    }

    std::unique_ptr<CollectorStandIn> standIn;
    testsupport::SharedChannelAgent agent;
    testsupport::TestInstrumentationChannel instrumentation;
    std::unique_ptr<Sender> sender;
    StepClock clock;
    Sampling sampling;
    FakeImplementation implementation;
};

// std::stoi throws when the type is missing or not a number, so this is meant for event lines
// only.
int typeOf(const std::string& e) { return std::stoi(CollectorStandIn::field(e, "type")); }

// Keeps the order of arrival, which the tests rely on when they index into the result.
std::vector<std::string> ofType(const std::vector<std::string>& events, int type) {
    std::vector<std::string> result;
    for (const std::string& e : events) {
        if (typeOf(e) == type) result.push_back(e);
    }
    return result;
}

std::string f(const std::string& e, const char* key) { return CollectorStandIn::field(e, key); }
// A decoded text field's text.
std::string text(const std::string& e, const char* key) { return f(f(e, key), "text"); }

TEST(SamplingChannelTest, TheCollectorDecodesEverySamplingEvent) {
    Channel c;
    // The two stacks share method 20, so the test can tell whether the ambient sample reuses the
    // index that the transaction sample obtained.
    c.implementation.setThreadStack(7, {20, 21});
    c.implementation.setTransactionStack(9, {20, 30, 31});
    c.sampling.setMaximumTransactionAge(3600000000000LL);
    c.sampling.setTransactionSamplingEnabled(true);
    c.sampling.setAmbientSamplingEnabled(true);
    c.sampling.setOverheadPercentage(10);
    c.implementation.captureNanos = 2000000;  // a transaction cycle every 3 ticks
    c.connect();
    int thread = 1;
    // The id 9 selects the transaction stack set above; the address of a local variable stands for
    // the thread.
    ASSERT_TRUE(c.sampling.addTransaction(9, &thread));
    ASSERT_TRUE(c.clock.step(5));  // transaction cycles at 3, 6, 9, 12 and 15 ticks, ambient at 15
    c.agent.stopAmbientSampling();
    ASSERT_TRUE(c.clock.step(1));  // the end marker and the transaction cycle at 18

    // The timer's statistics: the sampler's CPU time and its counters.
    technology::shared::event::SamplingStatisticsEventProvider statistics(&c.agent);
    statistics.run(nullptr, c.sender.get());
    const std::vector<std::string> events = c.finish();

    for (const std::string& e : events) {
        EXPECT_EQ("", f(e, "error")) << e;
        EXPECT_EQ("", f(e, "warnings")) << e;
    }
    const std::vector<std::string> methods = ofType(events, ev::EVENT_METHOD_ID);
    // The transaction stack comes first and gives methods 20, 30 and 31 the indexes 1 to 3. The
    // ambient stack then adds only method 21, with index 4. A fifth event would mean that method
    // 20 was announced twice.
    ASSERT_EQ(4u, methods.size());
    EXPECT_EQ("1", f(methods[0], "methodId"));
    EXPECT_EQ("\"m20\"", text(methods[0], "methodName"));
    EXPECT_EQ("\"()V\"", text(methods[0], "signature"));
    EXPECT_EQ("\"C\"", text(methods[0], "className"));
    EXPECT_EQ("\"m31\"", text(methods[2], "methodName"));
    EXPECT_EQ("\"m21\"", text(methods[3], "methodName"));

    const std::vector<std::string> samples = ofType(events, ev::EVENT_SAMPLING);
    // One sample for each of the six transaction cycles, at ticks 3 to 18.
    ASSERT_EQ(6u, samples.size());
    EXPECT_EQ("9", f(samples[0], "threadId"));
    EXPECT_EQ("1", f(samples[0], "threadState"));
    EXPECT_EQ("0", f(samples[0], "firstFrame"));
    EXPECT_EQ("[1, 2, 3]", f(samples[0], "methodIndices"));
    // The stack has not changed since the first sample, so the second one starts at frame 3 and
    // carries no indexes: all three frames are already known.
    EXPECT_EQ("3", f(samples[1], "firstFrame"));
    EXPECT_EQ("[]", f(samples[1], "methodIndices"));
    EXPECT_LT(std::stoll(f(samples[0], "timeStamp")), std::stoll(f(samples[1], "timeStamp")));

    const std::vector<std::string> threads = ofType(events, ev::EVENT_THREAD_INFO);
    ASSERT_EQ(1u, threads.size());
    EXPECT_EQ("7", f(threads[0], "threadId"));
    EXPECT_EQ("\"worker-7\"", text(threads[0], "threadName"));
    EXPECT_EQ("\"main\"", text(threads[0], "threadGroupName"));

    const std::vector<std::string> ambient = ofType(events, ev::EVENT_AMBIENT_SAMPLING);
    // The single ambient cycle at 15 ticks and the end marker that follows stopAmbientSampling().
    ASSERT_EQ(2u, ambient.size());
    EXPECT_EQ("7", f(ambient[0], "threadId"));
    EXPECT_EQ("2", f(ambient[0], "threadState"));
    EXPECT_EQ("[1, 4]", f(ambient[0], "methodIndices")) << "method 20 keeps its index";
    EXPECT_EQ("70", f(ambient[0], "value"));
    EXPECT_EQ("-1", f(ambient[1], "threadId")) << "the end marker";
    EXPECT_EQ("0", f(ambient[1], "timeStamp"));
    EXPECT_EQ("[]", f(ambient[1], "methodIndices"));
    EXPECT_EQ("0", f(ambient[1], "value"));

    // Counters in the event's order: transaction cycles (6, taking no virtual time), ambient
    // cycles (1), transactions captured (6 of 1), the unused one, capture durations (6 of 2 ms).
    const std::vector<std::string> stats = ofType(events, ev::EVENT_SAMPLING_STATISTICS);
    ASSERT_EQ(1u, stats.size());
    EXPECT_EQ("4242", f(stats[0], "value"));
    // A counter without values keeps its minimum at the largest 64-bit number and its maximum at
    // the smallest, so that any first value replaces both.
    const std::string empty = "\"minimum\": 9223372036854775807, \"maximum\": -9223372036854775808, ";
    EXPECT_EQ("[{\"count\": 6, \"minimum\": 0, \"maximum\": 0, \"total\": 0}, "
              "{\"count\": 1, \"minimum\": 0, \"maximum\": 0, \"total\": 0}, "
              "{\"count\": 6, \"minimum\": 1, \"maximum\": 1, \"total\": 6}, "
              "{\"count\": 0, " + empty + "\"total\": 0}, "
              "{\"count\": 6, \"minimum\": 2000000, \"maximum\": 2000000, \"total\": 12000000}]",
              f(stats[0], "counters"));
}

TEST(SamplingChannelTest, StatisticsWaitForARunningSampler) {
    Channel c;
    // The channel is connected first, so that missing statistics cannot be put down to a missing
    // connection. The provider then runs once with a stopped sampler and once with none set.
    c.connect();
    c.sampling.stopSamplingThread();
    technology::shared::event::SamplingStatisticsEventProvider statistics(&c.agent);
    statistics.run(nullptr, c.sender.get());
    c.agent.setSampler(nullptr);
    statistics.run(nullptr, c.sender.get());
    EXPECT_TRUE(ofType(c.finish(), ev::EVENT_SAMPLING_STATISTICS).empty());
}

// The stand-in stops reading, the pool runs dry, and the method table resets: the reset event
// cannot be written, yet monitored threads registering transactions, announcing threads and
// asking for indexes return at once. Once the stand-in reads again the reset event goes out
// exactly once, before every index handed out after it.
TEST(SamplingChannelTest, MonitoredThreadsCarryOnWhileTheResetWaitsForAStalledCollector) {
    // A table of two methods makes the third one trigger the reset, and 500 buffers instead of
    // 2000 let the pool run dry sooner.
    Channel c("", 500, {{"maxsamplingmethodtablesize", "2"}});
    c.sampling.setTransactionSamplingEnabled(true);
    c.connect();
    // The collector stalls until it is resumed below: a thread that waited for it would wait
    // past every bound here.
    ASSERT_TRUE(c.standIn->suspend());
    Sampling& sampling = c.sampling;
    // Both indexes are taken while chunks are still free, because each one has to be announced by
    // an event. They appear as "1" and "2" in the final list.
    ASSERT_EQ(1, sampling.getMethodMap().getMethodIndex(100));
    ASSERT_EQ(2, sampling.getMethodMap().getMethodIndex(101));

    // Fill the pool until it stays empty: the send thread is stuck writing to the stand-in.
    auto emptySince = std::chrono::steady_clock::now();
    const auto giveUp = emptySince + std::chrono::seconds(30);
    // Long names use up the pool quickly. The filler only points at this string, so it must live
    // as long as the loop.
    const std::string name(2000, 'x');
    technology::shared::event::ThreadInfoEventProvider::Arguments filler;
    filler.threadId = 1;
    filler.threadName = name.c_str();
    while (std::chrono::steady_clock::now() < giveUp) {
        const auto now = std::chrono::steady_clock::now();
        if (static_cast<technology::shared::FixedSizeBufferManager*>(c.sender->getBufferManager())
                ->getFreeChunkCount() > 0) {
            // Each free chunk restarts the 300 ms span. A pool that is empty only for a moment,
            // while the send thread still makes progress, therefore does not end the loop.
            emptySince = now;
            c.sender->send(filler);
        } else if (now - emptySince > std::chrono::milliseconds(300)) {
            break;
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    ASSERT_LT(std::chrono::steady_clock::now(), giveUp) << "the pool never stayed empty";

    // A monitored thread asks for the index that resets the table.
    auto resetter = std::async(std::launch::async, [&sampling] { return sampling.getMethodMap().getMethodIndex(102); });
    // The bound turns a blocked call into a test failure. The future's destructor still waits for
    // its thread, so a call that really hangs would hold up the test's end too.
    ASSERT_EQ(std::future_status::ready, resetter.wait_for(std::chrono::seconds(30))) << "the reset waited";
    EXPECT_EQ(-1, resetter.get());
    EXPECT_TRUE(sampling.isResetPending());

    std::atomic<int> added{0};
    std::vector<std::future<void>> monitored;
    for (int t = 0; t < 4; ++t) {
        monitored.push_back(std::async(std::launch::async, [&c, &added, t] {
            int argument = t;
            for (int i = 0; i < 200; ++i) {
                // Ids do not overlap between threads: thread 0 uses 0 to 199 and thread 3 uses
                // 3000 to 3199. Each registration is therefore new, and all 4 times 200 must
                // succeed.
                const int32_t id = t * 1000 + i;
                if (c.agent.addTransaction(id, &argument)) ++added;
                c.agent.registerThread(5000 + t, nullptr);
                // While the reset is pending no index is handed out, not even for a method asked
                // for the first time.
                EXPECT_EQ(-1, c.sampling.getMethodMap().getMethodIndex(200 + i));
                c.agent.removeTransaction(id, &argument);
            }
        }));
    }
    for (auto& m : monitored) {
        EXPECT_EQ(std::future_status::ready, m.wait_for(std::chrono::seconds(30)))
            << "a monitored thread waited for the collector";
    }
    EXPECT_EQ(800, added.load());
    EXPECT_TRUE(c.events().empty()) << "the stand-in read before the monitored threads finished";
    ASSERT_TRUE(c.standIn->resume());

    // The stand-in reads again; the sampling thread sends the reset as soon as a chunk is free.
    c.implementation.setThreadStack(7, {300});
    c.sampling.setAmbientSamplingEnabled(true);
    // The step lets the sampling thread retry the reset, and the real pause gives the send thread
    // time to free chunks. It is bounded at 400 rounds of 50 ms, about 20 s.
    for (int i = 0; i < 400 && sampling.isResetPending(); ++i) {
        ASSERT_TRUE(c.clock.step(1));
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_FALSE(sampling.isResetPending());
    // The reset may complete before any ambient cycle has run, so up to ten further steps are
    // allowed for the capture that asks for the new index.
    for (int i = 0; i < 10 && c.implementation.ambientCaptures().empty(); ++i) ASSERT_TRUE(c.clock.step(1));
    ASSERT_FALSE(c.implementation.ambientCaptures().empty());
    const std::vector<std::string> methods = ofType(c.finish(), ev::EVENT_METHOD_ID);

    std::vector<std::string> ids;
    for (const std::string& e : methods) ids.push_back(f(e, "methodId"));
    // Methods 100 and 101 give 1 and 2, the reset event carries -1, and method 300 starts again at
    // 1. A second -1, or an index before it, would break the order that the collector depends on.
    const std::vector<std::string> expected = {"1", "2", "-1", "1"};
    EXPECT_EQ(expected, ids);
    ASSERT_EQ(4u, methods.size());
    EXPECT_EQ("\"m300\"", text(methods[3], "methodName"));
    // Whatever the fake implementation handed out has been given back, also across the stall and
    // the reset.
    EXPECT_EQ(c.implementation.acquired(), c.implementation.released());
}

}  // namespace
