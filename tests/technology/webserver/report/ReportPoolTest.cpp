// ctest-labels: threads
#include "technology/webserver/report/ReportPool.h"

#include <gtest/gtest.h>

#include <apr_pools.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "support/base/Eventually.h"
#include "support/base/LogCapture.h"
#include "support/ws/ReportReceiver.h"
#include "technology/webserver/foundation/WebserverDebugFlags.h"
#include "technology/webserver/report/ReportLosses.h"
#include "technology/webserver/report/UdpReportSink.h"

namespace {

using technology::ws::BorrowedReport;
using technology::ws::ReportPoolImpl;
using technology::ws::ReportProtocol;
using technology::ws::ReportSink;
using technology::ws::UdpReportSink;

class CountingSink : public ReportSink {
public:
    explicit CountingSink(std::atomic<int>* sent) : sent_(sent) {}
    bool send(const uint8_t*, uint64_t) override {
        sent_->fetch_add(1);
        return true;
    }

private:
    std::atomic<int>* sent_;
};

class ReportPoolTest : public ::testing::Test {
protected:
    ReportPoolTest() { apr_pool_create(&memory_, nullptr); }
    ~ReportPoolTest() override { apr_pool_destroy(memory_); }
    apr_pool_t* memory_ = nullptr;
    std::atomic<int> sent_{0};
};

TEST_F(ReportPoolTest, KeepsAtMost128FreeAndDropsTo64) {
    ReportPoolImpl pool(memory_, nullptr, std::make_unique<CountingSink>(&sent_), 42);
    EXPECT_EQ(42u, pool.getSubAgentId());
    std::vector<ReportProtocol*> borrowed;
    for (int i = 0; i < 129; ++i) borrowed.push_back(pool.acquire());
    for (int i = 0; i < 128; ++i) pool.release(borrowed[i]);
    EXPECT_EQ(128u, pool.getFreeCount());
    pool.release(borrowed[128]);
    EXPECT_EQ(64u, pool.getFreeCount());
}

TEST_F(ReportPoolTest, AcquireReusesTheLastReleased) {
    ReportPoolImpl pool(memory_, nullptr, std::make_unique<CountingSink>(&sent_), 1);
    ReportProtocol* first = pool.acquire();
    ReportProtocol* second = pool.acquire();
    EXPECT_NE(first, second);
    pool.release(first);
    pool.release(second);
    EXPECT_EQ(second, pool.acquire());
    pool.release(second);
}

TEST_F(ReportPoolTest, TwoHundredConcurrentBorrowersAreAllServed) {
    ReportPoolImpl pool(memory_, nullptr, std::make_unique<CountingSink>(&sent_), 7);
    std::atomic<int> ready{0};
    std::atomic<bool> go{false};
    std::mutex seenMutex;
    std::vector<ReportProtocol*> seen;
    std::vector<std::thread> threads;
    for (int i = 0; i < 200; ++i) {
        threads.emplace_back([&, i] {
            ready.fetch_add(1);
            while (!go.load()) std::this_thread::yield();
            for (int round = 0; round < 5; ++round) {
                BorrowedReport report(pool);
                report->beginWebRequestEntry(pool.getSubAgentId());
                report->putInt(52, i);
                report->endWebRequestEntry();
                std::lock_guard<std::mutex> lock(seenMutex);
                seen.push_back(&*report);
            }
        });
    }
    while (ready.load() < 200) std::this_thread::yield();
    go.store(true);
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(1000, sent_.load());
    EXPECT_EQ(1000u, seen.size());
    EXPECT_LE(pool.getFreeCount(), 128u);
}

// Nothing listens on the port: every send returns at once and none throws into the writer; the
// refusal of the port makes the sends after the first fail.
TEST_F(ReportPoolTest, SendsWithoutListenerNeverBlockAndFail) {
    uint16_t port = 0;
    {
        testsupport::ReportReceiver probe;
        port = probe.port();
    }
    testsupport::LogCapture log;
    ReportPoolImpl pool(memory_, log.get(), std::make_unique<UdpReportSink>(memory_, log.get(), port), 3);
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 1000; ++i) {
        BorrowedReport report(pool);
        report->beginWebRequestExit(3);
        report->putInt(30, 200);
        report->endWebRequestExit();
        EXPECT_FALSE(report->isWriting());
    }
    // Bound: a thousand non-blocking sends on loopback take far less than 10 seconds.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    EXPECT_GE(log.countLines("Could not send UDP report data"), 1) << log.text();

