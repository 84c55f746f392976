// Nothing the Java agent makes is lost without a count. A JDK 17 virtual machine runs
// qvtest.ConservationApp (instrumented by the stand-in's instrumenter) against a collector that is
// stopped at the end, one that does not read and a slow reader: every transaction event is
// received or counted as dropped, in a ping that arrived or in the shut-down warning, to the
// event; and no path arrives without its start (a path whose start was lost sends nothing more).
// A closed port is no case here: without a collector nothing is instrumented, so no transaction
// event is made.
#include <gtest/gtest.h>

#include <apr_thread_proc.h>
#include <apr_time.h>

#include <regex>
#include <string>

#include "support/BuildPaths.h"
#include "support/ChildProcess.h"
#include "support/CollectorStandIn.h"
#include "support/JavaChild.h"
#include "support/ScratchDirectory.h"

namespace {

using testsupport::CollectorStandIn;
using testsupport::ScratchDirectory;

const std::string FIXTURES = std::string(QV_BINARY_DIR) + "/java-fixtures";
// Orders.place: the path's start, the entries and exits of place, price and Stock.reserve, the end.
constexpr int EVENTS_PER_TRANSACTION = 8;
const char* const TRANSACTION_EVENTS[] = {"StartRootPath", "MethodEntry", "MethodExit", "EndPath"};
const int TRANSACTION_TYPES[] = {38, 1, 2, 40};
constexpr int TRANSACTIONS_BEFORE = 20000;
constexpr int TRANSACTIONS_AFTER = 200000;
constexpr int WAIT_SECONDS = 120;

enum class Peer { STOPPED_AT_THE_END, DOES_NOT_READ, SLOW };

struct PeerCase {
    const char* name;
    Peer peer;
    const char* eventChannel;  // the event channel's rule in the stand-in's script
};

// The stand-in that does not read starts reading 30 s after the handshake, usually after the
// virtual machine has ended (its shut-down flushes for at most 10 s and 2 s more); the sums hold
// whenever it starts.
const PeerCase PEER_CASES[] = {
    {"StoppedAtTheEnd", Peer::STOPPED_AT_THE_END, "{}"},
    {"DoesNotRead", Peer::DOES_NOT_READ, R"({"after": {"delay": 30}})"},
    {"SlowReader", Peer::SLOW, R"({"readPause": 0.005})"},
};

bool isTransactionType(int type) {
    for (int t : TRANSACTION_TYPES) {
        if (t == type) return true;
    }
    return false;
}

int64_t number(const std::string& line, const char* key) {
    const std::string value = CollectorStandIn::field(line, key);
    return value.empty() ? 0 : std::stoll(value);
}

int64_t transactionEventsIn(const std::string& countsFrame) {
    int64_t total = 0;
    for (const char* name : TRANSACTION_EVENTS) {
        const std::string key = std::string("\"") + name + "\": ";
        const size_t at = countsFrame.find(key);
        if (at != std::string::npos) total += std::stoll(countsFrame.substr(at + key.size()));
    }
    return total;
}

bool waitForFile(const std::string& path, int seconds) {
    for (int i = 0; i < seconds * 10; ++i) {
        if (!testsupport::readWholeFile(path).empty()) return true;
        apr_sleep(apr_time_from_msec(100));
    }
    return false;
}

class JvmtiConservationTest : public ::testing::TestWithParam<PeerCase> {};

TEST_P(JvmtiConservationTest, EveryEventIsReceivedOrCounted) {
    const PeerCase& c = GetParam();
    ScratchDirectory scratch("qvconservation");
    CollectorStandIn::Options options;
    options.script = std::string(R"({"channels": {"Instrumentation": {"sensors": ["qvtest.Orders.*", "qvtest.Stock.*"]},)") +
                     R"( "Eventsender": )" + c.eventChannel + "}}";
    options.instrumenter = true;
    options.countEvents = true;
    options.maxSeconds = 300;
    CollectorStandIn standIn(options);
    ASSERT_TRUE(standIn.ready()) << standIn.output();

    const std::string agentOptions = "server=127.0.0.1:" + std::to_string(standIn.port()) + ",storage=" + scratch.path() +
                                     ",agentname=conservation,loglevelcon=off,loglevelfile=info,wait=10,buffers=4000";
    const std::string ready = scratch.file("ready");
    const std::string go = scratch.file("go");
    const std::string output = scratch.file("output");
    const std::string command = testsupport::jvmShellPrefix() + " '" QV_JAVA "' '-agentpath:" +
                                QV_AGENT_CORE_TESTVM_LIBRARY + "=" + agentOptions + "' -cp '" + FIXTURES +
                                "' qvtest.ConservationApp '" + ready + "' '" + go + "' " +
                                std::to_string(TRANSACTIONS_BEFORE) + " " + std::to_string(TRANSACTIONS_AFTER) + " > '" +
                                output + "' 2>&1";
    apr_pool_t* pool = nullptr;
    apr_pool_create(&pool, nullptr);
    apr_proc_t child{};
    ASSERT_TRUE(testsupport::startShell(&child, command, pool));
    const bool started = waitForFile(ready, WAIT_SECONDS);
    if (started && c.peer == Peer::STOPPED_AT_THE_END) {
        EXPECT_TRUE(standIn.suspend());
    }
    testsupport::writeWholeFile(go, "go");
    int exitCode = -1;
    apr_exit_why_e why = APR_PROC_EXIT;
    apr_proc_wait(&child, &exitCode, &why, APR_WAIT);
    apr_pool_destroy(pool);
    if (c.peer == Peer::STOPPED_AT_THE_END) {
        EXPECT_TRUE(standIn.resume());
    }
    const std::string programOutput = testsupport::readWholeFile(output);
    ASSERT_TRUE(started) << programOutput;
    EXPECT_EQ(0, exitCode) << programOutput;
    ASSERT_NE(std::string::npos, programOutput.find("conservation: made " +
                                                    std::to_string(TRANSACTIONS_BEFORE + TRANSACTIONS_AFTER)))
        << programOutput;

    const auto ended = [](const CollectorStandIn& s) {
        for (const std::string& f : s.frames("eventCounts")) {
            if (CollectorStandIn::field(f, "channel") == "102") return true;
        }
        return false;
    };
    ASSERT_TRUE(standIn.waitFor(WAIT_SECONDS, ended)) << standIn.output();
    int64_t received = 0;
    int64_t withoutStart = 0;
    for (const std::string& f : standIn.frames("eventCounts")) {
        if (CollectorStandIn::field(f, "channel") != "102") continue;
        received += transactionEventsIn(f);
        withoutStart += number(f, "pathsWithoutStart");
    }
    int64_t pingDiscarded = 0;
    int64_t pingSkipped = 0;
    for (const std::string& ping : standIn.frames("event", "Ping")) {
        pingDiscarded += number(ping, "discardedEvents");
        pingSkipped += number(ping, "skippedChainletEvents");
    }
    const std::string log = testsupport::agentLogText(scratch.path(), "conservation");
    int64_t unreportedEvents = 0;
    int64_t unreportedPaths = 0;
    int64_t otherDropped = 0;
    std::smatch m;
    if (std::regex_search(log, m,
                          std::regex("shut-down could not deliver everything: (\\d+) events still queued, (\\d+) events "
                                     "dropped since the last ping that reached the collector, (\\d+) paths skipped"))) {
        unreportedEvents = std::stoll(m[1]) + std::stoll(m[2]);
        unreportedPaths = std::stoll(m[3]);
    }
    if (std::regex_search(log, m, std::regex("dropped events by type \\(type:count\\): ([0-9:, ]+)"))) {
        const std::string list = m[1];
        const std::regex item("(\\d+):(\\d+)");
        for (auto it = std::sregex_iterator(list.begin(), list.end(), item); it != std::sregex_iterator(); ++it) {
            if (!isTransactionType(std::stoi((*it)[1]))) otherDropped += std::stoll((*it)[2]);
        }
    }
    // Instrumented from the first call: every transaction made its events.
    const int64_t made = static_cast<int64_t>(TRANSACTIONS_BEFORE + TRANSACTIONS_AFTER) * EVENTS_PER_TRANSACTION;
    const int64_t dropped = pingDiscarded + unreportedEvents - otherDropped;
    const int64_t skippedPaths = pingSkipped + unreportedPaths;
    EXPECT_EQ(made, received + dropped + skippedPaths * EVENTS_PER_TRANSACTION)
        << "received " << received << ", dropped " << dropped << " (pings " << pingDiscarded << ", warning "
        << unreportedEvents << ", not transaction events " << otherDropped << "), skipped paths " << skippedPaths
        << "\n"
        << log.substr(log.size() > 4000 ? log.size() - 4000 : 0);
    EXPECT_EQ(0, withoutStart);
    EXPECT_GT(received, 0) << "nothing instrumented";
}

INSTANTIATE_TEST_SUITE_P(Peers, JvmtiConservationTest, ::testing::ValuesIn(PEER_CASES),
                         [](const ::testing::TestParamInfo<PeerCase>& info) { return info.param.name; });

}  // namespace
