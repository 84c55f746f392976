// ctest-labels: threads
// The launcher program installed as qvzagent running the remote agent proper against the
// collector stand-in: it registers with the collector, listens on its port for the mainframe
// side, accepts a peer's data and control channels, and on SIGTERM ends with 0 in bounded time
// with the peer's connections closed. A peer that registers a data collector and a CICS region
// and runs a transaction reaches the collector as sub-agents and a traced path.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/base/BuildPaths.h"
#include "support/base/ChildProgram.h"
#include "support/base/CollectorStandIn.h"
#include "support/base/Eventually.h"
#include "support/base/LogCapture.h"
#include "support/base/LoopbackServer.h"
#include "support/base/ScratchDirectory.h"
#include "technology/zagent/RemoteAgentInstallation.h"
#include "technology/zagent/base/ZHandshake.h"
#include "util/AprPool.h"
#include "util/AprProcess.h"
#include "util/ConnectionError.h"
#include "util/SocketConnection.h"

namespace {

using zagent::base::ZHandshake;
using testsupport::CollectorStandIn;

class ZAgentProgramTest : public RemoteAgentInstallation {
protected:
    ZAgentProgramTest() : RemoteAgentInstallation("qvzagentprogram") {}

    void start(const std::string& options) {
        const std::string command = "cd '" + scratch_.path() + "' && exec '" + program() + "' nobootstrap=true storage=" +
                                    file("storage") + " loglevel=info loglevelcon=info " + options + " 2>'" +
                                    file("stderr") + "'";
        const char* const arguments[] = {"sh", "-c", command.c_str(), nullptr};
        ASSERT_EQ(APR_SUCCESS, process_.start("/bin/sh", arguments, nullptr));
    }
    // One channel of the peer: connected and handshaken as host "zhost", process 4711.
    std::unique_ptr<util::SocketConnection> channel(int32_t type, uint16_t port) {
        std::unique_ptr<util::SocketConnection> connection(
            new util::SocketConnection(peerLog_.get(), "127.0.0.1", port, 10000000, 10000000, 65536));
        connection->connect(util::SocketConnection::TRANSPORT_PLAIN, nullptr);
        ZHandshake handshake(type);
        handshake.setHostName("zhost");
        handshake.setProcessId(4711);
        EXPECT_TRUE(handshake.clientHandshake(connection.get(), peerLog_.get(), nullptr)) << standardError();
        EXPECT_TRUE(handshake.isAccepted()) << standardError();
        return connection;
    }

    // Starts the agent against standIn on port and waits for its listeners and registration.
    void startAgent(CollectorStandIn& standIn, uint16_t port, const std::string& options = std::string()) {
        start("server=127.0.0.1:" + std::to_string(standIn.port()) + " osrlistenerport=" + std::to_string(port) +
              " suppresscrashdump=true " + options);
        ASSERT_TRUE(logged("All listeners have started=true", 60)) << standardError();
    }
    // Ends the agent with SIGTERM and checks it ended cleanly.
    void stopAgent() {
        ASSERT_EQ(APR_SUCCESS, process_.sendSignal(SIGTERM));
        ASSERT_TRUE(process_.waitForExitWithin(60000)) << standardError();
        EXPECT_EQ(0, process_.getExitCode()) << standardError();
        EXPECT_EQ(std::string::npos, standardError().find("Sanitizer")) << standardError();
    }

    // Starts the agent against standIn (whose script switches capture on) on a free port with
    // options, and waits until capture is on; answers the port.
    uint16_t startCapturingAgent(CollectorStandIn& standIn, const std::string& options) {
        EXPECT_TRUE(standIn.ready()) << standIn.output();
        const uint16_t port = static_cast<uint16_t>(testsupport::findFreeLoopbackPort());
        startAgent(standIn, port, options);
        EXPECT_TRUE(captureIsOn(standIn)) << standIn.record() << standardError();
        return port;
    }

