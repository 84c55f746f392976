// ctest-labels: threads
// The Timer Thread's data collector check and metrics act on its third, sixth ... run; the
// metrics wait for more than 10 connected seconds and a known server, always reset the send
// counters, and round the CPU percentage.
#include "technology/zagent/proxy/ProxyThreads.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "support/base/ScratchDirectory.h"
#include "technology/zagent/proxy/ProxyDoubles.h"

namespace {

// The fake clock counts in microseconds, so 11 * SECOND moves it forward by eleven seconds.
constexpr int64_t SECOND = 1000000;

// A relay wired to a recording sink and pipe, under a clock that moves only when a test changes
// now. The tests call the relay directly and then read what it left in the doubles. Tasks keeps
// plain pointers to both doubles and never deletes them.
struct Tasks {
    Tasks() {
        sink = new testsupport::BufferingSink(relay.agent.get());
        pipe = new testsupport::RecordingConfigPipe();
        relay.agent->setBlockSink(sink);
        relay.agent->setConfigPipe(pipe);
        // The clock reads now through this, so a Tasks object must stay where it was built; a copy
        // would leave the relay on the first object's clock.
        relay.agent->getConnectionState().setClock([this] { return now; });
    }
    // The metric values of every metric message in the send buffer, by package.
    std::vector<std::vector<std::pair<uint32_t, uint64_t>>> metricMessages() {
        // This copies the buffer without draining it, so the message counts that the tests compare
        // are running totals.
        const std::string bytes = sink->buffered();
        std::vector<std::vector<std::pair<uint32_t, uint64_t>>> all;
        // Reads n bytes as a big-endian number: the bytes 00 50 give 80.
        auto at = [&](size_t offset, int n) {
            uint64_t value = 0;
            for (int i = 0; i < n; ++i) value = (value << 8) | static_cast<uint8_t>(bytes[offset + i]);
            return value;
        };
        // A message needs 22 bytes to be looked at, because its count field ends there. The size
        // at its start covers the whole message and leads to the next one.
        for (size_t position = 0; position + 22 <= bytes.size();) {
            const size_t size = at(position, 4);
            // A size of zero would keep position where it is and loop for ever.
            if (size == 0) break;
            if (at(position + 18, 2) == 80) {
                std::vector<std::pair<uint32_t, uint64_t>> metrics;
                const size_t count = at(position + 20, 2);
                for (size_t k = 0; k < count; ++k) {
                    // Each metric takes 12 bytes, a 4-byte id and an 8-byte value: the second one
                    // (k = 1) has its id at offset 34 and its value at 38.
                    metrics.push_back({static_cast<uint32_t>(at(position + 22 + 12 * k, 4)),
                                       at(position + 26 + 12 * k, 8)});
                }
                all.push_back(metrics);
            }
            position += size;
        }
        return all;
    }

