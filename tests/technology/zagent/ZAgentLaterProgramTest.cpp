// ctest-labels: threads
// The launcher program installed as qvzagent running the remote agent against the collector
// stand-in, with mainframe-side agents of the protocol versions 06.00 to 07.02
// (tools/mainframe/zlater.py): the built-in MQ and SQL names and the DL/I connection pool of each
// version's CICS region reach the collector; the agent's own events (connect, sensor properties,
// ping echoes) come back on the peer's control channel, a ping of other than 8 bytes is refused
// without an echo; metric and thread-mapping messages reach the collector in the agent's metric
// report; the collector's log-file list and log-file request go to the peer and its answers come
// back to the collector.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <iterator>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/base/BuildPaths.h"
#include "support/base/ChildProgram.h"
#include "support/base/CollectorStandIn.h"
#include "support/base/Eventually.h"
#include "support/base/LoopbackServer.h"
#include "support/base/ScratchDirectory.h"
#include "technology/zagent/LaterPeer.h"
#include "technology/zagent/RemoteAgentInstallation.h"
#include "util/AprPool.h"
#include "util/AprProcess.h"

namespace {

using testsupport::CollectorStandIn;

// The collector's server id (7) and capture switch, then the commands of a test.
std::string controllerScript(const std::string& commands) {
    return R"({"channels": {"Controller": {"commands": [
        {"command": 51}, {"command": 63, "value": 7, "replyStatus": false}, {"command": 1, "value": 1})" +
           commands + "]}}}";
}

// A collector string: int16 length and the bytes, as hexadecimal text.
std::string collectorStringHex(const std::string& text) {
    std::string bytes;
    bytes.push_back(static_cast<char>(text.size() >> 8));
    bytes.push_back(static_cast<char>(text.size() & 0xFF));
    return testsupport::toHex(bytes + text);
}

class ZAgentLaterProgramTest : public RemoteAgentInstallation {
protected:
    ZAgentLaterProgramTest() : RemoteAgentInstallation("qvzagentlater") {}


    // Starts the agent against standIn and waits for its listeners. Messages are handled on the
    // reader of their channel, so that one channel's answers come in the order of its messages.
    void startAgent(CollectorStandIn& standIn) {
        port_ = static_cast<uint16_t>(testsupport::findFreeLoopbackPort());
        const std::string command =
            "cd '" + scratch_.path() + "' && exec '" + program() + "' nobootstrap=true storage=" + file("storage") +
            " loglevel=fine loglevelcon=fine server=127.0.0.1:" + std::to_string(standIn.port()) +
            " osrlistenerport=" + std::to_string(port_) +
            " suppresscrashdump=true zagentqueuedmessagefactory=false debugflags=debugHostMetricsNative=true 2>'" +
            file("stderr") + "'";
        const char* const arguments[] = {"sh", "-c", command.c_str(), nullptr};
        ASSERT_EQ(APR_SUCCESS, process_.start("/bin/sh", arguments, nullptr));
        ASSERT_TRUE(logged("All listeners have started=true", 60)) << standardError();
        ASSERT_TRUE(logged("Sent connect event to the PellinAgents", 60)) << standardError();
    }
    void stopAgent() {
        ASSERT_EQ(APR_SUCCESS, process_.sendSignal(SIGTERM));
        ASSERT_TRUE(process_.waitForExitWithin(60000)) << standardError();
        EXPECT_EQ(0, process_.getExitCode()) << standardError();
        EXPECT_EQ(std::string::npos, standardError().find("Sanitizer")) << standardError();
    }
    // One run of the peer; its output.
    std::string peer(const std::vector<std::string>& steps) { return zlater::run(port_, steps); }

    uint16_t port_ = 0;
};

using zlater::subAgentOfJob;

// The method ids the agent registered with name (request 24).
std::set<std::string> registeredIds(const CollectorStandIn& s, const std::string& name) {
    std::set<std::string> ids;
    for (const std::string& line : s.frames("request")) {
        if (CollectorStandIn::field(line, "request") == "24" && line.find("\"" + name + "\"") != std::string::npos) {
            ids.insert(CollectorStandIn::field(line, "id"));
        }
    }
    return ids;
}

