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

#include <string>

#include "support/base/BuildPaths.h"
#include "support/base/ChildProcess.h"
#include "support/base/CollectorStandIn.h"
#include "support/base/EventBooks.h"
#include "support/base/JavaChild.h"
#include "support/base/ScratchDirectory.h"

namespace {

using testsupport::CollectorStandIn;
using testsupport::ScratchDirectory;

const std::string FIXTURES = std::string(QV_BINARY_DIR) + "/java-fixtures";
// Orders.place: the path's start, the entries and exits of place, price and Stock.reserve, the end.
constexpr int EVENTS_PER_TRANSACTION = 8;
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

    ASSERT_TRUE(standIn.waitFor(WAIT_SECONDS, testsupport::eventConnectionEnded)) << standIn.output();
    const std::string log = testsupport::agentLogText(scratch.path(), "conservation");
    const testsupport::EventBooks books = testsupport::readEventBooks(&standIn, log);
    // Instrumented from the first call: every transaction made its events.
    const int64_t made = static_cast<int64_t>(TRANSACTIONS_BEFORE + TRANSACTIONS_AFTER) * EVENTS_PER_TRANSACTION;
    EXPECT_EQ(made, books.received + books.dropped() + books.skippedPaths() * EVENTS_PER_TRANSACTION)
        << books.describe() << "\n"
        << log.substr(log.size() > 4000 ? log.size() - 4000 : 0);
    EXPECT_EQ(0, books.withoutStart);
    EXPECT_GT(books.received, 0) << "nothing instrumented";
}

INSTANTIATE_TEST_SUITE_P(Peers, JvmtiConservationTest, ::testing::ValuesIn(PEER_CASES),
                         [](const ::testing::TestParamInfo<PeerCase>& info) { return info.param.name; });

}  // namespace