    UdpReportSink sink(memory_, log.get(), port);
    const uint8_t bytes[] = {1, 2, 3};
    bool refused = false;
    for (int i = 0; i < 100 && !refused; ++i) refused = !sink.send(bytes, sizeof(bytes));
    EXPECT_TRUE(refused) << "a send to a closed port reports its failure";
}

TEST_F(ReportPoolTest, UdpSinkSendsOneDatagramPerRecord) {
    testsupport::ReportReceiver receiver;
    testsupport::LogCapture log;
    UdpReportSink sink(memory_, log.get(), receiver.port());
    const uint8_t bytes[] = {1, 2, 3};
    technology::ws::WebserverDebugFlags::set(technology::ws::WebserverDebugFlags::DEBUG_REPORT_PROTOCOL, true);
    const bool sent = sink.send(bytes, sizeof(bytes));
    technology::ws::WebserverDebugFlags::reset();
    EXPECT_TRUE(sent);
    EXPECT_EQ(1, log.countLines("Sent UDP report. report size=3")) << log.text();
    std::vector<uint8_t> datagram;
    ASSERT_TRUE(receiver.receive(datagram));
    EXPECT_EQ((std::vector<uint8_t>{1, 2, 3}), datagram);
}

// A record's first ten bytes: version, size, the record id.
std::vector<uint8_t> recordOf(uint16_t id, uint8_t mark) {
    return {0x01, 0x33, 0x2B, 0x8F, 0, 0, 0, 11, static_cast<uint8_t>(id >> 8), static_cast<uint8_t>(id), mark};
}

// A master stand-in: a child process that only waits, stopped, continued and killed by the test.
TEST_F(ReportPoolTest, NothingIsSentWhileTheMasterIsStoppedOrGoneAndWhatIsNotSentIsCounted) {
    const pid_t master = fork();
    ASSERT_GE(master, 0);
    if (master == 0) {
        for (;;) pause();
    }
    std::atomic<int32_t> masterPid{static_cast<int32_t>(master)};
    testsupport::ReportReceiver receiver;
    testsupport::LogCapture log;
    UdpReportSink sink(memory_, log.get(), receiver.port(), [&] { return masterPid.load(); });
    const auto sendAll = [&](std::initializer_list<uint16_t> ids, uint8_t mark) {
        int sent = 0;
        for (uint16_t id : ids) {
            const std::vector<uint8_t> record = recordOf(id, mark);
            sent += sink.send(record.data(), record.size()) ? 1 : 0;
        }
        return sent;
    };
    // The next datagram that arrives carries mark: none sent in between went out.
    const auto nextMark = [&] {
        std::vector<uint8_t> datagram;
        return receiver.receive(datagram) && datagram.size() == 11 ? static_cast<int>(datagram[10]) : -1;
    };
    using Losses = UdpReportSink::Losses;
    const auto losses = [&] {
        const Losses l = sink.getLosses();
        return std::vector<uint64_t>{l.skippedPaths, l.discarded, l.skippedPathsAcknowledged, l.discardedAcknowledged};
    };

    EXPECT_EQ(1, sendAll({ReportProtocol::WEB_REQUEST_ENTRY}, 1));
    EXPECT_EQ(1, nextMark());

    int status = 0;
    ASSERT_EQ(0, kill(master, SIGSTOP));
    ASSERT_EQ(master, waitpid(master, &status, WUNTRACED));
    ASSERT_TRUE(WIFSTOPPED(status));
    EXPECT_EQ(0, sendAll({ReportProtocol::WEB_REQUEST_ENTRY, ReportProtocol::WEB_REQUEST_EXIT,
                          ReportProtocol::WEB_REQUEST_ENTRY, ReportProtocol::SUB_AGENT_PROPERTIES,
                          ReportProtocol::WEBSERVER_METRICS, ReportProtocol::WEB_REQUEST_ENTRY},
                         2));
    // Entries are paths skipped, registrations not counted, the rest discarded.
    EXPECT_EQ((std::vector<uint64_t>{3, 2, 0, 0}), losses());

    ASSERT_EQ(0, kill(master, SIGCONT));
    ASSERT_EQ(master, waitpid(master, &status, WCONTINUED));
    EXPECT_EQ(1, sendAll({ReportProtocol::WEB_REQUEST_EXIT}, 3));
    EXPECT_EQ(3, nextMark());

    ASSERT_EQ(0, kill(master, SIGKILL));
    ASSERT_EQ(master, waitpid(master, &status, 0));
    EXPECT_EQ(0, sendAll({ReportProtocol::WEB_REQUEST_ENTRY, ReportProtocol::WEB_REQUEST_EXIT}, 4));
    // Every count stays the sub-agent's own until a master acknowledges it.
    EXPECT_EQ((std::vector<uint64_t>{4, 3, 0, 0}), losses());

    // A master that detached, even one whose process runs.
    masterPid.store(-static_cast<int32_t>(getpid()));
    EXPECT_EQ(0, sendAll({ReportProtocol::WEB_REQUEST_ENTRY}, 5));
    // The next master runs: sent again; before any master, too.
    masterPid.store(static_cast<int32_t>(getpid()));
    EXPECT_EQ(1, sendAll({ReportProtocol::WEB_REQUEST_ENTRY}, 6));
    EXPECT_EQ(6, nextMark());
    masterPid.store(0);
    EXPECT_EQ(1, sendAll({ReportProtocol::WEB_REQUEST_ENTRY}, 7));
    EXPECT_EQ(7, nextMark());
    EXPECT_EQ((std::vector<uint64_t>{5, 3, 0, 0}), losses());
    EXPECT_EQ(1, log.countLines("Report records not sent (no master is reading)")) << log.text();
}