bool enteredOneOf(const CollectorStandIn& s, const std::string& subAgent, const std::set<std::string>& ids) {
    for (const std::string& line : s.frames("event", "MethodEntry")) {
        if (CollectorStandIn::field(line, "subAgentId") == subAgent &&
            ids.count(CollectorStandIn::field(line, "methodId")) != 0) {
            return true;
        }
    }
    return false;
}

bool registeredDliPool(const CollectorStandIn& s, const std::string& subAgent) {
    for (const std::string& line : s.frames("event", "ConnectionPool")) {
        if (CollectorStandIn::field(line, "subAgentId") == subAgent && CollectorStandIn::field(line, "poolId") == "3" &&
            line.find("\"DL/I\"") != std::string::npos) {
            return true;
        }
    }
    return false;
}

// A metrics report of a mainframe-side agent (subsystem type 8) holding metric 20 = 1234 and the
// TCB 0x1000's value 777 under the id the thread mapping gave it (23).
bool reportsPellinMetrics(const CollectorStandIn& s) {
    for (const std::string& line : s.frames("event", "Metrics")) {
        const std::string pairs = CollectorStandIn::field(line, "metrics");
        if (CollectorStandIn::field(line, "flag") == "8" && pairs.find("[20, 1234]") != std::string::npos &&
            pairs.find("[23, 777]") != std::string::npos) {
            return true;
        }
    }
    return false;
}

TEST_F(ZAgentLaterProgramTest, EveryLaterVersionsRegionReachesTheCollectorAndItsAgentHearsBack) {
    // The CICS sensor properties, once the first peer listens on its control channel.
    const std::string connected = file("connected");
    const std::string sensorProperties = collectorStringHex("CICS_SENSOR_PROPERTIES") + "00000001" +
                                         collectorStringHex("DB2.RollupEnabled") + "0001";
    CollectorStandIn standIn(controllerScript(R"(, {"command": 101, "afterFile": ")" + connected +
                                              R"(", "payload": ")" + sensorProperties + R"("})"));
    ASSERT_TRUE(standIn.ready()) << standIn.output();
    startAgent(standIn);

    struct Version {
        int number;
        bool metrics;  // handled from 07.01 on
        bool logInfo;  // handled from 06.03 on
    };
    const Version versions[] = {{60, false, false}, {61, false, false}, {62, false, false},
                                {63, false, true},  {71, true, true},   {72, true, true}};
    const std::string measured = file("measured");
    bool reported = false;
    for (const Version& version : versions) {
        SCOPED_TRACE(version.number);
        const std::string v = std::to_string(version.number);
        std::vector<std::string> steps = {"session:" + v + ":" + std::to_string(4700 + version.number), "expect:8"};
        if (&version == &versions[0]) steps.insert(steps.end(), {"mark:" + connected, "expect:2"});
        steps.insert(steps.end(), {"mq", "dli", "ping:8", "expect:1", "ping:7", "quiet"});
        if (version.metrics) steps.push_back("metrics");
        if (version.logInfo) steps.push_back("loginfo");
        // The last peer stays until the agent's metric report has carried its cached metrics.
        const bool last = &version == &versions[std::size(versions) - 1];
        if (last) steps.push_back("hold:" + measured);
        steps.push_back("close");
        std::string output;
        if (last) {
            std::thread peerThread([&] { output = peer(steps); });
            reported = standIn.waitFor(60, reportsPellinMetrics);
            std::FILE* marker = std::fopen(measured.c_str(), "w");
            if (marker != nullptr) std::fclose(marker);
            peerThread.join();
        } else {
            output = peer(steps);
        }
        EXPECT_NE(std::string::npos, output.find("expect:8 seen Connect server=7")) << output;
        if (&version == &versions[0]) {
            EXPECT_NE(std::string::npos,
                      output.find("expect:2 seen Sensor Property group=CICS kind=0 DB2.RollupEnabled=true"))
                << output << standardError();
        }
        EXPECT_NE(std::string::npos, output.find("expect:1 seen Ping data=a8a8a8a8a8a8a8a8 asid=33")) << output;
        // The 7-byte ping is not echoed.
        EXPECT_NE(std::string::npos, output.find("quiet quiet")) << output;
        EXPECT_EQ(std::string::npos, output.find("refused")) << output << standardError();
    }

    // Each region's transaction entered the built-in MQGET and SELECT and attached its DL/I pool
    // (the agent's events reach the collector in their own time).
    for (const Version& version : versions) {
        SCOPED_TRACE(version.number);
        const std::string job = "ZLCIC" + std::to_string(version.number);
        EXPECT_TRUE(standIn.waitFor(30, [&](const CollectorStandIn& s) {
            const std::string region = subAgentOfJob(s, job);
            return region != "" && enteredOneOf(s, region, registeredIds(s, "MQGET")) &&
                   enteredOneOf(s, region, registeredIds(s, "SELECT")) && registeredDliPool(s, region);
        })) << standIn.record();
    }
    // The last messages of a peer may still be handled after it closed.
    EXPECT_TRUE(logged("Invalid ping message.", 30)) << standardError();
    // The thread mapping names the effective id of the TCB's metric (0x17 = 23).
    EXPECT_TRUE(logged("isPellin=1 metricID=0x14 effectiveMetricID=0x14 value=1234 ... cached", 30)) << standardError();
    EXPECT_TRUE(logged("isPellin=1 metricID=0x1000 effectiveMetricID=0x17 value=777 ... cached", 30))
        << standardError();
    // The agent's metric report sends them as the mainframe-side agent's metrics (subsystem type
    // 8), the TCB's value under its mapped id.
    EXPECT_TRUE(reported) << standIn.record() << standardError();
    EXPECT_TRUE(logged("Log info data[ASID[33], smfID[SYSA] PellinAgent logfile=ZLATER.LOG, PellinAgentName=ZLATER, "
                       "PellinAgent TimeStamp=2026-12-20 01:00:00]",
                       30))
        << standardError();
    stopAgent();
}

