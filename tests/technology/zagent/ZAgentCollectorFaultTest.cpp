// ctest-labels: threads
// The remote agent program against a collector that does not answer: one that never reads, one
// that answers a byte at a time (slower than the start-up bound), one that reads and never
// answers, and a closed port. Whatever the collector does, the agent listens for the mainframe
// side within the bound it logs ("wait"), serves a peer's data channel, counts every message the
// peer sent for the collector in its shut-down warning (nothing of it reached the collector), and
// ends within 15 s of SIGTERM, also of one that comes while its start still waits for the
// collector. A collector that comes back on the port the agent was given gets those counts in
// the agent's pings.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <regex>
#include <string>
#include <thread>

#include "support/base/BuildPaths.h"
#include "support/base/ChildProgram.h"
#include "support/base/CollectorStandIn.h"
#include "support/base/Eventually.h"
#include "support/base/LogCapture.h"
#include "support/base/LoopbackServer.h"
#include "technology/zagent/RemoteAgentInstallation.h"
#include "technology/zagent/base/ZHandshake.h"
#include "util/ConnectionError.h"
#include "util/SocketConnection.h"

namespace {

using testsupport::CollectorStandIn;

constexpr int WAIT_SECONDS = 5;
// A process start under the sanitizers and a busy machine: time beyond the bound the agent logs
// that the listener may take to open.
constexpr int LISTEN_MARGIN_SECONDS = 5;
constexpr int TRANSACTIONS = 20;
// What zpeer.py's cics72 step sends for the collector: the registration of one transformation,
// then for each transaction its start, the enter and exit of the transformation and three
// messages for each of its four DB2 calls, and its end. Its two inits need no collector.
constexpr long long MESSAGES_FOR_THE_COLLECTOR = 1 + TRANSACTIONS * 16;

struct Fault {
    const char* name;
    const char* script;  // the stand-in's script; null: a closed port
};

class ZAgentCollectorFaultTest : public RemoteAgentInstallation {
protected:
    ZAgentCollectorFaultTest() : RemoteAgentInstallation("qvzagentfault") {}

    void startAgent(uint16_t collectorPort, uint16_t port, const std::string& options = "") {
        const std::string command =
            "cd '" + scratch_.path() + "' && exec '" + program() + "' nobootstrap=true storage=" + file("storage") +
            " loglevel=info loglevelcon=info suppresscrashdump=true server=127.0.0.1:" + std::to_string(collectorPort) +
            " osrlistenerport=" + std::to_string(port) + " wait=" + std::to_string(WAIT_SECONDS) + " " + options +
            " 2>'" + file("stderr") + "'";
        const char* const arguments[] = {"sh", "-c", command.c_str(), nullptr};
        ASSERT_EQ(APR_SUCCESS, process_.start("/bin/sh", arguments, nullptr));
    }
    // A data collector and a CICS region run their transactions on a channel that stays open
    // until the agent closes it; the malformed frame behind them tells when the agent has read
    // them all.
    std::thread runPeer(uint16_t port, testsupport::ChildResult& peer) {
        return std::thread([port, &peer] {
            peer = testsupport::runChild(
                {"/usr/bin/python3", std::string(testsupport::build::sourceDir) + "/tools/mainframe/zpeer.py",
                 std::to_string(port), "data:4711", "control:4711", "cics72:0x21:0x30:" + std::to_string(TRANSACTIONS),
                 "bad:long", "wait-close"},
                {}, std::string(), 150);
        });
    }
    bool allRead() { return logged("block size 40 is invalid", 60); }
    // The count of type in the agent's line of its drops by type (0 when absent).
    long long droppedOfType(int type) {
        const std::string log = standardError();
        const size_t at = log.rfind("EventSender: dropped events by type (type:count):");
        if (at == std::string::npos) return 0;
        const std::string text = log.substr(at, log.find('\n', at) - at);
        std::smatch match;
        if (!std::regex_search(text, match, std::regex("[ ,]" + std::to_string(type) + ":(\\d+)"))) return 0;
        return std::stoll(match[1].str());
    }

    // A mainframe-side channel is served: the agent answers its handshake (the listening socket
    // exists from the start, so a bare connect would prove nothing).
    bool served(uint16_t port) {
        try {
            util::SocketConnection connection(probeLog_.get(), "127.0.0.1", port, 2000000, 2000000, 65536);
            connection.connect(util::SocketConnection::TRANSPORT_PLAIN, nullptr);
            zagent::base::ZHandshake handshake(zagent::base::ZHandshake::CHANNEL_DATA);
            handshake.setHostName("zprobe");
            handshake.setProcessId(4999);
            const bool accepted = handshake.clientHandshake(&connection, probeLog_.get(), nullptr) && handshake.isAccepted();
            connection.close();
            return accepted;
        } catch (const util::ConnectionError&) {
            return false;
        }
    }