    testsupport::LogCapture peerLog_;
};

TEST_F(ZAgentProgramTest, RegistersListensServesAPeerAndEndsWithItsConnectionsClosed) {
    CollectorStandIn standIn;
    ASSERT_TRUE(standIn.ready()) << standIn.output();
    const uint16_t port = static_cast<uint16_t>(testsupport::findFreeLoopbackPort());
    start("server=127.0.0.1:" + std::to_string(standIn.port()) + " osrlistenerport=" + std::to_string(port) +
          " suppresscrashdump=true");
    ASSERT_TRUE(logged("All listeners have started=true", 60)) << standardError();
    // The remote agent's registration: its instrumentation, event and controller channels.
    EXPECT_TRUE(standIn.waitFor(60, [](const CollectorStandIn& s) {
        bool instrumentation = false, events = false, controller = false;
        for (const std::string& line : s.frames("handshake")) {
            const std::string kind = CollectorStandIn::field(line, "channel");
            instrumentation = instrumentation || kind == "101";
            events = events || kind == "102";
            controller = controller || kind == "103";
        }
        return instrumentation && events && controller;
    })) << standIn.record() << standardError();

    std::unique_ptr<util::SocketConnection> data = channel(ZHandshake::CHANNEL_DATA, port);
    ASSERT_TRUE(logged("data channel connected, remote: 127.0.0.1", 30)) << standardError();
    std::unique_ptr<util::SocketConnection> control = channel(ZHandshake::CHANNEL_CONTROL, port);
    ASSERT_TRUE(logged("control channel is fully operational", 30)) << standardError();

    ASSERT_FALSE(process_.waitForExitWithin(0)) << standardError();
    ASSERT_EQ(APR_SUCCESS, process_.sendSignal(SIGTERM));
    ASSERT_TRUE(process_.waitForExitWithin(60000)) << standardError();
    EXPECT_EQ(0, process_.getExitCode()) << standardError();
    const std::string log = standardError();
    EXPECT_EQ(std::string::npos, log.find("Sanitizer")) << log;
    EXPECT_NE(std::string::npos, log.find("Agent termination completed successfully")) << log;
    EXPECT_NE(std::string::npos, log.find("Agent terminated with returncode=0")) << log;
    // The agent closed both of the peer's channels; the control channel first carries the
    // agent's events (its connect event among them).
    for (util::SocketConnection* connection : {data.get(), control.get()}) {
        char byte = 0;
        EXPECT_THROW(
            for (int i = 0; i < 65536; ++i) connection->receiveExact(&byte, 1, false), util::ConnectionError);
    }
}

// A clean stop against a collector that reads ends the event stream with the final ping and
// the end-of-stream event, every time: once the agent runs, and while its registration waits on
// the collector's (slower) last answer.

// A mainframe port that another program holds: the agent says so and tries it again for the
// 30 s it logs, does not call its listeners started meanwhile, and serves the mainframe side as
// soon as the port is free.
TEST_F(ZAgentProgramTest, ServesItsPortOnceAnotherProgramLetsItGo) {
    CollectorStandIn standIn;
    ASSERT_TRUE(standIn.ready()) << standIn.output();
    const uint16_t port = static_cast<uint16_t>(testsupport::findFreeLoopbackPort());
    testsupport::PortHolder holder(port);
    ASSERT_TRUE(holder.holds());
    start("server=127.0.0.1:" + std::to_string(standIn.port()) + " osrlistenerport=" + std::to_string(port) +
          " suppresscrashdump=true");
    const std::string retrying = "Could not open the socket listener on port " + std::to_string(port) +
                                 ". Is another agent running? Retrying for 30 seconds...";
    ASSERT_TRUE(logged(retrying, 60)) << standardError();
    EXPECT_TRUE(logged("Socket listener creation failed. Port " + std::to_string(port) + " most likely is in use.", 0))
        << standardError();
    EXPECT_EQ(std::string::npos, standardError().find("All listeners have started=")) << standardError();
    holder.release();
    ASSERT_TRUE(logged("All listeners have started=true", 60)) << standardError();
    const std::string log = standardError();
    EXPECT_LT(log.find("The socket listener opened port " + std::to_string(port)),
              log.find("All listeners have started=true"))
        << log;
    EXPECT_EQ(std::string::npos, log.find("All listeners have started=false")) << log;

    std::unique_ptr<util::SocketConnection> data = channel(ZHandshake::CHANNEL_DATA, port);
    std::unique_ptr<util::SocketConnection> control = channel(ZHandshake::CHANNEL_CONTROL, port);
    ASSERT_TRUE(logged("control channel is fully operational", 30)) << standardError();
    stopAgent();
    EXPECT_TRUE(logged("Agent terminated with returncode=0", 0)) << standardError();
}
TEST_F(ZAgentProgramTest, ACleanStopEndsTheEventStreamWithAPingAndEndOfStreamEveryTime) {
    struct Case {
        const char* name;
        const char* script;
        bool duringRegistration;  // stopped once the instrumentation channel's handshake began
    };
    const Case cases[] = {
        {"running", "", false},
        {"registering", R"({"channels": {"Instrumentation": {"final": {"delay": 0.5}}}})", true},
    };
    constexpr int STOPS = 3;
    for (const Case& c : cases) {
        for (int stop = 0; stop < STOPS; ++stop) {
            SCOPED_TRACE(std::string(c.name) + " stop " + std::to_string(stop));
            // The last run's log goes first, so that its lines are not taken for this run's.
            std::remove(file("stderr").c_str());
            CollectorStandIn standIn(c.script);
            ASSERT_TRUE(standIn.ready()) << standIn.output();
            const uint16_t port = static_cast<uint16_t>(testsupport::findFreeLoopbackPort());
            start("server=127.0.0.1:" + std::to_string(standIn.port()) + " osrlistenerport=" + std::to_string(port) +
                  " suppresscrashdump=true");
            if (c.duringRegistration) {
                ASSERT_TRUE(standIn.waitFor(60, [](const CollectorStandIn& s) {
                    for (const std::string& line : s.frames("part2")) {
                        if (CollectorStandIn::field(line, "channel") == "101") return true;
                    }
                    return false;
                })) << standIn.record() << standardError();
            } else {
                ASSERT_TRUE(logged("All listeners have started=true", 60)) << standardError();
                ASSERT_TRUE(logged("Eventsender channel connected successfully", 60)) << standardError();
            }
            stopAgent();
            ASSERT_FALSE(HasFailure());
            ASSERT_TRUE(standIn.waitFor(30, [](const CollectorStandIn& s) {
                return !s.frames("event", "EventSenderEOF").empty();
            })) << standIn.record() << standardError();
            const std::vector<std::string> events = standIn.frames("event");
            size_t eof = 0;
            while (CollectorStandIn::field(events[eof], "event") != "\"EventSenderEOF\"") ++eof;
            ASSERT_GT(eof, 0u) << standIn.record();
            EXPECT_EQ("\"Ping\"", CollectorStandIn::field(events[eof - 1], "event")) << standIn.record();
            EXPECT_EQ(1u, standIn.frames("event", "EventSenderEOF").size()) << standIn.record();
        }
    }
}

// The sub-agent id the agent registered for a mainframe address space of type ("1" CICS, "4"
// data collector); "" when none was registered.
std::string registeredSubAgent(const CollectorStandIn& s, const std::string& type) {
    for (const std::string& line : s.frames("event", "RegisterSubAgent")) {
        if (line.find("[\"mainframe.type\", \"" + type + "\"]") != std::string::npos) {
            return CollectorStandIn::field(line, "subAgentId");
        }
    }
    return std::string();
}

// Both message families: the queued one hands a region's messages to its handler worker thread,
// the reused one handles them on the reader's thread. The pooled setting without the queued one
// chooses the queued family on every machine; the queued setting gives way to the reused one where
// the processors the agent may run on allow no workers.
struct Family {
    const char* options;
    const char* choice;  // the agent's log line of the family it made
};
class ZAgentProgramFamilyTest : public ZAgentProgramTest, public ::testing::WithParamInterface<Family> {};

INSTANTIATE_TEST_SUITE_P(Families, ZAgentProgramFamilyTest,
                         ::testing::Values(Family{"zagentqueuedmessagefactory=false zagentqueuedpooledmessagefactory=true "
                                                  "zagentnumberofworkerthreads=2",
                                                  "Creating queued message factory."},
                                           Family{"zagentqueuedmessagefactory=false", "Creating reused message factory."}));

TEST_P(ZAgentProgramFamilyTest, APeersCicsTransactionReachesTheCollectorAsAPathOfItsRegion) {
    // The collector's server id and capture switch: the agent then takes the mainframe side's
    // messages.
    CollectorStandIn standIn(R"({"channels": {"Controller": {"commands": [
        {"command": 51}, {"command": 63, "value": 7, "replyStatus": false}, {"command": 1, "value": 1}]}}})");
    ASSERT_TRUE(standIn.ready()) << standIn.output();
    const uint16_t port = static_cast<uint16_t>(testsupport::findFreeLoopbackPort());
    startAgent(standIn, port, GetParam().options);
    EXPECT_TRUE(logged(GetParam().choice, 10)) << standardError();
    ASSERT_TRUE(captureIsOn(standIn)) << standIn.record() << standardError();

    testsupport::ChildResult peer;
    std::thread peerThread([&] {
        peer = testsupport::runChild({"/usr/bin/python3",
                                      std::string(testsupport::build::sourceDir) + "/tools/mainframe/zpeer.py",
                                      std::to_string(port), "data:4711", "control:4711", "cics:0x21:0x30",
                                      "wait-close"},
                                     {}, std::string(), 120);
    });
    const bool ended = standIn.waitFor(60, [](const CollectorStandIn& s) { return !s.frames("event", "EndPath").empty(); });
    stopAgent();
    peerThread.join();
    ASSERT_TRUE(ended) << standIn.record() << standardError() << peer.output;
    EXPECT_NE(std::string::npos, peer.output.find("cics:0x21:0x30 sent")) << peer.output;

    // The data collector and the region became sub-agents; the transaction is a path of the
    // region: its linked root path with the custom tag, the entry of the registered
    // transformation (its names in the region's EBCDIC) and the path's end.
    EXPECT_NE("", registeredSubAgent(standIn, "4")) << standIn.record();
    const std::string region = registeredSubAgent(standIn, "1");
    ASSERT_NE("", region) << standIn.record();
    std::string methodId;
    for (const std::string& line : standIn.frames("request")) {
        if (CollectorStandIn::field(line, "request") == "24" &&
            line.find("\\\\xe9\\\\xd7\\\\xc5\\\\xc5\\\\xd9") != std::string::npos) {
            methodId = CollectorStandIn::field(line, "id");
        }
    }
    ASSERT_NE("", methodId) << standIn.record();
    const auto ofRegion = [&](const char* event) {
        std::vector<std::string> found;
        for (const std::string& line : standIn.frames("event", event)) {
            if (CollectorStandIn::field(line, "subAgentId") == region) found.push_back(line);
        }
        return found;
    };
    const std::vector<std::string> roots = ofRegion("StartLinkedRootPath");
    ASSERT_EQ(1u, roots.size()) << standIn.record();
    EXPECT_EQ("\"0102fe\"", CollectorStandIn::field(roots[0], "customTag"));
    EXPECT_EQ("5", CollectorStandIn::field(roots[0], "originCode"));
    const std::vector<std::string> entries = ofRegion("MethodEntry");
    ASSERT_EQ(1u, entries.size()) << standIn.record();
    EXPECT_EQ(methodId, CollectorStandIn::field(entries[0], "methodId"));
    EXPECT_EQ(1u, ofRegion("MethodExit").size()) << standIn.record();
    EXPECT_EQ(1u, ofRegion("EndPath").size()) << standIn.record();
}