TEST_F(ZAgentLaterProgramTest, TheCollectorListsAndFetchesAMainframeLogFile) {
    // Listing 1 sends the request to the peer, whose answer listing 2 returns; the request for
    // the listed file waits for the peer's copy.
    const std::string connected = file("connected");
    const std::string listed = file("listed");
    const std::string name = "127.0.0.1.4720!ZLATER.LOG";
    CollectorStandIn standIn(controllerScript(R"(,
        {"command": 80, "afterFile": ")" + connected + R"(", "replyStatus": false},
        {"command": 80, "afterFile": ")" + listed + R"(", "replyStatus": false},
        {"command": 81, "payload": ")" + collectorStringHex(name) + R"(", "replyStatus": false})"));
    ASSERT_TRUE(standIn.ready()) << standIn.output();
    startAgent(standIn);

    const std::string done = file("done");
    std::string output;
    std::thread peerThread([&] {
        output = peer({"session:61:4720", "expect:8", "mark-logs:" + listed, "mark:" + connected, "expect:97",
                       "hold:" + done});
    });
    // The controller's replies, in order: both listings, then the file.
    std::string replies;
    const bool fetched = standIn.waitFor(60, [&](const CollectorStandIn& s) {
        replies.clear();
        for (const std::string& line : s.frames("data")) {
            if (CollectorStandIn::field(line, "channel") == "103") {
                replies += CollectorStandIn::text(CollectorStandIn::field(line, "hex"));
            }
        }
        return replies.find(testsupport::toHex("ZLATER LOG LINE TWO\n")) != std::string::npos;
    });
    std::FILE* marker = std::fopen(done.c_str(), "w");
    if (marker != nullptr) std::fclose(marker);
    peerThread.join();
    ASSERT_TRUE(fetched) << standIn.record() << output << standardError();
    const size_t listing = replies.find(testsupport::toHex(name));
    ASSERT_NE(std::string::npos, listing) << replies;
    // The file comes after the listing, its text converted to ASCII.
    EXPECT_LT(listing, replies.find(testsupport::toHex("ZLATER LOG LINE ONE\nZLATER LOG LINE TWO\n")));
    EXPECT_NE(std::string::npos, output.find("expect:97 seen")) << output;
    EXPECT_EQ(std::string::npos, output.find("refused")) << output;
    stopAgent();
}

}  // namespace