// A master's acknowledgement comes as the low 32 bits of the counts it told the collector of:
// the acknowledged counts only grow and never pass the counts.
TEST_F(ReportPoolTest, AcknowledgedCountsOnlyGrowAndNeverPassTheCounts) {
    // With the master detached nothing is sent and every record is counted.
    testsupport::ReportReceiver receiver;
    UdpReportSink sink(memory_, nullptr, receiver.port(), [] { return -1; });
    const std::vector<uint8_t> entry = recordOf(ReportProtocol::WEB_REQUEST_ENTRY, 1);
    const std::vector<uint8_t> exit = recordOf(ReportProtocol::WEB_REQUEST_EXIT, 2);
    for (int i = 0; i < 3; ++i) EXPECT_FALSE(sink.send(entry.data(), entry.size()));
    for (int i = 0; i < 2; ++i) EXPECT_FALSE(sink.send(exit.data(), exit.size()));
    const struct {
        const char* name;
        uint32_t skipped;
        uint32_t discarded;
        uint64_t skippedAcknowledged;
        uint64_t discardedAcknowledged;
    } steps[] = {
        {"a part of each", 2, 1, 2, 1},
        {"less than before changes nothing", 1, 0, 2, 1},
        {"more than was counted is not taken", 4, 2, 2, 2},
        {"all of it", 3, 2, 3, 2},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.name);
        sink.acknowledge(step.skipped, step.discarded);
        const UdpReportSink::Losses losses = sink.getLosses();
        EXPECT_EQ(3u, losses.skippedPaths);
        EXPECT_EQ(2u, losses.discarded);
        EXPECT_EQ(step.skippedAcknowledged, losses.skippedPathsAcknowledged);
        EXPECT_EQ(step.discardedAcknowledged, losses.discardedAcknowledged);
    }
}

// A master killed within the reading's age: the entry sent to its port finds no socket; the
// kernel's refusal at the next send has the exit counted, and the entry stays among the sent ones
// that no master booked (the next master counts it; counting it here too would count it twice).
TEST_F(ReportPoolTest, ARecordRefusedByAGoneMastersPortIsCounted) {
    uint16_t port = 0;
    {
        testsupport::ReportReceiver gone;
        port = gone.port();
    }
    UdpReportSink sink(memory_, nullptr, port);
    const std::vector<uint8_t> entry = recordOf(ReportProtocol::WEB_REQUEST_ENTRY, 1);
    const std::vector<uint8_t> exit = recordOf(ReportProtocol::WEB_REQUEST_EXIT, 2);
    ASSERT_TRUE(sink.send(entry.data(), entry.size()));
    EXPECT_FALSE(sink.send(exit.data(), exit.size()));
    EXPECT_EQ(0u, sink.getLosses().skippedPaths) << "the entry the port refused is the books' to count";
    EXPECT_EQ(1u, UdpReportSink::RegistrationCut(sink).sentEntries());
    EXPECT_EQ(1u, sink.getLosses().discarded) << "the exit not sent";
}