    testsupport::LogCapture probeLog_;
    // The number that precedes what in the last line of the log that holds line.
    long long countIn(const std::string& line, const std::string& what) {
        const std::string log = standardError();
        const size_t at = log.rfind(line);
        if (at == std::string::npos) return -1;
        const std::string text = log.substr(at, log.find('\n', at) - at);
        std::smatch match;
        if (!std::regex_search(text, match, std::regex("(\\d+) " + what))) return -1;
        return std::stoll(match[1].str());
    }
};

class ZAgentCollectorModeTest : public ZAgentCollectorFaultTest, public ::testing::WithParamInterface<Fault> {};

INSTANTIATE_TEST_SUITE_P(Collectors, ZAgentCollectorModeTest,
                         ::testing::Values(Fault{"NoRead", R"({"default": {"part1": "deaf"}})"},
                                           Fault{"Slowloris", R"({"default": {"part1": {"action": "trickle", "seconds": 4}}})"},
                                           Fault{"Silent", R"({"default": {"part1": "stall"}})"},
                                           Fault{"Closed", nullptr}),
                         [](const ::testing::TestParamInfo<Fault>& info) { return std::string(info.param.name); });

TEST_P(ZAgentCollectorModeTest, ListensWithinTheBoundCountsWhatItCouldNotSendAndStopsInTime) {
    std::unique_ptr<CollectorStandIn> standIn;
    uint16_t collectorPort = 0;
    if (GetParam().script != nullptr) {
        standIn.reset(new CollectorStandIn(GetParam().script));
        ASSERT_TRUE(standIn->ready()) << standIn->output();
        collectorPort = standIn->port();
    } else {
        collectorPort = static_cast<uint16_t>(testsupport::findFreeLoopbackPort());
    }
    const uint16_t port = static_cast<uint16_t>(testsupport::findFreeLoopbackPort());
    startAgent(collectorPort, port);

    // The bound the agent logs, and the listener accepting within it.
    const std::string bound = "Trying to connect to Server/Collector for up to " + std::to_string(WAIT_SECONDS) + " seconds";
    ASSERT_TRUE(logged(bound, 60)) << standardError();
    const auto trying = std::chrono::steady_clock::now();
    ASSERT_TRUE(testsupport::eventually([&] { return served(port); },
                                        std::chrono::seconds(WAIT_SECONDS + LISTEN_MARGIN_SECONDS)))
        << standardError();
    EXPECT_LE(std::chrono::steady_clock::now() - trying, std::chrono::seconds(WAIT_SECONDS + LISTEN_MARGIN_SECONDS));
    EXPECT_TRUE(logged("Continuing without Server/Collector; reconnecting in the background", 10)) << standardError();

    testsupport::ChildResult peer;
    std::thread peerThread = runPeer(port, peer);
    const bool read = allRead();

    const auto stopping = std::chrono::steady_clock::now();
    ASSERT_EQ(APR_SUCCESS, process_.sendSignal(SIGTERM));
    const bool ended = process_.waitForExitWithin(15000);
    const auto took = std::chrono::steady_clock::now() - stopping;
    if (!ended) process_.sendSignal(SIGKILL);
    peerThread.join();
    ASSERT_TRUE(read) << standardError() << peer.output;
    EXPECT_NE(std::string::npos, peer.output.find("cics72:0x21:0x30:" + std::to_string(TRANSACTIONS) + " sent"))
        << peer.output;
    ASSERT_TRUE(ended) << standardError();
    EXPECT_LT(took, std::chrono::seconds(15));
    EXPECT_EQ(0, process_.getExitCode()) << standardError();
    EXPECT_EQ(std::string::npos, standardError().find("Sanitizer")) << standardError();

    // Nothing reached the collector; every message for it is counted in the shut-down warning,
    // the path starts as skipped paths.
    if (standIn != nullptr) {
        EXPECT_TRUE(standIn->frames("event").empty()) << standIn->record();
    }
    const std::string warning = "EventSender: shut-down could not deliver everything:";
    const long long dropped = countIn(warning, "events dropped since the last ping");
    const long long skipped = countIn(warning, "paths skipped");
    EXPECT_EQ(TRANSACTIONS, skipped) << standardError();
    EXPECT_EQ(MESSAGES_FOR_THE_COLLECTOR, dropped + skipped) << standardError();
    const std::string byType = "EventSender: dropped events by type (type:count):";
    EXPECT_NE(std::string::npos, standardError().find(byType + " 1:" + std::to_string(MESSAGES_FOR_THE_COLLECTOR - TRANSACTIONS) +
                                                     ", 39:" + std::to_string(TRANSACTIONS)))
        << standardError();
}

// A stop while the start waits for a collector that does not answer ends the program within
// 15 s, as a stop after the start does, not at the socket's time-out (30 s); the listeners, which
// the start had not yet opened, never open.
TEST_F(ZAgentCollectorFaultTest, AStopWhileTheStartWaitsForTheCollectorEndsTheProgram) {
    CollectorStandIn standIn(R"({"default": {"part1": "stall"}})");
    ASSERT_TRUE(standIn.ready()) << standIn.output();
    const uint16_t port = static_cast<uint16_t>(testsupport::findFreeLoopbackPort());
    const std::string command = "cd '" + scratch_.path() + "' && exec '" + program() +
                                "' nobootstrap=true storage=" + file("storage") +
                                " loglevel=info loglevelcon=info suppresscrashdump=true server=127.0.0.1:" +
                                std::to_string(standIn.port()) + " osrlistenerport=" + std::to_string(port) +
                                " wait=120 2>'" + file("stderr") + "'";
    const char* const arguments[] = {"sh", "-c", command.c_str(), nullptr};
    ASSERT_EQ(APR_SUCCESS, process_.start("/bin/sh", arguments, nullptr));
    ASSERT_TRUE(logged("Trying to connect to Server/Collector for up to 120 seconds", 60)) << standardError();

    const auto stopping = std::chrono::steady_clock::now();
    ASSERT_EQ(APR_SUCCESS, process_.sendSignal(SIGTERM));
    const bool ended = process_.waitForExitWithin(15000);
    const auto took = std::chrono::steady_clock::now() - stopping;
    if (!ended) process_.sendSignal(SIGKILL);
    ASSERT_TRUE(ended) << standardError();
    EXPECT_LT(took, std::chrono::seconds(15));
    EXPECT_EQ(0, process_.getExitCode()) << standardError();
    EXPECT_EQ(std::string::npos, standardError().find("All listener threads are being started")) << standardError();
    EXPECT_FALSE(served(port));
}

// No collector at first: the peer's transactions are counted; then the collector comes up on
// the agent's port, the agent registers in the background, and its pings carry the counts. What
// the pings did not carry, the shut-down warning does: the books balance by the agent's drops of
// every type, and the messages for the collector are all among them.
TEST_F(ZAgentCollectorFaultTest, TheCountsReachTheCollectorInItsPingsOnceItIsBack) {
    const uint16_t collectorPort = static_cast<uint16_t>(testsupport::findFreeLoopbackPort());
    const uint16_t port = static_cast<uint16_t>(testsupport::findFreeLoopbackPort());
    startAgent(collectorPort, port);
    ASSERT_TRUE(logged("All listeners have started=true", 60)) << standardError();
    testsupport::ChildResult peer;
    std::thread peerThread = runPeer(port, peer);
    const bool read = allRead();

    CollectorStandIn::Options options;
    options.port = collectorPort;
    CollectorStandIn standIn(options);
    const auto pinged = [](const CollectorStandIn& s) {
        long long counted = 0;
        for (const std::string& line : s.frames("event", "Ping")) {
            counted += std::stoll(CollectorStandIn::field(line, "discardedEvents")) +
                       std::stoll(CollectorStandIn::field(line, "skippedChainletEvents"));
        }
        return counted;
    };
    const bool reached = standIn.ready() && standIn.waitFor(120, [&](const CollectorStandIn& s) {
        return pinged(s) >= MESSAGES_FOR_THE_COLLECTOR;
    });
    ASSERT_EQ(APR_SUCCESS, process_.sendSignal(SIGTERM));
    const bool ended = process_.waitForExitWithin(15000);
    if (!ended) process_.sendSignal(SIGKILL);
    peerThread.join();
    ASSERT_TRUE(read) << standardError() << peer.output;
    ASSERT_TRUE(standIn.ready()) << standIn.output();
    EXPECT_TRUE(reached) << standIn.record() << standardError();
    ASSERT_TRUE(ended) << standardError();

    long long skippedInPings = 0;
    for (const std::string& line : standIn.frames("event", "Ping")) {
        skippedInPings += std::stoll(CollectorStandIn::field(line, "skippedChainletEvents"));
    }
    EXPECT_EQ(TRANSACTIONS, skippedInPings) << standIn.record();
    const std::string warning = "EventSender: shut-down could not deliver everything:";
    const long long unreported = std::max(0LL, countIn(warning, "events dropped since the last ping")) +
                                 std::max(0LL, countIn(warning, "paths skipped"));
    long long droppedAll = 0;
    for (int type = 0; type < 256; ++type) droppedAll += droppedOfType(type);
    EXPECT_EQ(droppedAll, pinged(standIn) + unreported) << standIn.record() << standardError();
    EXPECT_EQ(MESSAGES_FOR_THE_COLLECTOR - TRANSACTIONS, droppedOfType(1)) << standardError();
    EXPECT_EQ(TRANSACTIONS, droppedOfType(39)) << standardError();
}

// A collector that was there and goes away: the agent drops its mainframe connections, and
// every message a data collector sends for the collector afterwards is counted in the shut-down
// warning, as many as its drops by type; nothing of the feed reached the collector.
TEST_F(ZAgentCollectorFaultTest, WhatACollectorDisconnectDroppedIsCountedInTheShutDownWarning) {
    auto standIn = std::make_unique<CollectorStandIn>(R"({"channels": {"Controller": {"commands": [
        {"command": 1, "value": 1}]}}})");
    ASSERT_TRUE(standIn->ready()) << standIn->output();
    const uint16_t port = static_cast<uint16_t>(testsupport::findFreeLoopbackPort());
    startAgent(standIn->port(), port);
    ASSERT_TRUE(logged("All listeners have started=true", 60)) << standardError();
    ASSERT_TRUE(captureIsOn(*standIn)) << standIn->record() << standardError();
    standIn.reset();
    ASSERT_TRUE(logged("The TolvarAgent was disconnected from the collector due to a collector disconnection.", 60))
        << standardError();

    testsupport::ChildResult peer;
    std::thread peerThread = runPeer(port, peer);
    const bool read = allRead();
    ASSERT_EQ(APR_SUCCESS, process_.sendSignal(SIGTERM));
    const bool ended = process_.waitForExitWithin(15000);
    if (!ended) process_.sendSignal(SIGKILL);
    peerThread.join();
    ASSERT_TRUE(read) << standardError() << peer.output;
    ASSERT_TRUE(ended) << standardError();
    EXPECT_EQ(0, process_.getExitCode()) << standardError();

    // The agent's own events still queued for the collector are counted beside the feed's.
    const std::string warning = "EventSender: shut-down could not deliver everything:";
    const long long queued = countIn(warning, "events still queued");
    const long long dropped = countIn(warning, "events dropped since the last ping");
    const long long skipped = countIn(warning, "paths skipped");
    EXPECT_EQ(TRANSACTIONS, skipped) << standardError();
    EXPECT_EQ(MESSAGES_FOR_THE_COLLECTOR, dropped + skipped) << standardError();
    EXPECT_EQ(MESSAGES_FOR_THE_COLLECTOR - TRANSACTIONS, droppedOfType(1)) << standardError();
    EXPECT_EQ(TRANSACTIONS, droppedOfType(39)) << standardError();
    long long droppedAll = 0;
    for (int type = 0; type < 256; ++type) droppedAll += droppedOfType(type);
    EXPECT_EQ(droppedAll, queued + dropped + skipped) << standardError();
    EXPECT_EQ(std::string::npos, standardError().find("Sanitizer")) << standardError();
}