// A mainframe-side agent that sends its inits again on the same connection (07.02): the known
// data collector is taken up again with its sub-agents, and the transactions after both inits
// arrive as paths of the one region.
TEST_F(ZAgentProgramTest, A0702ReinitTakesUpTheKnownCollector) {
    CollectorStandIn standIn(R"({"channels": {"Controller": {"commands": [
        {"command": 51}, {"command": 63, "value": 7, "replyStatus": false}, {"command": 1, "value": 1}]}}})");
    const uint16_t port = startCapturingAgent(standIn, "testdb2agg=true");
    ASSERT_FALSE(HasFailure());
    testsupport::ChildResult peer;
    std::thread peerThread([&] {
        peer = testsupport::runChild(
            {"/usr/bin/python3", std::string(testsupport::build::sourceDir) + "/tools/mainframe/zpeer.py",
             std::to_string(port), "data:4711", "control:4711", "cics72:0x21:0x30:1", "cics72:0x21:0x30:1",
             "wait-close"},
            {}, std::string(), 120);
    });
    const bool ended = standIn.waitFor(60, [](const CollectorStandIn& s) {
        return s.frames("event", "EndPath").size() >= 2;
    });
    stopAgent();
    peerThread.join();
    ASSERT_TRUE(ended) << standIn.record() << standardError() << peer.output;
    const std::string log = standardError();
    EXPECT_NE(std::string::npos, log.find("Capture=1 for all subagents owned by this Osr [ASID[33]")) << log;
    const std::string region = registeredSubAgent(standIn, "1");
    ASSERT_NE("", region) << standIn.record();
    size_t ends = 0;
    for (const std::string& line : standIn.frames("event", "EndPath")) {
        ends += CollectorStandIn::field(line, "subAgentId") == region ? 1 : 0;
    }
    EXPECT_EQ(2u, ends) << standIn.record();
}