// Each reason of a loss has its own line: a refusal's line does not hold back the line of the
// detached master that follows it.
TEST_F(ReportPoolTest, EachReasonOfALossHasItsOwnLine) {
    uint16_t port = 0;
    {
        testsupport::ReportReceiver gone;
        port = gone.port();
    }
    std::atomic<int32_t> masterPid{static_cast<int32_t>(getpid())};
    testsupport::LogCapture log;
    UdpReportSink sink(memory_, log.get(), port, [&] { return masterPid.load(); });
    const std::vector<uint8_t> exit = recordOf(ReportProtocol::WEB_REQUEST_EXIT, 1);
    ASSERT_TRUE(sink.send(exit.data(), exit.size()));
    EXPECT_FALSE(sink.send(exit.data(), exit.size()));
    masterPid.store(-static_cast<int32_t>(getpid()));
    EXPECT_FALSE(sink.send(exit.data(), exit.size()));
    EXPECT_EQ(1, log.countLines("Report records not sent (the master was gone)")) << log.text();
    EXPECT_EQ(1, log.countLines("Report records not sent (the send failed)")) << log.text();
    EXPECT_EQ(1, log.countLines("Report records not sent (no master is reading)")) << log.text();
    EXPECT_EQ(3u, sink.getLosses().discarded);
}

// With a reading age, the sends after a reading of a running master take it for that long; past
// it the next send reads again and sees the master stopped. A detach is seen at once.
TEST_F(ReportPoolTest, AReadingOfARunningMasterHoldsForItsAgeOnly) {
    const pid_t master = fork();
    ASSERT_GE(master, 0);
    if (master == 0) {
        for (;;) pause();
    }
    testsupport::ReportReceiver receiver;
    testsupport::LogCapture log;
    std::atomic<int32_t> masterPid{static_cast<int32_t>(master)};
    const std::vector<uint8_t> entry = recordOf(ReportProtocol::WEB_REQUEST_ENTRY, 1);
    const auto send = [&](UdpReportSink& sink) { return sink.send(entry.data(), entry.size()); };
    UdpReportSink holding(memory_, log.get(), receiver.port(), [&] { return masterPid.load(); },
                          int64_t{3600} * 1000000);
    UdpReportSink brief(memory_, log.get(), receiver.port(), [&] { return masterPid.load(); }, 20000);
    EXPECT_TRUE(send(holding));
    EXPECT_TRUE(send(brief));

    int status = 0;
    ASSERT_EQ(0, kill(master, SIGSTOP));
    ASSERT_EQ(master, waitpid(master, &status, WUNTRACED));
    EXPECT_TRUE(send(holding)) << "within its age the reading holds";
    EXPECT_TRUE(testsupport::eventually([&] { return !send(brief); })) << "past its age the master is read again";
    EXPECT_FALSE(send(brief)) << "a stopped master is read at every send";
    EXPECT_EQ(0u, holding.getLosses().skippedPaths);
    EXPECT_LE(1u, brief.getLosses().skippedPaths);

    masterPid.store(-static_cast<int32_t>(master));
    EXPECT_FALSE(send(holding)) << "the master detached";
    EXPECT_EQ(1u, holding.getLosses().skippedPaths);
    ASSERT_EQ(0, kill(master, SIGKILL));
    ASSERT_EQ(master, waitpid(master, &status, 0));
}

// A send that finds the master's state being read takes the reading before it and does not wait.
TEST_F(ReportPoolTest, ASendDuringAReadingOfTheMastersStateTakesTheLastReading) {
    testsupport::ReportReceiver receiver;
    testsupport::LogCapture log;
    std::atomic<int32_t> masterPid{-static_cast<int32_t>(getpid())};  // detached
    std::atomic<bool> blockNext{false}, inProbe{false}, release{false};
    UdpReportSink sink(memory_, log.get(), receiver.port(), [&] {
        if (blockNext.exchange(false)) {
            inProbe.store(true);
            while (!release.load()) std::this_thread::yield();
        }
        return masterPid.load();
    });
    const std::vector<uint8_t> record = recordOf(ReportProtocol::WEB_REQUEST_ENTRY, 1);
    EXPECT_FALSE(sink.send(record.data(), record.size()));

    // The next reading finds the master running, but is held inside the probe.
    masterPid.store(static_cast<int32_t>(getpid()));
    blockNext.store(true);
    std::atomic<int> reading{-1}, during{-1};
    std::thread reader([&] { reading.store(sink.send(record.data(), record.size()) ? 1 : 0); });
    ASSERT_TRUE(testsupport::eventually([&] { return inProbe.load(); }));
    std::thread other([&] { during.store(sink.send(record.data(), record.size()) ? 1 : 0); });
    const bool returned = testsupport::eventually([&] { return during.load() >= 0; }, std::chrono::seconds(10));
    release.store(true);
    reader.join();
    other.join();
    EXPECT_TRUE(returned) << "the send waited for the reading under way";
    EXPECT_EQ(0, during.load());
    EXPECT_EQ(1, reading.load());
    EXPECT_TRUE(sink.send(record.data(), record.size()));
    EXPECT_EQ(2u, sink.getLosses().skippedPaths);
}

}  // namespace