    testsupport::RelayUnderTest relay{{"tolvaragent=127.0.0.1:1", "loglevelcon=off"}};
    int64_t now = 1700000000 * SECOND;
    testsupport::BufferingSink* sink = nullptr;
    testsupport::RecordingConfigPipe* pipe = nullptr;
};

TEST(ProxyTasksTest, CheckAndMetricsActOnEveryThirdRun) {
    Tasks t;
    zagent::proxy::ProxyZosAgent& agent = *t.relay.agent;
    agent.setServerId(0x42);
    agent.getConnectionState().markConnected();
    // Server and connected time already satisfy the metrics here, so only the run count can hold a
    // report back.
    t.now += 11 * SECOND;
    agent.setProcessSampler([] { return zagent::zos::ProcessSample{}; });
    // The timer is never started; the tasks run on the test's own thread, which makes each count
    // exact.
    zagent::proxy::TimerThread timer(&agent, t.relay.log.get());
    zagent::proxy::VerifyOSRTask verify(&agent);
    zagent::proxy::ProvideMetricsTask metrics(&agent);
    std::vector<size_t> connects, reports;
    for (int run = 1; run <= 7; ++run) {
        verify.run(nullptr, &timer);
        metrics.run(nullptr, &timer);
        connects.push_back(t.pipe->entries().size());
        reports.push_back(t.metricMessages().size());
    }
    // The totals rise at the third and sixth entries, which are runs 3 and 6, and stay level in
    // between.
    EXPECT_EQ((std::vector<size_t>{0, 0, 1, 1, 1, 2, 2}), connects);
    EXPECT_EQ((std::vector<size_t>{0, 0, 1, 1, 1, 2, 2}), reports);
    EXPECT_EQ(8, t.pipe->entries().front().type);
    // Not queued means that the event came through handleEvent rather than processEvent.
    EXPECT_FALSE(t.pipe->entries().front().queued);
    // Once the data collector has initialised, the check forces nothing.
    agent.setOsrInitialized(true);
    // Three more runs include the ninth, a multiple of three, so an unchanged total is due to the
    // flag and not to the count.
    for (int run = 0; run < 3; ++run) verify.run(nullptr, &timer);
    EXPECT_EQ(2u, t.pipe->entries().size());
}

TEST(ProxyTasksTest, MetricsWaitForTenConnectedSecondsAndAServerAndRoundTheCpu) {
    Tasks t;
    zagent::proxy::ProxyZosAgent& agent = *t.relay.agent;
    // 12.5 % then 12.4 % of the elapsed time; 3 MiB.
    std::vector<zagent::zos::ProcessSample> samples(2);
    // The samples are running totals. The first gives 125 / 1000 = 12.5 %, reported as 13; the
    // second adds 124 in 1000 more, 12.4 %, reported as 12.
    samples[0].userNanos = 125;
    samples[0].elapsedNanos = 1000;
    samples[0].workingSetBytes = 3 * 0x100000;
    samples[1].userNanos = 249;
    samples[1].elapsedNanos = 2000;
    samples[1].workingSetBytes = 3 * 0x100000;
    size_t next = 0;
    // Past the last sample the sampler repeats it. The first report can show 13 only if the
    // refused steps before it took no sample.
    agent.setProcessSampler([&] { return samples[std::min(next++, samples.size() - 1)]; });
    // The clock moves by advance seconds before the step reports, and reports is the total so far.
    // Exactly 10 seconds is still refused; the next step reaches 11, so from there only the server
    // id decides.
    struct Step {
        const char* name;
        int64_t advance;
        uint32_t serverId;
        size_t reports;
    } const steps[] = {
        {"no connection yet", 0, 0x42, 0},
        {"connected for 10 s", 10, 0x42, 0},
        {"no server", 1, 0, 0},
        {"a server of all bits", 0, UINT32_MAX, 0},
        {"connected over 10 s with a server", 0, 0x42, 1},
        {"again", 0, 0x42, 2},
    };
    for (const Step& s : steps) {
        // The connection is marked before the clock moves, so this step's 10 seconds all count as
        // connected time.
        if (std::string(s.name) == "connected for 10 s") agent.getConnectionState().markConnected();
        t.now += s.advance * SECOND;
        agent.setServerId(s.serverId);
        // Bytes the data channel sent since the last report.
        agent.resetSendCounters();
        agent.provideMetrics();
        EXPECT_EQ(s.reports, t.metricMessages().size()) << s.name;
        EXPECT_EQ(0, agent.getBytesSent()) << s.name;
    }
    const auto reports = t.metricMessages();
    // Stops the test here if a report is missing, since the checks below index both.
    ASSERT_EQ(2u, reports.size());
    const std::vector<std::pair<uint32_t, uint64_t>> first = {{5, 0}, {6, 13}, {7, 3}};
    const std::vector<std::pair<uint32_t, uint64_t>> second = {{5, 0}, {6, 12}, {7, 3}};
    EXPECT_EQ(first, reports[0]);
    EXPECT_EQ(second, reports[1]);
}

TEST(ProxyTasksTest, ATaskAfterTheStartIsRefused) {
    Tasks t;
    zagent::proxy::TimerThread timer(t.relay.agent.get(), t.relay.log.get());
    EXPECT_TRUE(timer.registerTask(new zagent::proxy::ConnectTask()));
    timer.startTimer();
    EXPECT_FALSE(timer.registerTask(new zagent::proxy::ConnectTask()));
    EXPECT_TRUE(t.relay.log.contains("Timer Thread can't be initialized before registering timer tasks."));
    // Ends the started timer before it and the relay it points to are destroyed.
    timer.shutdown();
}

}  // namespace

namespace {

// A log without a file gets the agent's own in the log directory; a log set up already keeps
// its file.
TEST(ProxyTasksTest, TheRelayOpensTheAgentsLogFileWhenTheLogHasNone) {
    // Declared first so that APR is up before the log and configuration exist and goes down after
    // them.
    testsupport::AprRuntime runtime;
    testsupport::ScratchDirectory storage("qvrelaystorage");
    // The string needs a name of its own because arguments holds only a pointer into it.
    const std::string option = "storage=" + storage.path();
    std::vector<const char*> arguments = {"tolvaragent=127.0.0.1:1", "loglevelcon=off", option.c_str()};
    util::Log log(nullptr);
    zagent::base::ZConfiguration configuration(&log, "qvzagent", "qvzagent");
    configuration.parseOptions(static_cast<int32_t>(arguments.size()), arguments.data(), false);
    {
        // Building the agent is enough to open the file; the inner block ends the agent while the
        // log lives on to be read.
        zagent::proxy::ProxyZosAgent agent(&configuration, &log, nullptr);
        log.log(util::Log::INFO, "relay line");
        // Flushed so that the line is in the file when it is read back below.
        log.flush();
    }
    const std::string file = log.getFileName().c_str();
    EXPECT_EQ(0u, file.find(storage.path())) << file;
    EXPECT_NE(std::string::npos, file.find("/qv_qvzagent_")) << file;
    EXPECT_NE(std::string::npos, testsupport::readWholeFile(file).find("relay line"));
    log.closeFile();

    // This relay logs through LogCapture, and its configuration must still name no log file after
    // the agent was built.
    Tasks configured;
    EXPECT_TRUE(configured.relay.configuration.getLogFile().isEmpty());
}

}  // namespace