// A data collector that connects again while its old connection is still open (a reconnect):
// both connections register it at one ASID and either one closes first, in both orders, twenty
// times. The collector's address space lives while a connection speaks for it: no sanitizer
// report, every transaction of both connections reaches the collector as a path, and a new
// mainframe-side agent is served afterwards.
TEST_F(ZAgentProgramTest, AReconnectingDataCollectorsConnectionsCloseInEitherOrder) {
    CollectorStandIn standIn(R"({"channels": {"Controller": {"commands": [
        {"command": 51}, {"command": 63, "value": 7, "replyStatus": false}, {"command": 1, "value": 1}]}}})");
    const uint16_t port = startCapturingAgent(
        standIn, "zagentqueuedmessagefactory=false zagentqueuedpooledmessagefactory=true zagentnumberofworkerthreads=2");
    ASSERT_FALSE(HasFailure());

    const auto peer = [&](const std::vector<std::string>& steps) {
        std::vector<std::string> arguments = {"/usr/bin/python3",
                                              std::string(testsupport::build::sourceDir) + "/tools/mainframe/zpeer.py",
                                              std::to_string(port)};
        arguments.insert(arguments.end(), steps.begin(), steps.end());
        return testsupport::runChild(arguments, {}, std::string(), 120);
    };
    constexpr int ROUNDS = 20;
    size_t sent = 0;
    for (int round = 0; round < ROUNDS; ++round) {
        for (const bool oldClosesFirst : {false, true}) {
            const std::string a = std::to_string(1000 + round * 4 + (oldClosesFirst ? 2 : 0));
            const std::string b = std::to_string(1001 + round * 4 + (oldClosesFirst ? 2 : 0));
            const std::string first = oldClosesFirst ? a : b;
            const std::string last = oldClosesFirst ? b : a;
            const std::string lastRegion = oldClosesFirst ? "0x31" : "0x30";
            const testsupport::ChildResult result =
                peer({"data:" + a, "control:" + a, "cics72:0x21:0x30:40", "data:" + b, "control:" + b,
                      "cics72:0x21:0x31:30", "end:" + first, "use:" + last, "cics72:0x21:" + lastRegion + ":40",
                      "end:" + last});
            ASSERT_EQ(0, result.exitStatus) << result.output << standardError();
            ASSERT_EQ(std::string::npos, result.output.find("refused")) << result.output << standardError();
            sent += 110;
        }
    }
    const testsupport::ChildResult late =
        peer({"data:4711", "control:4711", "cics72:0x22:0x40:1", "end:4711"});
    EXPECT_EQ(std::string::npos, late.output.find("refused")) << late.output << standardError();
    ++sent;
    const bool all = standIn.waitFor(180, [sent](const CollectorStandIn& s) {
        return s.frames("event", "EndPath").size() >= sent;
    });
    stopAgent();
    EXPECT_TRUE(all) << standIn.frames("event", "EndPath").size() << " of " << sent << "\n" << standardError();
    EXPECT_EQ(sent, standIn.frames("event", "EndPath").size());
    EXPECT_EQ(std::string::npos, standardError().find("runtime error")) << standardError();
}