// A collector that goes away in the middle of the event stream while a data collector's
// transactions flow through the agent: it reads slowly (4 KiB a second), so that its system's
// buffer and the agent's fill, and after CUT_RECORDS records it takes no more bytes, reads what
// its system had taken, closes and refuses every reconnect. The agent counts what never
// arrived: for each of the feed's event types, the drops equal what the feed sent minus what
// arrived, and the shut-down warning with the pings that arrived gives the feed's loss beside the
// agent's own. The data collector ends its channel after the feed; the listener says it was an
// end of stream.
TEST_F(ZAgentCollectorFaultTest, TheShutDownWarningCountsWhatACollectorThatWentAwayMidStreamNeverReceived) {
    constexpr int FEED_TRANSACTIONS = 230;
    constexpr int CUT_RECORDS = 300;
    // The collector gives its server id and switches capturing on.
    CollectorStandIn standIn(R"({"channels": {"Controller": {"commands": [
        {"command": 51}, {"command": 63, "value": 7, "replyStatus": false}, {"command": 1, "value": 1}]},
        "Eventsender": [{"closeAfterRecords": )" +
                             std::to_string(CUT_RECORDS) + R"(, "readPause": 1},
                        {"part2": "close"}]}})");
    ASSERT_TRUE(standIn.ready()) << standIn.output();
    const uint16_t port = static_cast<uint16_t>(testsupport::findFreeLoopbackPort());
    // Messages handled on the reader's thread: once the end of the data channel is logged, every
    // message of the feed has become its events.
    startAgent(standIn.port(), port, "zagentqueuedmessagefactory=false");
    ASSERT_TRUE(logged("All listeners have started=true", 60)) << standardError();
    ASSERT_TRUE(captureIsOn(standIn)) << standIn.record() << standardError();

    const testsupport::ChildResult peer = testsupport::runChild(
        {"/usr/bin/python3", std::string(testsupport::build::sourceDir) + "/tools/mainframe/zpeer.py",
         std::to_string(port), "data:4711", "control:4711", "cics72:0x21:0x30:" + std::to_string(FEED_TRANSACTIONS),
         "end:4711"},
        {}, std::string(), 150);
    const std::string endOfStream = "The PellinAgent closed the socket connection (end of stream).";
    const bool read = logged(endOfStream, 120);
    ASSERT_EQ(APR_SUCCESS, process_.sendSignal(SIGTERM));
    const bool ended = process_.waitForExitWithin(15000);
    if (!ended) process_.sendSignal(SIGKILL);
    ASSERT_TRUE(read) << standardError() << peer.output;
    ASSERT_TRUE(ended) << standardError();
    EXPECT_EQ(0, process_.getExitCode()) << standardError();
    EXPECT_EQ(std::string::npos, standardError().find("The socket connection to the PellinAgent timed out"))
        << standardError();
    ASSERT_FALSE(standIn.frames("close").empty()) << standIn.output();

    // What the agent makes of each captured transaction of the feed: its start, the enters and
    // exits of its transformation and of its four DB2 calls, its end.
    const struct {
        const char* name;
        int type;
        long long perTransaction;
    } feed[] = {{"StartLinkedRootPath", 42, 1}, {"MethodEntry", 1, 5}, {"MethodExit", 2, 5}, {"EndPath", 40, 1}};
    long long pinged = 0;
    for (const std::string& line : standIn.frames("event", "Ping")) {
        pinged += std::stoll(CollectorStandIn::field(line, "discardedEvents")) +
                  std::stoll(CollectorStandIn::field(line, "skippedChainletEvents"));
    }
    const std::vector<std::string> events = standIn.frames("event");
    long long feedSent = 0;
    long long feedArrived = 0;
    long long feedDropped = 0;
    for (const auto& f : feed) {
        const long long sent = f.perTransaction * FEED_TRANSACTIONS;
        const long long arrived = std::count_if(events.begin(), events.end(), [&](const std::string& line) {
            return CollectorStandIn::field(line, "type") == std::to_string(f.type);
        });
        EXPECT_EQ(sent - arrived, droppedOfType(f.type)) << f.name << "\n" << standardError();
        feedSent += sent;
        feedArrived += arrived;
        feedDropped += droppedOfType(f.type);
    }
    EXPECT_GT(feedArrived, 0) << standIn.output();
    // Some of what the agent wrote was taken by no one: written is not delivered.
    EXPECT_NE(std::string::npos, standardError().find("records the collector had not acknowledged")) << standardError();
    EXPECT_LT(feedArrived, feedSent) << "the collector went away after the feed";
    long long droppedAll = 0;
    for (int type = 0; type < 256; ++type) droppedAll += droppedOfType(type);
    const long long own = droppedAll - feedDropped;
    const std::string warning = "EventSender: shut-down could not deliver everything:";
    const long long queued = countIn(warning, "events still queued");
    const long long dropped = countIn(warning, "events dropped since the last ping");
    const long long skipped = countIn(warning, "paths skipped");
    ASSERT_GE(queued, 0) << standardError();
    EXPECT_EQ(feedSent - feedArrived, queued + dropped + skipped + pinged - own) << standardError();
    EXPECT_EQ(std::string::npos, standardError().find("Sanitizer")) << standardError();
}

}  // namespace