// The main road on protocol 07.02. A data collector and a CICS region register over a data and a
// control channel and run two transactions with DB2 calls (three SELECTs of one statement and an
// INSERT each, rolled up); the collector then reports the mainframe's clock and keeps doing so.
// A second data collector registers and goes on sending, but no longer reports the clock. The collector receives the sub-agents, each
// transaction as a path with its call and its rolled-up statements, pings at the mainframe's
// clock and the agent's metrics; the silent client is reaped while the other stays; on SIGTERM
// the agent ends with the live peer's connections closed.
// Waits: the metrics come every 30 s (a fixed period, not a setting), the reaping once the silent
// collector's clock is 62 s old; both bounded well above.
TEST_F(ZAgentProgramTest, A0702RegionsDb2TransactionsReachTheCollectorRolledUpWithPingsAndMetrics) {
    CollectorStandIn standIn(R"({"channels": {"Controller": {"commands": [
        {"command": 51}, {"command": 63, "value": 7, "replyStatus": false}, {"command": 1, "value": 1}]}}})",
                             CollectorStandIn::PLAIN, 400);
    const uint16_t port = startCapturingAgent(standIn, "testdb2agg=true");
    ASSERT_FALSE(HasFailure());

    // The mainframe's clock in TOD-clock units (4096000000 a second): at the handshakes, and as
    // the data collector reports it.
    const std::string handshakeClock = std::to_string(0x3B00000000000000ll);
    const long long reportedClock = 0x3B00000100000000ll;
    const std::string peerScript = std::string(testsupport::build::sourceDir) + "/tools/mainframe/zpeer.py";
    testsupport::ChildResult live, silent;
    std::thread liveThread([&] {
        live = testsupport::runChild(
            {"/usr/bin/python3", peerScript, std::to_string(port), "data:4711:" + handshakeClock + ":4096000000",
             "control:4711", "cics72:0x21:0x30:2:zlib", "tick:0x21:" + std::to_string(reportedClock),
             "alive:0x21:" + std::to_string(reportedClock) + ":5000"},
            {}, std::string(), 300);
    });
    std::thread silentThread([&] {
        silent = testsupport::runChild({"/usr/bin/python3", peerScript, std::to_string(port),
                                        "data:4712:" + handshakeClock + ":4096000000", "control:4712", "osr72:0x41",
                                        "busy:0x41:5000"},
                                       {}, std::string(), 300);
    });
    std::string region;
    const bool ended = standIn.waitFor(60, [&](const CollectorStandIn& s) {
        region = registeredSubAgent(s, "1");
        size_t ends = 0;
        for (const std::string& line : s.frames("event", "EndPath")) {
            ends += !region.empty() && CollectorStandIn::field(line, "subAgentId") == region ? 1 : 0;
        }
        return ends >= 2;
    });
    const bool measured = standIn.waitFor(40, [](const CollectorStandIn& s) { return !s.frames("event", "Metrics").empty(); });
    const bool reaped = logged(":65] channel is disconnected and has been marked for deletion", 120);
    silentThread.join();
    stopAgent();
    liveThread.join();
    ASSERT_TRUE(ended) << standIn.record() << standardError() << live.output;
    const std::string log = standardError();

    // The sub-agents of the live peer (ASID 33): the data collector and the mainframe-side agent;
    // and the region.
    const auto ofLivePeer = [&](const std::string& type) {
        for (const std::string& line : standIn.frames("event", "RegisterSubAgent")) {
            if (line.find("[\"mainframe.type\", \"" + type + "\"]") != std::string::npos &&
                line.find("[\"mainframe.asid\", \"33\"]") != std::string::npos) {
                return CollectorStandIn::field(line, "subAgentId");
            }
        }
        return std::string();
    };
    const std::string collector = ofLivePeer("4");
    const std::string pellin = ofLivePeer("8");
    EXPECT_NE("", collector) << standIn.record();
    EXPECT_NE("", pellin) << standIn.record();

    // Each transaction: its linked root path, the one entry of the registered transformation, its
    // DB2 calls rolled up into one aggregate per statement (text with the statement type, program,
    // line and section; the first block's count), the exit and the end; no entry of its own for
    // any DB2 call.
    const auto ofRegion = [&](const char* event) {
        std::vector<std::string> found;
        for (const std::string& line : standIn.frames("event", event)) {
            if (CollectorStandIn::field(line, "subAgentId") == region) found.push_back(line);
        }
        return found;
    };
    const std::vector<std::string> roots = ofRegion("StartLinkedRootPath");
    ASSERT_EQ(2u, roots.size()) << standIn.record();
    const std::vector<std::string> entries = ofRegion("MethodEntry");
    EXPECT_EQ(2u, entries.size()) << standIn.record();
    EXPECT_EQ(2u, ofRegion("MethodExit").size()) << standIn.record();
    std::string methodId;
    for (const std::string& line : standIn.frames("request")) {
        if (CollectorStandIn::field(line, "request") == "24" &&
            line.find("\\\\xe9\\\\xd7\\\\xc5\\\\xc5\\\\xd9") != std::string::npos) {
            methodId = CollectorStandIn::field(line, "id");
        }
    }
    EXPECT_NE("", methodId) << standIn.record();
    const std::vector<std::string> aggregates = ofRegion("DBStatementAggregate");
    for (size_t n = 0; n < roots.size(); ++n) {
        SCOPED_TRACE("transaction " + std::to_string(n));
        const std::string tagId = CollectorStandIn::field(roots[n], "tagId");
        EXPECT_EQ("\"01020" + std::to_string(n) + "\"", CollectorStandIn::field(roots[n], "customTag"));
        EXPECT_EQ("5", CollectorStandIn::field(roots[n], "originCode"));
        if (n < entries.size() && !methodId.empty()) {
            EXPECT_EQ(methodId, CollectorStandIn::field(entries[n], "methodId"));
        }
        std::map<std::string, long> counts;
        for (const std::string& line : aggregates) {
            if (CollectorStandIn::field(line, "tagId") != tagId) continue;
            const std::string statement = CollectorStandIn::text(CollectorStandIn::field(
                CollectorStandIn::field(line, "statement"), "text"));
            counts[statement] += std::stol(CollectorStandIn::text(CollectorStandIn::field(line, "lists")).substr(0, 8),
                                           nullptr, 16);
        }
        EXPECT_EQ((std::map<std::string, long>{{"SELECT (ZPEERPGM;100;1)", 3}, {"INSERT (ZPEERPGM;200;2)", 1}}), counts)
            << standIn.record();
    }

    // The reported clock reaches the collector as the pings of the collector, the mainframe-side
    // agent and the region.
    for (const std::string& subAgent : {collector, pellin, region}) {
        bool pinged = false;
        for (const std::string& line : standIn.frames("event", "Ping")) {
            pinged = pinged || (CollectorStandIn::field(line, "subAgentId") == subAgent &&
                                CollectorStandIn::field(line, "timeStamp") == std::to_string(reportedClock));
        }
        EXPECT_TRUE(pinged) << subAgent << "\n" << standIn.record();
    }

    // The agent's metrics (group 7): every key in each report; over all reports the region's two
    // paths, their ten enters and eight SQL attachments.
    ASSERT_TRUE(measured) << standIn.record();
    std::map<long, long long> sums;
    long subAgents = 0;
    for (const std::string& line : standIn.frames("event", "Metrics")) {
        EXPECT_EQ("7", CollectorStandIn::field(line, "flag"));
        const std::string pairs = CollectorStandIn::field(line, "metrics");
        std::set<long> keys;
        const std::regex pair("\\[(\\d+), (-?\\d+)\\]");
        for (std::sregex_iterator it(pairs.begin(), pairs.end(), pair), end; it != end; ++it) {
            const long key = std::stol((*it)[1]);
            const long long value = std::stoll((*it)[2]);
            keys.insert(key);
            sums[key] += value;
            if (key == 61) subAgents = std::max<long>(subAgents, static_cast<long>(value));
        }
        EXPECT_EQ((std::set<long>{5, 6, 7, 61, 62, 63, 64, 65, 66}), keys) << line;
    }
    EXPECT_EQ(1, subAgents) << standIn.record();
    EXPECT_EQ(2, sums[62]) << standIn.record();
    EXPECT_EQ(10, sums[63]) << standIn.record();
    EXPECT_EQ(8, sums[65]) << standIn.record();

    // The silent collector (ASID 65) was reaped and its connection closed while the agent ran;
    // the live one (ASID 33) stayed until the agent ended and closed its connections.
    EXPECT_TRUE(reaped) << log << silent.output;
    EXPECT_EQ(std::string::npos, log.find(":33] channel is disconnected and has been marked for deletion")) << log;
    EXPECT_NE(std::string::npos, silent.output.find("busy:0x41:5000 closed")) << silent.output;
    const size_t stopping = log.find("Terminating and shutting down all listener threads...");
    const size_t liveGone = log.find(".4711] listener is unregistering with the ClientManager.");
    ASSERT_NE(std::string::npos, stopping) << log;
    EXPECT_TRUE(liveGone != std::string::npos && liveGone > stopping) << log;
    EXPECT_NE(std::string::npos, live.output.find("alive:0x21:" + std::to_string(reportedClock) + ":5000 closed"))
        << live.output;
    EXPECT_NE(std::string::npos, log.find("Agent termination completed successfully")) << log;
}

}  // namespace
